// The timer pop-out's preferences: plain ids, the file's exact bytes, its reading and its saving.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "host/timer.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::timer {

namespace {

// The ranges are compared directly, so the answer does not depend on the locale as isalnum()
// would.
bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A boolean member: absent gives false, anything but true or false makes the file unusable.
std::optional<bool> read_flag(const json::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return false;
  if (!found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// An id member: absent or null gives none; a text that is no plain id is dropped; any other type makes the
// file unusable.
std::optional<std::optional<std::string>> read_id(const json::Json& object, const char* key) {
  auto found = object.find(key);
  // The outer optional is set here and only the inner one is empty: "no id". An empty outer
  // optional, as on the next line, makes parse() reject the whole file.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::nullopt;
  // The result is wrapped in a set outer optional, so the text "a b" only loses the id, while the
  // number 5 would discard all preferences.
  return plain_or_none(found->get<std::string>());
}

json::Ordered id_value(const std::optional<std::string>& id) { return id ? json::Ordered(*id) : json::Ordered(); }

}  // namespace

bool plain_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), plain_char);
}

std::optional<std::string> plain_or_none(const std::optional<std::string>& id) {
  if (id && plain_id(*id)) return id;
  return std::nullopt;
}

// The ids are filtered again here, so the file holds only plain ids whatever the caller put into
// `prefs`. An open pop-out with task "a1" gives
// {"open":true,"on_top":false,"task":"a1","ws":null}.
std::string serialize(const Prefs& prefs) {
  json::Ordered record;
  record["open"] = prefs.open;
  record["on_top"] = prefs.on_top;
  record["task"] = id_value(plain_or_none(prefs.task));
  record["ws"] = id_value(plain_or_none(prefs.ws));
  return json::dump(record);
}

// Missing members take their defaults, but one member of a wrong type discards the rest too:
// {"open":true} gives an open pop-out, {"open":true,"on_top":1} gives plain defaults. Other keys
// are ignored.
Prefs parse(std::string_view bytes) {
  Result<json::Json> value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return {};
  const json::Json& object = *value;
  const auto open = read_flag(object, "open");
  const auto on_top = read_flag(object, "on_top");
  const auto task = read_id(object, "task");
  const auto ws = read_id(object, "ws");
  if (!open || !on_top || !task || !ws) return {};
  return Prefs{*open, *on_top, *task, *ws};
}

Store::Store(std::optional<std::filesystem::path> path, Prefs prefs) : prefs_(std::move(prefs)), path_(std::move(path)) {}

std::shared_ptr<Store> Store::load(std::optional<std::filesystem::path> path) {
  Prefs prefs;
  if (path) {
    // A failed read, as on a first run without the file, leaves the defaults.
    if (Result<std::string> bytes = files::read_file(*path, 64 * 1024)) prefs = parse(bytes.value());
  }
  // The store has to be owned by a shared_ptr, because update_later() calls shared_from_this().
  return std::make_shared<Store>(std::move(path), std::move(prefs));
}

Prefs Store::get() const {
  std::lock_guard lock(prefs_mutex_);
  return prefs_;
}

void Store::save() {
  std::lock_guard lock(prefs_mutex_);
  write(prefs_);
}

void Store::write(const Prefs& prefs) {
  std::lock_guard lock(path_mutex_);
  if (!path_) return;
  // "timer-popout.json" becomes "timer-popout.json.tmp" in the same directory, so the rename stays
  // within one directory and replaces the old file in one step.
  const std::filesystem::path temporary = std::filesystem::path(*path_).replace_extension("json.tmp");
  const std::string bytes = serialize(prefs);
  std::error_code error;
  std::filesystem::create_directories(path_->parent_path(), error);
  // The error code decides, not the return value, which is false when the directory already
  // exists.
  bool saved = !error;
  if (saved) {
    // O_TRUNC clears what an interrupted write left behind; O_NOFOLLOW makes the open fail when
    // the temporary name is a symbolic link.
    Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    saved = file.valid() && files::write_all(file.get(), bytes);
  }
  if (saved) saved = ::rename(temporary.c_str(), path_->c_str()) == 0;
  // On failure the previous file stays as it was and the change lives on in memory; callers are
  // not told.
  if (!saved) {
    ::unlink(temporary.c_str());
    std::fputs("Timer pop-out preferences could not be saved\n", stderr);
  }
}

