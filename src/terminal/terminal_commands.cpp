// The terminal commands other than the two opens: input, size, close, attach, list and the folder grants.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands/dispatch.hpp"
#include "terminal/terminal_open.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

// Writes all of `data` or fails; on failure a first part may already have reached the terminal.
// `deadline` bounds the whole call, not each write.
Result<void> write(Writer& writer, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  if (data.size() > kInputLimit) return fail("Terminal input exceeds 64 KiB");
  int fd = writer.pty.fd();
  // Non-blocking, so that a CLI that stops reading cannot hold this thread past the deadline. The flag sits
  // on the description the reader shares, whose reads therefore wait in poll.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
    return fail("Cannot write terminal");
  // Waiting in slices lets a stop be noticed within about 100 ms even when the deadline is far
  // off.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (!data.empty()) {
    if (writer.stopped.load()) return fail("Cannot write terminal");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail("Cannot write terminal");
    auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice);
    pollfd ready{fd, POLLOUT, 0};
    // Rounded up, since a rest of 0.4 ms cut to 0 would make poll return at once and the loop spin
    // until the deadline.
    int polled = ::poll(&ready, 1,
                        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (polled < 0 && errno != EINTR) return fail("Cannot write terminal");
    // A timed-out slice or an interrupted poll goes back to the top, where the stop flag and the
    // deadline are checked again.
    if (polled <= 0) continue;
    if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail("Cannot write terminal");
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail("Cannot write terminal");
    }
    // The terminal may take less than it was offered: when it accepts 4096 of 10000 bytes, the
    // next round offers the other 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

namespace {

const json::Ordered kNull = json::Ordered(nullptr);

bool dimensions_ok(std::uint16_t cols, std::uint16_t rows) {
  return cols >= 1 && cols <= 500 && rows >= 1 && rows <= 300;
}

// The guard returned holds the registry until it goes out of scope, so callers keep it as long as
// they use anything found inside.
Result<Guarded<Inner>::Guard> registry_lock(shell::App& app) {
  auto registry = terminals(app);
  if (!registry) return fail("Terminal state unavailable");
  return registry->inner.lock();
}

// The running terminal of `id` under the held registry lock; "Unknown terminal" for a missing or pending one.
Result<Terminal*> running(Inner& inner, const std::string& id) {
  // The pointer returned belongs to the entry and is good only while the caller holds the lock. An
  // entry without a terminal is one still being opened.
  auto found = inner.entries.find(id);
  if (found == inner.entries.end() || !found->second.terminal) return fail("Unknown terminal");
  return found->second.terminal.get();
}

// Runs in three stages: find the writer under the registry lock, wait for a turn on that writer,
// then write on a pool thread. The registry is not held during the two waits, so other commands go
// on while a terminal is slow to read.
asio::awaitable<shell::Answer> write_command(dispatch::Call call) {
  auto checked = guard(*call.window, call.origin);
  if (!checked) co_return shell::Answer(fail(checked.error()));
  std::string data = call.args.text("data");
  if (data.size() > kInputLimit) co_return shell::Answer(fail("Terminal input exceeds 64 KiB"));
  std::shared_ptr<Writer> writer;
  std::chrono::milliseconds limit{};
  {
    auto inner = registry_lock(*call.app);
    if (!inner) co_return shell::Answer(fail(inner.error()));
    auto terminal = running(**inner, call.args.text("id"));
    if (!terminal) co_return shell::Answer(fail(terminal.error()));
    if (!(*terminal)->writer) co_return shell::Answer(fail("This terminal is read-only"));
    // The shared pointer keeps the writer alive after the lock is released, even if the terminal
    // is closed while this command waits.
    writer = (*terminal)->writer;
    limit = (**inner).timings.write;
  }
  auto* runtime = call.app->try_state<runtime::Runtime>();
  if (!runtime) co_return shell::Answer(fail("Terminal input unavailable"));
  // The deadline is set before waiting for the turn, so both share one limit: with 5 s allowed, 3
  // s spent waiting would leave 2 s for the write.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Writes to one terminal go one at a time in arrival order; one that cannot get its turn before the
  // deadline gives up without having held a pool thread.
  auto permit = co_await writer->lock.lock(limit);
  if (!permit) co_return shell::Answer(fail("Cannot write terminal"));
  // The work owns the text and a share of the writer, so it depends on nothing in this coroutine.
  // The permit stays here until the work has finished, which keeps the next write from mixing with
  // it.
  auto work = [writer, data = std::move(data), deadline] { return write(*writer, data, deadline); };
  auto written = co_await runtime->spawn_blocking(std::move(work));
  // Two results are nested: the outer one tells whether the pool ran the work, the inner one
  // whether the write succeeded.
  if (!written) co_return shell::Answer(fail("Terminal input unavailable"));
  if (!*written) co_return shell::Answer(fail(written->error()));
  co_return shell::Answer(kNull);
}

shell::Answer resize_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  std::uint16_t cols = call.args.u16("cols");
  std::uint16_t rows = call.args.u16("rows");
  // Checked before the registry is locked; a zero or oversized dimension never reaches the pty.
  if (!dimensions_ok(cols, rows)) return fail("Invalid terminal dimensions");
  auto inner = TRY(registry_lock(*call.app));
  Terminal* terminal = TRY(running(*inner, call.args.text("id")));
  TRY(terminal->master.resize(PtySize{rows, cols, 0, 0}));
  // Recorded only after the pty took the new size, so that terminal_list reports the one in force.
  terminal->cols = cols;
  terminal->rows = rows;
  return kNull;
}

