// What the deciders share: running their blocking steps (service requests, the audit append, path lookups)
// on the runtime's pool, and auditing a decision from a task.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "approval/approval.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace corvinex::approval {

// Runs `work` on the runtime's blocking pool; nothing when there is no runtime or the work threw.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(shell::App& app, F work) {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return std::nullopt;
  co_return co_await runtime->spawn_blocking(std::move(work));
}

// `run_blocking` for work that answers a Result<T>; work that could not run answers `unavailable`.
template <typename T, typename F>
asio::awaitable<Result<T>> blocking(shell::App& app, F work, std::string unavailable) {
  auto answer = co_await run_blocking(app, std::move(work));
  if (!answer) co_return fail(std::move(unavailable));
  co_return std::move(*answer);
}

// `finish` for a decision taken in a task: writes the audit line on the blocking pool and answers the
// caller's outcome. Work that could not run is an audit failure, so it never allows.
asio::awaitable<Result<void>> audit(shell::App& app, std::string session, std::string initiative,
                                    std::string command, ActionClass action_class, Decision decision);
// The same on the calling thread, for the approval proxy's threads.
Result<void> audit_now(shell::App& app, std::string_view session, std::string_view initiative,
                       std::string_view command, ActionClass action_class, Decision decision);

}  // namespace corvinex::approval
