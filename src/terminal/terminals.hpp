// The terminal registry and what the suite page sees of a terminal: every terminal from its admission until
// its process tree is stopped, bound to the window and page load that asked for it, its numbered output frames
// with their bounded replay buffer, and the caller rule of every terminal command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "cli/pty.hpp"
#include "grants/grants.hpp"
#include "runtime/runtime.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"
#include "terminal/terminal_procs.hpp"

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::terminal {

// ---- Frames: one compact JSON object each, "t" first.

std::string output_frame(std::uint64_t seq, std::string_view bytes);  // {"t":"o","s":…,"d":base64}
std::string gap_frame(std::uint64_t first);
std::string exit_frame(std::optional<std::uint32_t> code, const std::optional<std::string>& signal,
                       std::string_view reason);
std::string approval_frame(std::string_view id, std::string_view state);  // "pending", "allowed", "denied"

// ---- Output

inline constexpr std::size_t kChunkBytes = 12288;
inline constexpr std::size_t kOutputBound = 262144;
// The most bytes of frames a page may leave unrun before the terminal's reader stops reading: they lie in the
// shell's queue and the web view's scripts, outside the output's own bound.
inline constexpr std::size_t kUnrunBound = 1 << 20;

// One terminal's output: numbered chunks, at most kOutputBound bytes of them held for a page that attaches
// again, and its end frame. Behind its own lock, shared by the registry entry and the reader and waiter.
// Frames are sent while that lock is held, so one terminal's frames leave in order.
struct Output {
  std::deque<std::pair<std::uint64_t, std::string>> chunks;
  std::optional<std::string> end;  // the "x" frame, set once
  std::uint64_t seq = 0;           // the last number given out
  std::size_t total = 0;           // bytes held in `chunks`
  std::optional<shell::Channel> channel;

  explicit Output(std::optional<shell::Channel> page_channel) : channel(std::move(page_channel)) {}

  void push(std::string_view bytes);
  // The first end wins.
  void finish(std::optional<std::uint32_t> code, std::optional<std::string> signal, std::string_view reason);
  // The "o" frames of every held chunk numbered above `from`.
  std::vector<std::string> replay(std::uint64_t from) const;
  // Replaces the channel and sends what the page missed since `from`: a gap, the held chunks, the end.
  void attach(shell::Channel page_channel, std::uint64_t from);
  // Sends one frame; a refused send drops the channel until the next attach.
  void send(std::string frame);
};
using SharedOutput = std::shared_ptr<Guarded<Output>>;
SharedOutput new_output(std::optional<shell::Channel> channel);

// ---- Input

// A terminal's input side. The lock is a task lock, so a write waiting behind a stuck one holds no thread.
struct Writer {
  explicit Writer(PtyWriter pty_writer) : pty(std::move(pty_writer)) {}
  runtime::AsyncMutex lock;
  PtyWriter pty;
  std::atomic<bool> stopped{false};  // set when the terminal is stopped: a waiting write gives up
};

inline constexpr std::size_t kInputLimit = 65536;

// Writes all of `data` before `deadline` or the writer's stop; "Terminal input exceeds 64 KiB",
// "Cannot write terminal".
Result<void> write(Writer& writer, std::string_view data, std::chrono::steady_clock::time_point deadline);

// ---- Registry

struct Stamp {
  std::string label;
  std::uint32_t channel = 0;
  std::uint64_t generation = 0;
};

// A running terminal. Owned by its entry; after its process ended, for a few seconds by its waiter thread;
// finally by its stop thread.
struct Terminal {
  std::shared_ptr<proc::Child> killer;
  PtyMaster master;
  SharedProcs procs;
  SharedOutput output;
  std::shared_ptr<Writer> writer;  // null for a read-only terminal
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Vendor vendor = Vendor::Claude;
};

struct Entry {
  std::string label;
  std::uint64_t generation = 0;
  std::unique_ptr<Terminal> terminal;  // null while the open is pending
};

struct Stopping {
  std::thread handle;
  std::shared_ptr<std::atomic<bool>> done;
  bool page_left = false;
};

// Time limits of the terminal threads, in one place so that a test can shorten them.
struct Timings {
  std::chrono::milliseconds stop_delay{3000};    // a stop waits this long before it kills the tree
  std::chrono::milliseconds reader_grace{3000};  // the waiter's wait for the reader after the exit
  std::chrono::milliseconds kill_grace{1000};    // and once more after the kill
  std::chrono::milliseconds poll{200};           // the waiter's poll of the child
  std::chrono::milliseconds write{10000};        // one write: the writer lock and the bytes together
};

struct Inner {
  static constexpr std::size_t kStamps = 32;

  std::deque<Stamp> stamps;
  std::map<std::string, Entry> entries;
  std::uint64_t exiting = 0;
  std::map<std::string, std::uint64_t, std::less<>> generations;
  std::vector<Stopping> stopping;
  Timings timings;

  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // Joins whatever stop threads are left.
  ~Inner();

  std::uint64_t generation(std::string_view label) const;
  void stamp(std::string_view label, std::uint32_t channel);
  // "Terminal open cancelled", "Terminal limit reached".
  Result<void> admit(const std::string& id, std::string_view label, std::uint32_t channel);
  bool current(const std::string& id) const;
  // Finishes the output with `reason`, hangs the tree up and hands the terminal to a stop thread.
  void stopped(std::unique_ptr<Terminal> terminal, std::string_view reason, bool page_left);
};

// The application-wide terminal state, registered once at start-up.
class Terminals : public std::enable_shared_from_this<Terminals> {
 public:
  Guarded<Inner> inner{"Terminal state unavailable"};

  // Reader and waiter threads alive; lets the exit path and tests wait until every terminal has gone.
  void thread_started();
  void thread_ended();
  bool wait_threads(std::chrono::milliseconds limit);

 private:
  std::mutex threads_mutex_;
  std::condition_variable threads_cv_;
  std::size_t threads_ = 0;
};

// ---- Page binding and the caller rule

// The channel number of the "output" argument, or nothing.
std::optional<std::uint32_t> channel_id(const json::Json& arguments);
// Records a stamp for an open command; never fails, never changes the command.
void stamp(shell::App& app, const shell::Invoke& invoke);
// The shell's command handler: every command passes the stamp, then reaches the dispatcher unchanged.
shell::CommandHandler stamped(shell::App& app, dispatch::Dispatcher& dispatcher);
// The caller rule of every terminal command: "Cannot verify origin", "Main app origin required".
Result<void> guard(shell::Window& window, const nav::Origin& origin);
Result<void> authorized(std::string_view label, const std::string& url, const nav::Origin& origin);
// Adds the permission record "main-terminal".
Result<void> register_capability(shell::App& app, const nav::Origin& origin);
// A page load began in the window `label`: its stamps and pending opens go stale, its terminals stop.
void page_left(shell::App& app, std::string_view label);
// Stops every terminal; with `wait` also waits for every stop thread.
void close_all(shell::App& app, bool wait);

// ---- Grants and approval cards

// The first 16 hexadecimal digits of the SHA-256 of the folder's canonical path; "Folder does not exist",
// "Invalid folder path".
Result<std::string> grant_id(const std::filesystem::path& path);
// {"id","name","mode"}.
Result<json::Ordered> grant_view(const FolderGrant& grant);
// "Unknown or revoked folder grant", or a grant id's message.
Result<FolderGrant> resolve_grant(std::vector<FolderGrant> grants, std::string_view id);

// A "pending" card in the terminal `session`; its id, or nothing when no running terminal has that id.
std::optional<std::string> approval_card(shell::App& app, std::string_view session);
void approval_settled(shell::App& app, std::string_view session, std::string_view card, bool allowed);

// Registers terminal_write, terminal_resize, terminal_close, terminal_attach, terminal_list, terminal_grants,
// terminal_open and terminal_open_setup.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

// The registered state as a shared owner, or null.
std::shared_ptr<Terminals> terminals(const shell::App& app);

}  // namespace corvinex::terminal
