// Scripted dialogs for test programs: installed in place of the native dialogs, each dialog records what it
// was shown, takes the next scripted answer and can be held open until the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvinex::testing {

class ScriptedDialogs {
 public:
  struct Shown {
    std::string kind;  // "approve", "approve_terminal", "notice", "confirm_connect", "confirm_trust",
                       // "choose_folder", "update_alert"
    std::vector<std::string> texts;
    bool offer_always = false;
    bool operator==(const Shown&) const = default;
  };

  // The next answer of an approval, confirmation or update alert (none left: 0).
  void answer(std::int32_t value);
  // The next folder chooser's path bytes; none: cancelled (also when nothing is scripted).
  void folder(std::optional<std::string> path);
  // While held, every dialog stays open after it was shown.
  void hold(bool held);

  std::vector<Shown> shown();
  // Waits until `count` dialogs have been shown.
  bool wait_shown(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The most dialogs that were open at once.
  int most_open();
  // Paths handed out and not yet handed back.
  int folders_out();

  // The back end's entry points.
  std::int32_t show(Shown shown);
  char* choose();
  void free_folder(char* path);

 private:
  std::int32_t take_answer(std::unique_lock<std::mutex>& lock, Shown shown);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::int32_t> answers_;
  std::deque<std::optional<std::string>> folders_;
  std::vector<Shown> shown_;
  bool held_ = false;
  int open_ = 0;
  int most_open_ = 0;
  int folders_out_ = 0;
};

// Installs a fresh scripted back end in place of whatever dialogs were installed, and returns it.
std::shared_ptr<ScriptedDialogs> install_scripted_dialogs();

}  // namespace corvinex::testing
