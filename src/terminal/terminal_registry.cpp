/*
 * Keeps the registry of terminals and ties each one to the window label and page load that asked
 * for it. An open command leaves a stamp before it is dispatched; `admit` uses it up, checks the
 * limits and reserves an entry. A page load raises its label's generation, which outdates earlier
 * stamps, and passes the label's running terminals to `stopped`, whose thread waits, kills the
 * tree and drops the handles. `Inner` takes no registry lock itself: `stamp`, `page_left` and
 * `close_all` hold the lock of `Terminals::inner` while they use it.
 */
#include <algorithm>
#include <charconv>

#include "base/log.hpp"
#include "commands/dispatch.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

// ---- Inner

Inner::~Inner() {
  // Destroying a `std::thread` that is still joinable ends the process, so leftover stops are
  // waited for.
  for (auto& stop : stopping) {
    if (stop.handle.joinable()) stop.handle.join();
  }
}

std::uint64_t Inner::generation(std::string_view label) const {
  auto found = generations.find(label);
  return found == generations.end() ? 0 : found->second;
}

// Keeps the newest 32 stamps. An open whose stamp was pushed out is refused by `admit` as
// cancelled.
void Inner::stamp(std::string_view label, std::uint32_t channel) {
  while (stamps.size() >= kStamps) stamps.pop_front();
  stamps.push_back(Stamp{std::string(label), channel, generation(label)});
}

Result<void> Inner::admit(const std::string& id, std::string_view label, std::uint32_t channel) {
  auto found = std::find_if(stamps.begin(), stamps.end(),
                            [&](const Stamp& s) { return s.label == label && s.channel == channel; });
  // A stamp admits one open: it is erased before its generation is checked, so a stale one is used
  // up too. Stamped at generation 0, then one page load: 0 against 1, cancelled.
  if (found == stamps.end()) return fail("Terminal open cancelled");
  std::uint64_t stamped_generation = found->generation;
  stamps.erase(found);
  if (stamped_generation != generation(label)) return fail("Terminal open cancelled");

  // `done` is set as the thread's last step, so this join does not sit through the stop delay.
  std::erase_if(stopping, [](Stopping& stop) {
    if (!stop.done->load()) return false;
    if (stop.handle.joinable()) stop.handle.join();
    return true;
  });
  std::uint64_t n = stopping.size() + entries.size() + exiting;
  // Stops caused by a page load count towards the total of 16 but not towards the limit of 4, so a
  // reloaded page can open terminals at once. With 3 entries and 5 such stops, n is 8 and n - p is
  // 3: admitted. A fourth entry makes it 4: refused. p counts part of `stopping`, so the
  // subtraction cannot wrap.
  std::uint64_t p = static_cast<std::uint64_t>(
      std::count_if(stopping.begin(), stopping.end(), [](const Stopping& s) { return s.page_left; }));
  if (n > 15 || n - p > 3) return fail("Terminal limit reached");
  // The null terminal holds the place while the open is pending, so concurrent opens count against
  // the limits.
  entries.insert_or_assign(id, Entry{std::string(label), generation(label), nullptr});
  return ok();
}

bool Inner::current(const std::string& id) const {
  auto found = entries.find(id);
  return found != entries.end() && found->second.generation == generation(found->second.label);
}

namespace {

// The stop: a grace period for the tree to end on the hang-up, then the kill, then the terminal is dropped
// with its handles on the master side.
void stop_terminal(std::unique_ptr<Terminal> terminal, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  kill(*terminal->procs);
  terminal.reset();
}

}  // namespace

void Inner::stopped(std::unique_ptr<Terminal> terminal, std::string_view reason, bool page_left) {
  // Takes the output's lock while `page_left` or `close_all` holds the registry lock; code holding
  // an output lock must therefore not wait for the registry.
  if (auto output = terminal->output->lock()) (**output).finish(std::nullopt, std::nullopt, reason);
  if (terminal->writer) terminal->writer->stopped.store(true);
  hang_up(*terminal->procs);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The terminal moves into the thread only once the thread runs; until then it stays here, so a thread that
  // cannot start leaves it to be stopped inline.
  auto handed = std::make_shared<std::unique_ptr<Terminal>>(std::move(terminal));
  try {
    std::thread thread([handed, done, delay = timings.stop_delay] {
      stop_terminal(std::move(*handed), delay);
      done->store(true);
    });
    stopping.push_back(Stopping{std::move(thread), done, page_left});
  } catch (...) {
    log::diag("cannot start a terminal stop thread; stopping the terminal at once");
    if (*handed) {
      kill(*(*handed)->procs);
      handed->reset();
    }
  }
}

