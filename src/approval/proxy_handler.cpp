// The approval proxy's handler: turns each tool call and connection of a launch into a decision, and the
// auditing and card helpers the deciders share.
#include <exception>

#include "approval/cards.hpp"
#include "approval/decide.hpp"
#include "approval/gates.hpp"
#include "approval/network.hpp"

namespace corvinex::approval {
namespace {

constexpr std::string_view kUnrecognised = "Unrecognised tool request";
constexpr std::string_view kPlainHttp = "Plain HTTP disabled (HTTPS required): ";

// Runs one decision as a task and blocks the calling proxy thread until it ends; a decision that cannot run
// (no runtime, or the runtime dropped the task) is audited as an error and refused.
bool decide_blocking(shell::App& app, std::string_view session, std::string_view command, ActionClass action_class,
                     asio::awaitable<Result<void>> decision) {
  auto* runtime = app.try_state<runtime::Runtime>();
  // An asio awaitable starts only when it is awaited, so without a runtime the decision is
  // destroyed unrun and the fallback line after this block is the only one for the request.
  if (runtime) {
    auto [sender, receiver] = runtime::Oneshot<bool>::channel();
    // The awaitable and the sender are parameters, not captures: parameters live in the
    // coroutine's frame, while captures would die with this temporary lambda and leave the running
    // task with dangling references.
    runtime->spawn([](asio::awaitable<Result<void>> decision,
                      runtime::Oneshot<bool>::Sender sender) -> asio::awaitable<void> {
      auto result = co_await std::move(decision);
      sender.send(result.ok());
    }(std::move(decision), std::move(sender)));
    // A false answer returns here as well and skips the fallback: decide_network, for one, has
    // already audited its refusal, and a second line would count the request twice.
    if (auto allowed = receiver.wait_for()) return *allowed;
  }
  (void)audit_now(app, session, session, command, action_class, Decision::deny_error);
  return false;
}

}  // namespace

// Writes on the calling thread and returns what finish makes of the decision, so a refusal comes
// back as a failure too. Proxy threads call it directly; coroutines go through audit.
Result<void> audit_now(shell::App& app, std::string_view session, std::string_view initiative,
                       std::string_view command, ActionClass action_class, Decision decision) {
  return finish(app.state<Approvals>(), sandbox::root(app), session, initiative, command, action_class,
                decision);
}

// The texts are taken by value and moved into the closure, so the write does not depend on the
// caller's strings while this coroutine is suspended. The app is held by pointer and has to
// outlive the write.
asio::awaitable<Result<void>> audit(shell::App& app, std::string session, std::string initiative,
                                    std::string command, ActionClass action_class, Decision decision) {
  auto* shell_app = &app;
  auto write = [shell_app, session = std::move(session), initiative = std::move(initiative),
                command = std::move(command), action_class, decision] {
    return audit_now(*shell_app, session, initiative, command, action_class, decision);
  };
  co_return co_await blocking<void>(app, std::move(write), "Cannot append approval audit");
}

// Cards and each hook in it are optional. Without them the answer is empty, SettleOnDrop later
// finds no card to settle, and the decision itself runs the same.
std::optional<std::uint64_t> agent_card(shell::App& app, std::string_view session, std::string_view command) {
  auto* cards = app.try_state<Cards>();
  if (!cards || !cards->agent_card) return std::nullopt;
  return cards->agent_card(app, session, command);
}

void agent_settled(shell::App& app, std::string_view session, std::uint64_t card, std::string_view command,
                   bool allowed) {
  auto* cards = app.try_state<Cards>();
  if (cards && cards->agent_settled) cards->agent_settled(app, session, card, command, allowed);
}

std::optional<std::string> terminal_card(shell::App& app, std::string_view session) {
  auto* cards = app.try_state<Cards>();
  if (!cards || !cards->terminal_card) return std::nullopt;
  return cards->terminal_card(app, session);
}

void terminal_settled(shell::App& app, std::string_view session, std::string_view card, bool allowed) {
  auto* cards = app.try_state<Cards>();
  if (cards && cards->terminal_settled) cards->terminal_settled(app, session, card, allowed);
}

// The returned function owns the launch's data but holds only a pointer to the app, so the app
// must outlive the proxy that calls it.
ProxyHandler proxy_handler(shell::App& app, std::string session, std::filesystem::path folder,
                           std::vector<FolderGrant> grants, std::optional<std::string> agent) {
  return [app = &app, session = std::move(session), folder = std::move(folder), grants = std::move(grants),
          agent = std::move(agent)](const std::string& kind, const std::string& payload) -> bool {
    try {
      if (kind == "TOOL") {
        std::optional<std::string> command;
        // Text that does not parse and a call for which tool_action gives nothing both leave the
        // command empty, and both are audited as denied without asking the user.
        if (auto hook = json::parse_strict(payload)) command = tool_action(*hook);
        if (!command) {
          (void)audit_now(*app, session, session, kUnrecognised, ActionClass::destructive, Decision::deny);
          return false;
        }
        return decide_blocking(*app, session, *command, ActionClass::destructive,
                               authorize(*app, session, std::nullopt, session, *command, folder, grants, agent));
      }
      if (kind == "DENY_HTTP") {
        (void)audit_now(*app, session, session, std::string(kPlainHttp) + payload, ActionClass::networked,
                        Decision::deny);
        return false;
      }
      // A payload of host:443 gives "CONNECT host:443". This text is the audited command and also
      // half of the NetworkKey, so two requests share one decision only when it is identical.
      std::string command = kind + " " + payload;
      return decide_blocking(*app, session, command, ActionClass::networked,
                             decide_network(*app, session, command, agent));
    } catch (...) {
      // Nothing may cross into the proxy's threads; a failure refuses.
      return false;
    }
  };
}

Result<Proxy> network_proxy(shell::App& app, std::string session, std::filesystem::path folder,
                            std::vector<FolderGrant> grants, std::optional<std::string> agent) {
  return Proxy::start(proxy_handler(app, std::move(session), std::move(folder), std::move(grants),
                                    std::move(agent)),
                      kDecisionWait);
}

}  // namespace corvinex::approval
