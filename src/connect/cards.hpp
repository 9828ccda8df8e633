// The Connect cards of the Local Agent page: one card a vendor, moved only by events through one state
// machine, checked in the background, and pushed whole into the page after every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "connect/version_gate.hpp"
#include "shell/shell.hpp"

namespace corvinex::connect {

enum class Via { Subscription, ApiKey };

struct CardState {
  struct NotConnected {
    bool operator==(const NotConnected&) const = default;
  };
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  struct UpdateRequired {
    std::optional<std::string> version;
    bool operator==(const UpdateRequired&) const = default;
  };
  struct SigningIn {
    std::optional<std::string> url;
    bool operator==(const SigningIn&) const = default;
  };
  struct Connected {
    Via via = Via::Subscription;
    bool operator==(const Connected&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<NotConnected, NotInstalled, UpdateRequired, SigningIn, Connected, Error> value;
  bool operator==(const CardState&) const = default;
};

struct Event {
  struct Connect {};
  struct SignInUrl {
    std::string url;
  };
  struct LoginExited {
    bool ok = false;
  };
  struct Cancel {};
  struct Checked {
    bool installed = false;
    bool signed_in = false;
    bool has_key = false;
  };
  struct CheckFailed {
    std::optional<std::string> message;  // what stopped the check, when it is more than a doubt
  };
  struct UpdateRequired {
    std::optional<std::string> version;
  };
  struct KeySaved {};
  std::variant<Connect, SignInUrl, LoginExited, Cancel, Checked, CheckFailed, UpdateRequired, KeySaved> value;
};

inline constexpr std::string_view kSignInUnfinished = "Sign-in did not finish. Try again.";
inline constexpr std::string_view kCheckFailed = "Could not check sign-in status. Try again.";
inline constexpr std::string_view kStepRefused = "That step doesn't apply to this card right now";
inline constexpr std::string_view kAgentStateUnavailable = "Agent state unavailable";

// The running sign-in of a vendor (see sign_in.hpp).
class LoginChild;

struct Inner {
  std::map<Vendor, CardState> cards;  // absent: not connected
  std::map<Vendor, std::shared_ptr<LoginChild>> children;
  std::map<Vendor, std::uint64_t> runs;  // absent: 0; raised by every applied Connect and Cancel
};

// The cards' state, registered once at start-up.
class Connections {
 public:
  Guarded<Inner> inner{std::string(kAgentStateUnavailable)};

  // Counts the background work (refresh and sign-in threads, the trust offer) that still reaches into the
  // application, so that whoever ends it can wait for it first. True when none is left within `limit`.
  void thread_started();
  void thread_ended();
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex busy_mutex_;
  std::condition_variable busy_changed_;
  int busy_ = 0;
};

// Runs `work` on a thread of its own that the Connections count; an exception ends only the thread.
void background(shell::App& app, std::function<void()> work);

// The new state, or the refusal kStepRefused. Pure.
Result<CardState> step(const CardState& state, const Event& event);

// The card list: Claude's card, then Codex's, as the page reads them.
json::Ordered cards(const Inner& inner);

// Applies one event under the lock (dropped when `run` is given and no longer current, or when the step is
// refused), keeps the harness copy in step with the Claude card and pushes the list. True when applied.
bool apply_run(shell::App& app, Vendor vendor, std::optional<std::uint64_t> run, const Event& event);

// Pushes the card list into the window "agent" when it shows the Local Agent page.
void publish(shell::App& app);

// One complete check of a vendor's CLI: lookup, version gate, sign-in probe. Blocking.
Event status_event(shell::App& app, Vendor vendor, bool has_key);

// The event of a version gate that did not pass: the CLI is too old, or its check did not start.
Event gate_event(const Gate& gate);

// Checks the vendor on a thread of its own and applies the result; returns at once.
void refresh(shell::App& app, Vendor vendor);

// The command "agent_status": refreshes both cards and answers the list as it is now.
shell::Answer agent_status(shell::Window& window, shell::App& app, Connections& state);

}  // namespace corvinex::connect
