// The timer pop-out: the small window "timer" on the service's timer page, its preferences file, its
// reopening at start, its hooks, and the two commands and permission records of the timer pages.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/callers.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::runtime {
class Runtime;
}
namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::timer {

inline constexpr std::string_view kFileName = "timer-popout.json";

// The pop-out's preferences, also the file's content.
struct Prefs {
  bool open = false;
  bool on_top = false;
  std::optional<std::string> task;
  std::optional<std::string> ws;
  bool operator==(const Prefs&) const = default;
};

// 1 to 64 ASCII letters, digits, "-" or "_".
bool plain_id(std::string_view id);
// The id when it is a plain id, else nothing.
std::optional<std::string> plain_or_none(const std::optional<std::string>& id);

// The file's bytes: compact JSON, keys "open", "on_top", "task", "ws" in that order, absent ids as null.
std::string serialize(const Prefs& prefs);
// The preferences a file holds; anything that is not such an object gives the defaults.
Prefs parse(std::string_view bytes);

// The preferences of the run, read once at start-up and saved after each change.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // Reads the file at `path` (none: the preferences live for the run only) and keeps the path for saving.
  static std::shared_ptr<Store> load(std::optional<std::filesystem::path> path);

  explicit Store(std::optional<std::filesystem::path> path, Prefs prefs = {});

  Prefs get() const;
  // Applies `change` under the preferences lock and saves while still holding it; gives the new value.
  template <typename Change>
  Prefs update(Change change) {
    std::lock_guard lock(prefs_mutex_);
    change(prefs_);
    wait_idle();  // a queued older value must not land after this one
    write(prefs_);
    return prefs_;
  }
  // Writes the current preferences to the file.
  void save();
  // Applies `change` and queues the write on the blocking pool, so the calling thread never waits for the
  // disk; queued writes run one at a time in the order of their changes.
  Prefs update_later(const std::function<void(Prefs&)>& change, runtime::Runtime& runtime);
  // Waits until every queued write has finished (at exit, so that none is lost); writes the queue itself when
  // no task is writing it, so a stopped runtime cannot make it wait forever.
  void wait_idle();

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  // Writes `prefs` through the temporary "json.tmp" file; a failure is reported on standard error.
  void write(const Prefs& prefs);

  // The queued write task: writes the queued snapshots in order unless another drainer is at work.
  void drain();
  // Writes the queued snapshots in order until none is left; the caller has set draining_.
  void drain_claimed();

  mutable std::mutex prefs_mutex_;
  Prefs prefs_;
  std::mutex path_mutex_;  // taken after the preferences lock; keeps writes one at a time
  std::optional<std::filesystem::path> path_;
  std::mutex queue_mutex_;  // taken after the preferences lock
  std::condition_variable idle_;
  std::deque<Prefs> queued_;
  bool scheduled_ = false;  // a write task was started and has not begun yet
  bool draining_ = false;   // one thread writes the queue; only one at a time, so writes keep their order
};

// The timer page for a task and workspace; ids that are not plain ids are left out.
url::Url page_url(const nav::Origin& origin, const std::optional<std::string>& task,
                  const std::optional<std::string>& ws);
// The permission records "main-timer-popout" and "timer-popout", as compact JSON texts.
std::vector<std::string> capabilities(const nav::Origin& origin);

// The window "timer" on `url`, at first on "about:blank", with hooks that keep it on the timer page and send
// other suite links to "main"; media permission, then the load. A window built before a failure stays.
Result<std::shared_ptr<shell::Window>> build(shell::App& app, const nav::Origin& origin, const url::Url& url,
                                             bool on_top);
// Opens the pop-out for a task and workspace, or brings it forward on its page.
Result<void> open(shell::App& app, const nav::Origin& origin, const std::optional<std::string>& task,
                  const std::optional<std::string>& ws);
// Unminimises, shows and focuses; each step whatever the one before gave.
void raise(shell::Window& window);
// At start: reopens the pop-out when it was open, without raising it.
void restore(shell::App& app, const nav::Origin& origin);
// Brings "main" forward and loads `url` there after the calling hook has returned.
void to_main(shell::App& app, const url::Url& url);
// A close request on the window "timer": the pop-out is remembered closed.
void close_requested(shell::App& app);

// desktop_timer_popout and desktop_timer_on_top.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::timer
