// The page-command dispatcher: the table of the 41 page commands with their arguments, answer kind and
// caller rule, the handlers that subsystems register for them, and the permission list that admits them.
#pragma once

#include <any>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "service/nav.hpp"
#include "shell/acl.hpp"
#include "shell/shell.hpp"

namespace corvinex::dispatch {

// How an argument value must look.
enum class Form {
  Text,         // a string
  OptionalText, // a string; null or missing give absent
  OptionalBool, // true or false; null or missing give absent
  Bool,         // true or false
  Number,       // any JSON number
  U16,          // an integer token from 0 to 65535
  U64,          // a non-negative integer token below 2^64
  Vendor,       // "claude" or "codex"
  SetupCli,     // "claude_cli" or "codex_cli"
  Channel,      // the page's output channel, "__CHANNEL__:" and a number
  Request,      // the Local Agent commands' one record; its reader is the handler's
};

// Who may call a command; applied after the arguments are read and before the handler runs.
enum class Rule { LocalAgent, SuiteHost, Terminal, MainApp, TimerWindow };

enum class Answered { Now, Task };

struct Argument {
  std::string_view key;
  Form form;
};

struct Command {
  std::string_view name;
  Answered answered;
  Rule rule;
  std::vector<Argument> arguments;
};

// The 41 commands, in the order of their table.
std::span<const Command> commands();
// The command with exactly this name (byte for byte), or null.
const Command* find(std::string_view name);

// The caller rule on a window label and the text of the URL its web view shows (none when it cannot be
// read): success, or the rule's refusal for `command`.
Result<void> check_caller(Rule rule, std::string_view command, std::string_view label,
                          const std::optional<std::string>& url, const nav::Origin& origin);

// The shell's own rejections produced by the dispatcher.
std::string invalid_argument(std::string_view command, std::string_view key);
std::string missing_state(std::string_view command, std::string_view state);

// The arguments of one call, read by the table's forms.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, double, std::uint64_t, Vendor, shell::Channel,
                             std::any>;

  // Accessors by key; the key must be one of the command's arguments of that form.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  Vendor vendor(std::string_view key) const;  // also the setup CLI's vendor
  const shell::Channel& channel(std::string_view key) const;
  // The "request" record as its reader made it.
  template <typename T>
  const T& request() const {
    return std::any_cast<const T&>(std::get<std::any>(at("request")));
  }

  void set(std::string key, Value value) { values_[std::move(key)] = std::move(value); }

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// One call as a handler receives it: the caller has passed the command's rule and the arguments are read.
struct Call {
  shell::App* app;
  std::shared_ptr<shell::Window> window;
  std::string command;
  nav::Origin origin;  // the service origin
  Args args;
};

// A handler answered within the dispatcher's call: runs on the main thread and never waits.
using NowHandler = std::function<shell::Answer(Call& call)>;
// A handler answered by a task on the async runtime.
using TaskHandler = std::function<asio::awaitable<shell::Answer>(Call call)>;
// Reads the "request" record; a failure rejects the call as a malformed argument.
using RequestReader = std::function<std::optional<std::any>(const json::Json& request)>;

// What a handler needs besides its arguments.
struct Needs {
  std::string state;                                  // the state object's name, for the rejection
  std::function<bool(const shell::App&)> has_state;   // none: no state object is needed
  RequestReader read_request;                         // required for commands with a "request"
};

// A reader for a request type with a `Result<T> read(const json::Json&)` function.
template <typename T>
RequestReader request_reader(Result<T> (*read)(const json::Json&)) {
  return [read](const json::Json& value) -> std::optional<std::any> {
    auto record = read(value);
    if (!record) return std::nullopt;
    return std::any(std::move(*record));
  };
}

template <typename T>
std::function<bool(const shell::App&)> has_state() {
  return [](const shell::App& app) { return app.try_state<T>() != nullptr; };
}

// Registered once as application state at start-up; each subsystem registers its handlers on it as it is
// built, and the shell's command handler (behind the terminal stamp hook) calls dispatch_command. A command
// without a handler is unknown to the shell.
class Dispatcher {
 public:
  // Starts one task on the async runtime; never waits for it.
  using Spawn = std::function<void(asio::awaitable<void> task)>;

  Dispatcher(nav::Origin origin, Spawn spawn);

  // Registers the handler of a command (any thread). Fails when the name is not one of the 41, when the
  // command is answered the other way, when a request reader is missing, or when it has a handler already.
  Result<void> handle_now(std::string_view name, NowHandler handler, Needs needs = {});
  Result<void> handle_task(std::string_view name, TaskHandler handler, Needs needs = {});

  // The shell's command handler (main thread): true when the command has a handler (the call is then
  // answered now or by a task); false for every other name.
  bool dispatch_command(shell::App& app, const shell::Invoke& invoke);

 private:
  struct Registered {
    const Command* command;
    NowHandler now;
    TaskHandler task;
    Needs needs;
  };

  // Output channels of one call by argument key, bound to the page that made the call.
  using Bound = std::map<std::string, shell::Channel, std::less<>>;

  Result<void> add(std::string_view name, Answered answered, Registered registered);
  static Bound bind_channels(const Command& command, const shell::Invoke& invoke);
  static Result<Call> prepare(shell::App& app, const shell::Invoke& invoke, const Registered& handler,
                              const nav::Origin& origin, const Bound& bound);
  static asio::awaitable<void> run_task(std::shared_ptr<const Registered> handler, shell::App* app,
                                        shell::Invoke invoke, nav::Origin origin, Bound bound);

  nav::Origin origin_;
  Spawn spawn_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Registered>, std::less<>> handlers_;
};

// The permission authority of the program: "allow-" for each of the 41 commands and "deny-" for each of the
// 21 Local Agent commands (identifier order), with the one static grant of the Local Agent commands to the
// window "agent" on the program's own local pages.
std::vector<shell::acl::Permission> permissions();
std::shared_ptr<shell::acl::Authority> authority();

}  // namespace corvinex::dispatch
