#include "commands/dispatch.hpp"

#include <algorithm>
#include <exception>

#include "base/log.hpp"
#include "commands/callers.hpp"
#include "shell/agent_caller.hpp"
#include "url/url.hpp"

namespace corvinex::dispatch {

namespace {

using enum Form;
using A = Answered;
using R = Rule;

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"list_initiatives", A::Task, R::LocalAgent, {}},
      {"create_initiative", A::Task, R::LocalAgent, {{"request", Request}}},
      {"onboard", A::Now, R::LocalAgent, {}},
      {"grant_folder", A::Task, R::LocalAgent, {{"request", Request}}},
      {"list_folder_grants", A::Now, R::LocalAgent, {{"request", Request}}},
      {"revoke_folder_grants", A::Now, R::LocalAgent, {{"request", Request}}},
      {"clear_api_key", A::Task, R::LocalAgent, {{"request", Request}}},
      {"set_api_key", A::Now, R::LocalAgent, {{"request", Request}}},
      {"open_sign_in", A::Now, R::LocalAgent, {{"request", Request}}},
      {"cancel_connect", A::Now, R::LocalAgent, {{"request", Request}}},
      {"connect_agent", A::Task, R::LocalAgent, {{"request", Request}}},
      {"agent_status", A::Now, R::LocalAgent, {}},
      {"claude_trust_status", A::Task, R::LocalAgent, {}},
      {"claude_trust_request", A::Task, R::LocalAgent, {}},
      {"select_scope", A::Now, R::LocalAgent, {{"request", Request}}},
      {"list_sessions", A::Now, R::LocalAgent, {}},
      {"kill", A::Now, R::LocalAgent, {{"request", Request}}},
      {"resize", A::Now, R::LocalAgent, {{"request", Request}}},
      {"write_input", A::Task, R::LocalAgent, {{"request", Request}}},
      {"list_agent_profiles", A::Task, R::LocalAgent, {}},
      {"spawn_session", A::Task, R::LocalAgent, {{"request", Request}}},
      {"desktop_open_window", A::Task, R::SuiteHost, {{"path", Text}}},
      {"desktop_open_preview", A::Task, R::SuiteHost, {{"url", Text}, {"title", OptionalText}}},
      {"desktop_open_external", A::Task, R::SuiteHost, {{"url", Text}}},
      {"desktop_embed_mount",
       A::Task,
       R::SuiteHost,
       {{"id", Text}, {"url", Text}, {"x", Number}, {"y", Number}, {"width", Number}, {"height", Number}}},
      {"desktop_embed_bounds",
       A::Task,
       R::SuiteHost,
       {{"id", Text}, {"x", Number}, {"y", Number}, {"width", Number}, {"height", Number}, {"visible", Bool}}},
      {"desktop_embed_navigate", A::Task, R::SuiteHost, {{"id", Text}, {"action", Text}}},
      {"desktop_embed_close", A::Task, R::SuiteHost, {{"id", Text}}},
      {"desktop_claude_trust", A::Task, R::SuiteHost, {}},
      {"desktop_claude_trust_allow", A::Task, R::SuiteHost, {}},
      {"terminal_open",
       A::Task,
       R::Terminal,
       {{"vendor", Vendor},
        {"grant", OptionalText},
        {"resume", OptionalBool},
        {"cols", U16},
        {"rows", U16},
        {"output", Channel}}},
      {"terminal_open_setup",
       A::Task,
       R::Terminal,
       {{"code", Text}, {"cli", SetupCli}, {"cols", U16}, {"rows", U16}, {"output", Channel}}},
      {"terminal_write", A::Task, R::Terminal, {{"id", Text}, {"data", Text}}},
      {"terminal_resize", A::Now, R::Terminal, {{"id", Text}, {"cols", U16}, {"rows", U16}}},
      {"terminal_close", A::Now, R::Terminal, {{"id", Text}}},
      {"terminal_attach", A::Now, R::Terminal, {{"id", Text}, {"from", U64}, {"output", Channel}}},
      {"terminal_list", A::Now, R::Terminal, {}},
      {"terminal_grants", A::Now, R::Terminal, {{"vendor", Vendor}}},
      {"desktop_autostart", A::Now, R::MainApp, {{"enabled", OptionalBool}}},
      {"desktop_timer_popout", A::Task, R::MainApp, {{"task", OptionalText}, {"ws", OptionalText}}},
      {"desktop_timer_on_top", A::Now, R::TimerWindow, {{"onTop", OptionalBool}}},
  };
  return commands;
}

const json::Json* argument_value(const shell::Invoke& invoke, std::string_view key) {
  if (!invoke.args.is_object()) return nullptr;
  auto found = invoke.args.find(key);
  return found == invoke.args.end() ? nullptr : &*found;
}

