// The workspace's Local Agent commands: the picker's two service calls run on the blocking pool, onboarding
// is answered at once.
#include <functional>

#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "service/initiative_list.hpp"
#include "workspace/initiative_prepare.hpp"

namespace corvinex::initiative {

namespace {

// Runs a command body on the blocking pool; the answer of a body that threw is the record's fixed failure.
asio::awaitable<shell::Answer> blocking(runtime::Runtime& runtime, std::function<shell::Answer()> body) {
  auto answer = co_await runtime.spawn_blocking(std::move(body));
  if (!answer) co_return fail("Initiatives unavailable");
  co_return std::move(*answer);
}

dispatch::Needs needs(dispatch::RequestReader reader = {}) {
  return {"Initiatives", dispatch::has_state<Initiatives>(), std::move(reader)};
}

}  // namespace

Result<void> register_commands(dispatch::Dispatcher& dispatcher, runtime::Runtime& runtime) {
  TRY(register_onboard(dispatcher));
  TRY(dispatcher.handle_task(
      "list_initiatives",
      [&runtime](dispatch::Call call) {
        return blocking(runtime, [call] {
          return list_initiatives(*call.window, *call.app, call.app->state<Initiatives>());
        });
      },
      needs()));
  return dispatcher.handle_task(
      "create_initiative",
      [&runtime](dispatch::Call call) {
        return blocking(runtime, [call] {
          return create_initiative(*call.window, *call.app, call.app->state<Initiatives>(),
                                   call.args.request<CreateRequest>());
        });
      },
      needs(dispatch::request_reader(&read_create_request)));
}

}  // namespace corvinex::initiative
