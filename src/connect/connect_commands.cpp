// The Connect commands of the Local Agent page, registered with the dispatcher.
#include <atomic>

#include "commands/dispatch.hpp"
#include "connect/cards.hpp"
#include "connect/lookup.hpp"
#include "connect/neighbours.hpp"
#include "connect/sign_in.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::connect {
namespace {

dispatch::Needs needs_connections(dispatch::RequestReader reader = {}) {
  return {"Connections", dispatch::has_state<Connections>(), std::move(reader)};
}

// Works for commands registered with vendor_request, whose reader leaves a VendorRequest in the
// call's arguments.
Vendor vendor_of(const dispatch::Call& call) {
  return call.args.request<VendorRequest>().vendor;
}

// Runs a blocking command body on the pool under the command time limit. A body still running when the caller
// has been answered sees `cancelled` and starts nothing new.
template <typename Body>
asio::awaitable<shell::Answer> bounded(dispatch::Call call, Body body) {
  auto* runtime = call.app->try_state<runtime::Runtime>();
  if (!runtime) co_return shell::Answer(fail(dispatch::missing_state(call.command, "Runtime")));
  // Held by shared pointer because the pool may still run the body after this coroutine has
  // answered and gone; a flag in the coroutine frame would dangle. The call is copied into the
  // closure for the same reason.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto work = [call, body, cancelled] { return body(call, *cancelled); };
  auto limit = neighbours(*call.app).limits.command;
  auto answer = co_await runtime::with_deadline(runtime->spawn_blocking(std::move(work)), limit);
  // Two layers can be empty: the deadline's result and the pool task's own. Both give the same
  // message. A failure the body itself returns is a filled answer and passes through below
  // unchanged.
  if (!answer || !*answer) {
    cancelled->store(true);
    co_return shell::Answer(fail(message(Why::LookupUnavailable)));
  }
  co_return std::move(**answer);
}

}  // namespace

Result<void> register_commands(dispatch::Dispatcher& dispatcher) {
  // One reader serves the four commands whose argument is just a vendor; set_api_key has a reader
  // of its own.
  auto vendor_request = dispatch::request_reader(read_vendor_request);
  TRY(dispatcher.handle_now(
      "agent_status",
      [](dispatch::Call& call) {
        return agent_status(*call.window, *call.app, call.app->state<Connections>());
      },
      needs_connections()));
  TRY(dispatcher.handle_now(
      "open_sign_in",
      [](dispatch::Call& call) {
        return open_sign_in(*call.window, *call.app, call.app->state<Connections>(), vendor_of(call));
      },
      needs_connections(vendor_request)));
  TRY(dispatcher.handle_now(
      "cancel_connect",
      [](dispatch::Call& call) {
        return cancel_connect(*call.window, *call.app, call.app->state<Connections>(), vendor_of(call));
      },
      needs_connections(vendor_request)));
  TRY(dispatcher.handle_now(
      "set_api_key",
      [](dispatch::Call& call) {
        return set_api_key(*call.window, *call.app, call.args.request<KeyRequest>());
      },
      needs_connections(dispatch::request_reader(read_key_request))));
  // Commands whose bodies block go through handle_task and bounded, so they wait on the pool; the
  // handle_now handlers call their functions directly.
  TRY(dispatcher.handle_task(
      "connect_agent",
      [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
        auto body = [](const dispatch::Call& c, const std::atomic<bool>& cancelled) {
          return connect_agent(*c.window, *c.app, vendor_of(c), cancelled);
        };
        co_return co_await bounded(std::move(call), body);
      },
      needs_connections(vendor_request)));
  TRY(dispatcher.handle_task(
      "clear_api_key",
      [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
        // bounded passes the flag to whatever body it gets, so the parameter must stay, though
        // clear_api_key takes no flag.
        auto body = [](const dispatch::Call& c, const std::atomic<bool>&) {
          return clear_api_key(*c.window, *c.app, vendor_of(c));
        };
        co_return co_await bounded(std::move(call), body);
      },
      needs_connections(vendor_request)));
  return ok();
}

}  // namespace corvinex::connect