// `bound` holds the channels made when the page called; a channel is never bound to the page shown later.
Result<Args::Value> read_value(const Command& command, const Argument& argument, const json::Json* value,
                               const std::map<std::string, shell::Channel, std::less<>>& bound,
                               const Needs& needs) {
  const bool absent = !value || value->is_null();
  auto malformed = [&] { return fail(invalid_argument(command.name, argument.key)); };
  switch (argument.form) {
    case OptionalText:
      if (absent) return Args::Value();
      [[fallthrough]];
    case Text:
      if (!value || !value->is_string()) return malformed();
      return Args::Value(value->get<std::string>());
    case OptionalBool:
      if (absent) return Args::Value();
      [[fallthrough]];
    case Bool:
      if (!value || !value->is_boolean()) return malformed();
      return Args::Value(value->get<bool>());
    case Number:
      if (!value || !value->is_number()) return malformed();
      return Args::Value(value->get<double>());
    case U16:
    case U64: {
      auto number = value ? json::as_uint(*value) : std::nullopt;
      if (!number || (argument.form == U16 && *number > 0xFFFF)) return malformed();
      return Args::Value(*number);
    }
    case Vendor: {
      if (!value) return malformed();
      auto vendor = read_vendor(*value);
      if (!vendor) return malformed();
      return Args::Value(*vendor);
    }
    case SetupCli:
      if (!value || !value->is_string()) return malformed();
      if (*value == "claude_cli") return Args::Value(corvinex::Vendor::Claude);
      if (*value == "codex_cli") return Args::Value(corvinex::Vendor::Codex);
      return malformed();
    case Channel: {
      auto channel = bound.find(argument.key);
      if (channel == bound.end()) return malformed();
      return Args::Value(channel->second);
    }
    case Request: {
      if (!value || !needs.read_request) return malformed();
      auto record = needs.read_request(*value);
      if (!record) return malformed();
      return Args::Value(std::move(*record));
    }
  }
  return malformed();
}

}  // namespace

std::span<const Command> commands() { return table(); }

const Command* find(std::string_view name) {
  for (const auto& command : table())
    if (command.name == name) return &command;
  return nullptr;
}

std::string invalid_argument(std::string_view command, std::string_view key) {
  return "Invalid argument " + std::string(key) + " for command " + std::string(command);
}

std::string missing_state(std::string_view command, std::string_view state) {
  return "State " + std::string(state) + " is not available for command " + std::string(command);
}

Result<void> check_caller(Rule rule, std::string_view command, std::string_view label,
                          const std::optional<std::string>& url_text, const nav::Origin& origin) {
  std::optional<url::Url> url = url_text ? url::Url::parse(*url_text) : std::nullopt;
  if (!url) return fail("Cannot verify origin");
  switch (rule) {
    case Rule::LocalAgent:
      return agent::authorized(label, *url_text);
    case Rule::SuiteHost:
      return host::authorized(label, *url, origin);
    case Rule::Terminal:
      if (label == "main" && (url->scheme() == "https" || url->scheme() == "http") &&
          url->origin() == origin.origin()) {
        return ok();
      }
      return fail("Main app origin required");
    case Rule::MainApp:
      if (label == "main" && nav::is_app_url(origin, *url)) return ok();
      return fail(command == "desktop_autostart" ? "Main app origin required" : "Not allowed from this window");
    case Rule::TimerWindow:
      return timer::authorized(label, timer::kLabel, *url, origin, true);
  }
  return fail("Cannot verify origin");
}

// ---------------------------------------------------------------------------------------------------------
// Args

const Args::Value& Args::at(std::string_view key) const {
  static const Value none;
  auto found = values_.find(key);
  return found == values_.end() ? none : found->second;
}

const std::string& Args::text(std::string_view key) const { return std::get<std::string>(at(key)); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Value& value = at(key);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<std::string>(value);
}

bool Args::flag(std::string_view key) const { return std::get<bool>(at(key)); }

std::optional<bool> Args::optional_flag(std::string_view key) const {
  const Value& value = at(key);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<bool>(value);
}

double Args::number(std::string_view key) const { return std::get<double>(at(key)); }

std::uint16_t Args::u16(std::string_view key) const {
  return static_cast<std::uint16_t>(std::get<std::uint64_t>(at(key)));
}

std::uint64_t Args::u64(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }

corvinex::Vendor Args::vendor(std::string_view key) const { return std::get<corvinex::Vendor>(at(key)); }

const shell::Channel& Args::channel(std::string_view key) const { return std::get<shell::Channel>(at(key)); }

// ---------------------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(nav::Origin origin, Spawn spawn) : origin_(std::move(origin)), spawn_(std::move(spawn)) {}

