// The terminal gate's neighbours for tests: a scripted approval dialog that records what it showed, an allow
// key held in memory, and the notices that were posted.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "approval/terminal_gate.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::testing {

struct GateDoubles {
  std::mutex mutex;
  // Each dialog takes the next answer (none, or none left: a dialog that failed); `delay` passes first.
  std::deque<std::optional<int>> answers;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, bool>> asked;  // (text, "Always allow" offered)
  std::vector<std::pair<std::string, std::string>> notices;
  std::optional<approval::AllowKeyView> key;
  std::optional<std::string> key_failure;  // every load fails with this
  int creates = 0;

  std::vector<std::pair<std::string, bool>> dialogs() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

inline approval::GateNeighbours gate_neighbours(const std::shared_ptr<GateDoubles>& doubles) {
  approval::GateNeighbours links;
  links.allow_key = [doubles](bool create) -> Result<std::optional<approval::AllowKeyView>> {
    std::lock_guard lock(doubles->mutex);
    if (doubles->key_failure) return fail(*doubles->key_failure);
    if (!doubles->key && create) {
      ++doubles->creates;
      doubles->key = approval::AllowKeyView{std::string(32, '\x5a'), "0badc0de-0000-4000-8000-000000000001"};
    }
    return doubles->key;
  };
  links.ask = [doubles](shell::App&, std::string text, bool offer) -> asio::awaitable<Result<int>> {
    std::chrono::milliseconds delay{0};
    std::optional<int> answer;
    {
      std::lock_guard lock(doubles->mutex);
      doubles->asked.emplace_back(text, offer);
      delay = doubles->delay;
      if (!doubles->answers.empty()) {
        answer = doubles->answers.front();
        doubles->answers.pop_front();
      }
    }
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    if (!answer) co_return Result<int>(fail(std::string("Approval unavailable")));
    co_return Result<int>(*answer);
  };
  links.notice = [doubles](shell::App&, std::string title, std::string text) {
    std::lock_guard lock(doubles->mutex);
    doubles->notices.emplace_back(std::move(title), std::move(text));
  };
  return links;
}

}  // namespace corvinex::testing
