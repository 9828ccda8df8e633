// Approval cards: while the user is asked about an agent action, the session's chat and its terminal show a
// card that is settled with the answer. The chat and the terminal units sit above the approvals, so start-up
// fills this record with their card functions and registers it as application state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvinex::shell {
class App;
}

namespace corvinex::approval {

struct Cards {
  // agent::approval_card: a card in the chat of every session matching the session text; its number, or
  // none when no session matches.
  std::function<std::optional<std::uint64_t>(shell::App& app, std::string_view session,
                                             std::string_view command)>
      agent_card;
  // agent::approval_settled.
  std::function<void(shell::App& app, std::string_view session, std::uint64_t card, std::string_view command,
                     bool allowed)>
      agent_settled;
  // terminal::approval_card: a "pending" frame on the terminal whose id is the session text; the card, or
  // none when no such terminal runs.
  std::function<std::optional<std::string>(shell::App& app, std::string_view session)> terminal_card;
  // terminal::approval_settled.
  std::function<void(shell::App& app, std::string_view session, std::string_view card, bool allowed)>
      terminal_settled;
};

// The registered record's functions; an entry that is missing posts no card (a card only mirrors a
// question, it never decides one). Any thread.
std::optional<std::uint64_t> agent_card(shell::App& app, std::string_view session, std::string_view command);
void agent_settled(shell::App& app, std::string_view session, std::uint64_t card, std::string_view command,
                   bool allowed);
std::optional<std::string> terminal_card(shell::App& app, std::string_view session);
void terminal_settled(shell::App& app, std::string_view session, std::string_view card, bool allowed);

}  // namespace corvinex::approval