Result<void> Dispatcher::add(std::string_view name, Answered answered, Registered registered) {
  const Command* command = find(name);
  if (!command) return fail("No page command " + std::string(name));
  if (command->answered != answered) {
    return fail("Page command " + std::string(name) + " is answered " +
                (command->answered == Answered::Now ? "within the call" : "by a task"));
  }
  bool takes_request = std::any_of(command->arguments.begin(), command->arguments.end(),
                                   [](const Argument& a) { return a.form == Form::Request; });
  if (takes_request && !registered.needs.read_request) {
    return fail("Page command " + std::string(name) + " needs a request reader");
  }
  registered.command = command;
  std::lock_guard lock(mutex_);
  if (handlers_.contains(name)) return fail("Page command " + std::string(name) + " has a handler already");
  handlers_.emplace(std::string(name), std::make_shared<const Registered>(std::move(registered)));
  return ok();
}

Result<void> Dispatcher::handle_now(std::string_view name, NowHandler handler, Needs needs) {
  return add(name, Answered::Now, Registered{nullptr, std::move(handler), nullptr, std::move(needs)});
}

Result<void> Dispatcher::handle_task(std::string_view name, TaskHandler handler, Needs needs) {
  return add(name, Answered::Task, Registered{nullptr, nullptr, std::move(handler), std::move(needs)});
}

Dispatcher::Bound Dispatcher::bind_channels(const Command& command, const shell::Invoke& invoke) {
  Bound bound;
  for (const Argument& argument : command.arguments) {
    if (argument.form != Form::Channel) continue;
    const json::Json* value = argument_value(invoke, argument.key);
    auto id = value ? shell::Channel::parse_id(*value) : std::nullopt;
    if (id) bound.emplace(std::string(argument.key), invoke.window->webview().channel(*id));
  }
  return bound;
}

Result<Call> Dispatcher::prepare(shell::App& app, const shell::Invoke& invoke, const Registered& handler,
                                 const nav::Origin& origin, const Bound& bound) {
  const Command& command = *handler.command;
  // The handler's parameters in their order: the window and the application (always there), the state
  // object, the JSON arguments; then the caller rule, before the handler acts.
  if (handler.needs.has_state && !handler.needs.has_state(app)) {
    return fail(missing_state(command.name, handler.needs.state));
  }
  Args args;
  for (const Argument& argument : command.arguments) {
    // Arguments that are not an object hold no key at all: the first argument is malformed, not absent.
    if (!invoke.args.is_object()) return fail(invalid_argument(command.name, argument.key));
    auto read = TRY(read_value(command, argument, argument_value(invoke, argument.key), bound, handler.needs));
    args.set(std::string(argument.key), std::move(read));
  }
  Result<std::string> url = invoke.window->webview().url();
  std::optional<std::string> shown = url ? std::optional<std::string>(*url) : std::nullopt;
  TRY(check_caller(command.rule, command.name, invoke.window->label(), shown, origin));
  return Call{&app, invoke.window, invoke.command, origin, std::move(args)};
}

bool Dispatcher::dispatch_command(shell::App& app, const shell::Invoke& invoke) {
  std::shared_ptr<const Registered> handler;
  {
    std::lock_guard lock(mutex_);
    auto found = handlers_.find(invoke.command);
    if (found == handlers_.end()) return false;
    handler = found->second;
  }
  const std::string failed = "Command " + invoke.command + " failed";
  if (handler->command->answered == Answered::Now) {
    try {
      Result<Call> call = prepare(app, invoke, *handler, origin_, bind_channels(*handler->command, invoke));
      invoke.resolver.answer(call ? handler->now(*call) : shell::Answer(fail(std::move(call).error())));
    } catch (const std::exception& e) {
      log::diag(failed + ": " + e.what());
      invoke.resolver.reject(failed);
    }
    return true;
  }
  try {
    // The task may start after the page has gone on to another one: its channels are bound now.
    spawn_(run_task(handler, &app, invoke, origin_, bind_channels(*handler->command, invoke)));
  } catch (const std::exception& e) {
    log::diag(failed + ": " + e.what());
    invoke.resolver.reject(failed);
  }
  return true;
}

asio::awaitable<void> Dispatcher::run_task(std::shared_ptr<const Registered> handler, shell::App* app,
                                           shell::Invoke invoke, nav::Origin origin, Bound bound) {
  shell::Answer answer = fail("Command " + invoke.command + " failed");
  try {
    Result<Call> call = prepare(*app, invoke, *handler, origin, bound);
    if (call) {
      answer = co_await handler->task(std::move(*call));
    } else {
      answer = fail(std::move(call).error());
    }
  } catch (const std::exception& e) {
    log::diag("Command " + invoke.command + " failed: " + e.what());
  }
  invoke.resolver.answer(std::move(answer));
}

}  // namespace corvinex::dispatch
