/*
 * Queues of scripted answers and folders stand behind the dialog functions that
 * install_scripted_dialogs hands to the approval code. Each dialog goes through take_answer, which
 * records it, waits while dialogs are held and then takes one answer. One mutex guards the state,
 * and one condition variable wakes both held dialogs and a test in wait_shown. The installed
 * lambdas own a share of the script, so it can outlive the pointer returned to the test.
 */
#include "support/scripted_dialogs.hpp"

#include <stdlib.h>
#include <string.h>

#include "approval/dialogs.hpp"

namespace corvinex::testing {

void ScriptedDialogs::answer(std::int32_t value) {
  std::lock_guard lock(mutex_);
  answers_.push_back(value);
}

void ScriptedDialogs::folder(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  folders_.push_back(std::move(path));
}

void ScriptedDialogs::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
  changed_.notify_all();
}

std::vector<ScriptedDialogs::Shown> ScriptedDialogs::shown() {
  std::lock_guard lock(mutex_);
  return shown_;
}

bool ScriptedDialogs::wait_shown(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
}

int ScriptedDialogs::most_open() {
  std::lock_guard lock(mutex_);
  return most_open_;
}

int ScriptedDialogs::folders_out() {
  std::lock_guard lock(mutex_);
  return folders_out_;
}

// Expects the lock to be held. The wait releases it, so further dialogs can open meanwhile: with
// two held, open_ reaches 2 and most_open_ stays 2 after both close. Answers are taken after the
// wait, so held dialogs get them in the order they wake, which may differ from the order shown.
std::int32_t ScriptedDialogs::take_answer(std::unique_lock<std::mutex>& lock, Shown shown) {
  shown_.push_back(std::move(shown));
  most_open_ = std::max(most_open_, ++open_);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held_; });
  --open_;
  if (answers_.empty()) return 0;
  std::int32_t value = answers_.front();
  answers_.pop_front();
  return value;
}

std::int32_t ScriptedDialogs::show(Shown shown) {
  std::unique_lock lock(mutex_);
  return take_answer(lock, std::move(shown));
}

// A folder chooser uses up an entry of answers_ too, although the value is ignored, so a test that
// queues answers for later dialogs has to count it. The same goes for a notice.
char* ScriptedDialogs::choose() {
  std::unique_lock lock(mutex_);
  (void)take_answer(lock, Shown{"choose_folder", {}, false});
  if (folders_.empty()) return nullptr;
  auto path = std::move(folders_.front());
  folders_.pop_front();
  if (!path) return nullptr;
  ++folders_out_;
  // Allocated with malloc, to match the free in free_folder.
  return strdup(path->c_str());
}

void ScriptedDialogs::free_folder(char* path) {
  std::lock_guard lock(mutex_);
  --folders_out_;
  free(path);
}

std::shared_ptr<ScriptedDialogs> install_scripted_dialogs() {
  auto script = std::make_shared<ScriptedDialogs>();
  approval::DialogBackend backend;
  backend.approve = [script](const char* detail, std::int32_t offer) {
    return script->show({"approve", {detail}, offer != 0});
  };
  backend.approve_terminal = [script](const char* detail, std::int32_t offer) {
    return script->show({"approve_terminal", {detail}, offer != 0});
  };
  backend.notice = [script](const char* title, const char* text) {
    (void)script->show({"notice", {title, text}, false});
  };
  backend.confirm_connect = [script](const char* title) { return script->show({"confirm_connect", {title}, false}); };
  backend.confirm_trust = [script](const char* title) { return script->show({"confirm_trust", {title}, false}); };
  backend.choose_folder = [script] { return script->choose(); };
  backend.free_folder = [script](char* path) { script->free_folder(path); };
  backend.update_alert = [script](const char* message, const char* informative, const char* primary,
                                  const char* secondary) {
    return script->show({"update_alert", {message, informative, primary, secondary}, false});
  };
  approval::install_dialogs(std::move(backend));
  return script;
}

}  // namespace corvinex::testing
