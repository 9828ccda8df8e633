// The inbox poll: one task that reads the newest inbox entries with the main window's cookies, keeps the
// badge at the number of waiting items, proposes new unread notes as runs and notifies them while the user
// is not looking at the main window.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"

namespace corvinex::inbox {

// The poll's timing and the limits of one request; start-up may register its own as application state, and
// tests shorten them. Every failure of a request is "no answer".
struct Limits : http::RequestLimits {
  std::chrono::milliseconds first_wait{std::chrono::seconds(5)};   // while no baseline exists
  std::chrono::milliseconds later_wait{std::chrono::seconds(60)};  // once it exists
  std::chrono::milliseconds min_gap{std::chrono::seconds(5)};      // between two attempts
};

inline constexpr std::size_t kMaxProposals = 32;
inline constexpr std::size_t kMaxNotices = 3;

// The wake-up signal the page raises through its inbox relay. Raises while nobody waits fold into one.
class Poke {
 public:
  Poke();
  // Any thread; never waits.
  void raise();
  // Waits for a raise (true) or the limit (false); a raise remembered from before ends it at once.
  asio::awaitable<bool> wait(runtime::Duration limit);
  // Forgets a remembered raise: the poll about to start answers it.
  void clear();

 private:
  explicit Poke(std::pair<runtime::Watch<int>::Sender, runtime::Watch<int>::Receiver> channel);
  runtime::Watch<int>::Sender sender_;
  runtime::Watch<int>::Receiver receiver_;
};

struct Note {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> href;
  bool unread = true;
};
struct Counts {
  std::int64_t waiting = 0;
};
struct Inbox {
  std::vector<Note> notifications;
  Counts counts;
};

// Reads an answer strictly: unknown keys are ignored, a missing "counts", "id" or "title", a repeated key or
// a value of the wrong type makes it unreadable.
std::optional<Inbox> read_inbox(std::string_view text);

// Offers a fresh unread notification to the Local Agent window as a proposal (its id and title). The agent
// sessions live above the suite windows, so start-up hands this in.
using Propose = std::function<void(shell::App& app, std::string_view id, std::string_view title)>;

// Starts the poll task on the runtime; it runs until the process ends.
void start(shell::App& app, const nav::Origin& origin, Propose propose);

}  // namespace corvinex::inbox