Prefs Store::update_later(const std::function<void(Prefs&)>& change, runtime::Runtime& runtime) {
  std::lock_guard lock(prefs_mutex_);
  change(prefs_);
  bool start = false;
  {
    std::lock_guard queue(queue_mutex_);
    // The snapshot is queued while the preferences lock is still held, so the queue has the order
    // of the changes.
    queued_.push_back(prefs_);
    // Only the change that finds no task pending starts one. Three quick changes before the task
    // begins give three snapshots and a single task.
    start = !std::exchange(scheduled_, true);
  }
  if (start) {
    auto run = [](std::shared_ptr<Store> self, runtime::Runtime& rt) -> asio::awaitable<void> {
      // The copied pointer keeps the store alive until the blocking work is done.
      auto work = [self] { self->drain(); };
      co_await rt.spawn_blocking(std::move(work));
    };
    runtime.spawn(run(shared_from_this(), runtime));
  }
  return prefs_;
}

void Store::drain() {
  {
    std::lock_guard queue(queue_mutex_);
    // Cleared before the queue is written, so a change arriving from now on starts its own task
    // and cannot be left behind.
    scheduled_ = false;
    if (std::exchange(draining_, true)) return;  // the one drainer at work takes these too
  }
  drain_claimed();
}

void Store::drain_claimed() {
  for (;;) {
    Prefs next;
    {
      // The lock covers only the queue and is released before write(), so update_later() can add
      // snapshots while the disk is busy.
      std::lock_guard queue(queue_mutex_);
      if (queued_.empty()) {
        // Cleared under the same lock that found the queue empty, so no snapshot can slip in
        // between.
        draining_ = false;
        idle_.notify_all();
        return;
      }
      next = std::move(queued_.front());
      queued_.pop_front();
    }
    write(next);
  }
}

// update() calls this while holding the preferences lock. That works because the drain functions
// and write() never take that lock; if one did, both threads would wait forever.
void Store::wait_idle() {
  std::unique_lock queue(queue_mutex_);
  for (;;) {
    if (draining_) {
      idle_.wait(queue);
      continue;
    }
    if (queued_.empty()) return;
    // The task that was to write these may never run (the runtime stopped first): write them here, in order.
    draining_ = true;
    // drain_claimed() takes the queue lock itself, and a std::mutex must not be locked twice by
    // one thread.
    queue.unlock();
    drain_claimed();
    queue.lock();
  }
}

url::Url page_url(const nav::Origin& origin, const std::optional<std::string>& task,
                  const std::optional<std::string>& ws) {
  url::Url page = origin;
  page.set_pathname(kPagePath);
  page.set_query(std::nullopt);
  page.set_fragment(std::nullopt);
  // The order, task before ws, must stay fixed, because open() compares addresses as text. Task
  // "a1" without a workspace gives "?task=a1".
  if (auto id = plain_or_none(task)) page.append_query_pair("task", *id);
  if (auto id = plain_or_none(ws)) page.append_query_pair("ws", *id);
  return page;
}

std::vector<std::string> capabilities(const nav::Origin& origin) {
  auto record = [&](const char* identifier, const char* permission, std::vector<std::string> patterns,
                    const char* window) {
    json::Json value;
    value["identifier"] = identifier;
    value["local"] = false;
    value["permissions"] = {permission};
    value["remote"] = json::Json{{"urls", nav::remote_urls(origin, patterns)}};
    value["windows"] = {window};
    return json::dump(value);
  };
  // The timer record needs the path both alone and with a query, since page_url() adds a query
  // only when there is an id.
  return {record("main-timer-popout", "allow-desktop-timer-popout", {"/*"}, "main"),
          record("timer-popout", "allow-desktop-timer-on-top",
                 {std::string(kPagePath), std::string(kPagePath) + "?*"}, "timer")};
}

}  // namespace corvinex::timer