// ---- Terminals

void Terminals::thread_started() {
  std::lock_guard lock(threads_mutex_);
  ++threads_;
}

// Must pair with one `thread_started`: the count is unsigned, and an extra call at zero would wrap
// it.
void Terminals::thread_ended() {
  std::lock_guard lock(threads_mutex_);
  --threads_;
  threads_cv_.notify_all();
}

// False when the limit passes with threads still alive; with none alive it returns at once.
bool Terminals::wait_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_mutex_);
  return threads_cv_.wait_for(lock, limit, [this] { return threads_ == 0; });
}

std::shared_ptr<Terminals> terminals(const shell::App& app) {
  Terminals* found = app.try_state<Terminals>();
  if (!found) return nullptr;
  return found->shared_from_this();
}

// ---- Page binding

std::optional<std::uint32_t> channel_id(const json::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find("output");
  if (found == arguments.end()) return std::nullopt;
  return shell::Channel::parse_id(*found);
}

void stamp(shell::App& app, const shell::Invoke& invoke) {
  if (invoke.command != "terminal_open" && invoke.command != "terminal_open_setup") return;
  auto channel = channel_id(invoke.args);
  if (!channel) return;
  auto registry = terminals(app);
  if (!registry) return;
  auto inner = registry->inner.lock();
  if (!inner) return;
  (**inner).stamp(invoke.window->webview().label(), *channel);
}

shell::CommandHandler stamped(shell::App& app, dispatch::Dispatcher& dispatcher) {
  return [&app, &dispatcher](const shell::Invoke& invoke) {
    // The stamp must come before the dispatch, since `admit` looks for it.
    stamp(app, invoke);
    return dispatcher.dispatch_command(app, invoke);
  };
}

Result<void> authorized(std::string_view label, const std::string& url, const nav::Origin& origin) {
  auto verdict = dispatch::check_caller(dispatch::Rule::Terminal, "", label, url, origin);
  // An unparsable URL is still a URL that was read: it is simply not the service origin.
  if (!verdict) return fail("Main app origin required");
  return ok();
}

Result<void> guard(shell::Window& window, const nav::Origin& origin) {
  auto url = window.webview().url();
  if (!url) return fail("Cannot verify origin");
  return authorized(window.label(), *url, origin);
}

Result<void> register_capability(shell::App& app, const nav::Origin& origin) {
  json::Ordered record;
  record["identifier"] = "main-terminal";
  record["local"] = false;
  record["permissions"] = {"allow-terminal-open",   "allow-terminal-write",  "allow-terminal-resize",
                           "allow-terminal-close",  "allow-terminal-list",   "allow-terminal-attach",
                           "allow-terminal-grants", "allow-terminal-open-setup"};
  record["remote"] = json::Ordered{{"urls", nav::remote_urls(origin, {"/*"})}};
  record["windows"] = {"main"};
  return app.add_capability(json::dump(record));
}

void page_left(shell::App& app, std::string_view label) {
  auto registry = terminals(app);
  if (!registry) return;
  auto inner = registry->inner.lock();
  if (!inner) return;
  Inner& state = **inner;
  auto found = state.generations.find(label);
  if (found == state.generations.end())
    state.generations.emplace(std::string(label), 1);
  else
    ++found->second;
  // The ids are collected first because extracting an entry would invalidate the loop's iterator.
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state.entries) {
    if (entry.label == label) ids.push_back(id);
  }
  for (const auto& id : ids) {
    auto node = state.entries.extract(id);
    // A pending open has no terminal to stop; losing its entry makes `current` false for it.
    if (node.mapped().terminal) state.stopped(std::move(node.mapped().terminal), "closed", true);
  }
}

void close_all(shell::App& app, bool wait) {
  auto registry = terminals(app);
  if (!registry) return;
  std::vector<Stopping> taken;
  {
    auto inner = registry->inner.lock();
    if (!inner) return;
    Inner& state = **inner;
    auto entries = std::move(state.entries);
    state.entries.clear();
    for (auto& [id, entry] : entries) {
      if (entry.terminal) state.stopped(std::move(entry.terminal), "closed", false);
    }
    // The threads are taken out under the lock but joined after its release, so the stop delay
    // does not block other users of the registry. Without `wait` they stay for `admit` or the
    // destructor to join.
    if (wait) taken = std::exchange(state.stopping, {});
  }
  for (auto& stop : taken) {
    if (stop.handle.joinable()) stop.handle.join();
  }
}

}  // namespace corvinex::terminal
