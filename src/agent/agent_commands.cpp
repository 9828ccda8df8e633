/*
 * Binds the Local Agent page's command names to the session functions. Each handler unpacks the
 * window, app state and parsed request from the dispatcher's call and hands them on; the caller
 * check is left to the function it calls. Quick commands answer within the call, while those that
 * may block run as coroutines.
 */
#include "agent/agent.hpp"
#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::agent {
namespace {

dispatch::Needs needs_sessions(dispatch::RequestReader reader = {}) {
  return {"Sessions", dispatch::has_state<Sessions>(), std::move(reader)};
}

// Gives a reference, so there is no null to test; each command using it must also be registered
// with needs_sessions.
Sessions& sessions_of(const dispatch::Call& call) { return call.app->state<Sessions>(); }

}  // namespace

Result<void> register_commands(dispatch::Dispatcher& dispatcher) {
  TRY(dispatcher.handle_now(
      "list_sessions", [](dispatch::Call& call) { return list_sessions(*call.window, sessions_of(call)); },
      needs_sessions()));
  TRY(dispatcher.handle_now(
      "kill",
      [](dispatch::Call& call) {
        // The type named here must be the one the reader registered below produces; the same
        // pairing holds for every command with a request.
        return kill(*call.window, *call.app, sessions_of(call), call.args.request<KillRequest>());
      },
      needs_sessions(dispatch::request_reader(read_kill_request))));
  TRY(dispatcher.handle_now(
      "resize",
      [](dispatch::Call& call) {
        return resize(*call.window, sessions_of(call), call.args.request<ResizeRequest>());
      },
      needs_sessions(dispatch::request_reader(read_resize_request))));
  TRY(dispatcher.handle_now(
      "select_scope",
      [](dispatch::Call& call) {
        return select_scope(*call.window, *call.app, sessions_of(call), call.args.request<SelectRequest>());
      },
      needs_sessions(dispatch::request_reader(read_select_request))));
  // Task handlers take the call by value, so the coroutine keeps its window and arguments while
  // suspended.
  TRY(dispatcher.handle_task(
      "write_input",
      [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
        // Tested here so the failure names the command and the state; spawn_session and
        // list_agent_profiles meet a missing Runtime in their own blocking helper.
        if (!call.app->try_state<runtime::Runtime>())
          co_return shell::Answer(fail(dispatch::missing_state(call.command, "Runtime")));
        auto answer = co_await write_input(call.window, *call.app, sessions_of(call),
                                           call.args.request<InputRequest>());
        co_return answer;
      },
      needs_sessions(dispatch::request_reader(read_input_request))));
  TRY(dispatcher.handle_task(
      "spawn_session",
      [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
        auto answer = co_await spawn_session(call.window, *call.app, sessions_of(call),
                                             call.args.request<SpawnRequest>());
        co_return answer;
      },
      needs_sessions(dispatch::request_reader(read_spawn_request))));
  // Needs no Sessions state and reads no request, so no needs are passed.
  TRY(dispatcher.handle_task("list_agent_profiles", [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
    auto answer = co_await list_agent_profiles(call.window, *call.app);
    co_return answer;
  }));
  return ok();
}

}  // namespace corvinex::agent