shell::Answer close_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  auto inner = TRY(registry_lock(*call.app));
  // Taking the entry out makes the id unknown to later commands at once. An id that is missing
  // answers null like a successful close, so closing twice is no error; a pending entry is removed
  // with nothing to stop.
  auto node = inner->entries.extract(call.args.text("id"));
  if (node && node.mapped().terminal) inner->stopped(std::move(node.mapped().terminal), "closed", false);
  return kNull;
}

shell::Answer attach_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  auto inner = TRY(registry_lock(*call.app));
  Terminal* terminal = TRY(running(*inner, call.args.text("id")));
  // The output is locked while the registry is held, here and in list_command. Code that needs
  // both should keep this order, as the reverse could deadlock.
  auto output = TRY(terminal->output->lock());
  output->attach(call.args.channel("output"), call.args.u64("from"));
  return kNull;
}

shell::Answer list_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  auto inner = TRY(registry_lock(*call.app));
  json::Ordered rows = json::Ordered::array();
  for (const auto& [id, entry] : inner->entries) {
    // A pending entry has no size or output yet and is left out.
    if (!entry.terminal) continue;
    // An output that cannot be locked fails the whole list instead of leaving a row out.
    auto output = TRY(entry.terminal->output->lock());
    rows.push_back(json::Ordered{{"id", id},
                                 {"vendor", json_name(entry.terminal->vendor)},
                                 {"cols", entry.terminal->cols},
                                 {"rows", entry.terminal->rows},
                                 {"lastSeq", output->seq}});
  }
  return rows;
}

shell::Answer grants_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  auto grants = sandbox::grants(*call.app, call.args.vendor("vendor"));
  json::Ordered rows = json::Ordered::array();
  if (!grants) return rows;  // an unreadable store lists nothing
  // One grant that cannot be shown fails the command, unlike a store that cannot be read.
  for (const auto& grant : *grants) rows.push_back(TRY(grant_view(grant)));
  return rows;
}

}  // namespace

// Only terminal_write is registered as a task, because it is a coroutine that waits for its turn
// and for the pool; the others answer directly. The first registration that fails ends the call,
// with the earlier ones already made.
Result<void> register_commands(dispatch::Dispatcher& dispatcher) {
  dispatch::Needs needs{"Terminals", dispatch::has_state<Terminals>(), nullptr};
  TRY(dispatcher.handle_task("terminal_write", write_command, needs));
  TRY(dispatcher.handle_now("terminal_resize", resize_command, needs));
  TRY(dispatcher.handle_now("terminal_close", close_command, needs));
  TRY(dispatcher.handle_now("terminal_attach", attach_command, needs));
  TRY(dispatcher.handle_now("terminal_list", list_command, needs));
  TRY(dispatcher.handle_now("terminal_grants", grants_command, needs));
  TRY(register_open_commands(dispatcher, needs));
  return ok();
}

}  // namespace corvinex::terminal
