// The agent-session registry (run proposals and running headless CLI sessions) and the session commands of
// the Local Agent page; its caller check and push rule are in shell/agent_caller.hpp.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "cli/transcript.hpp"
#include "runtime/runtime.hpp"
#include "service/scope.hpp"
#include "shell/agent_caller.hpp"
#include "shell/shell.hpp"

namespace corvinex::agent {

using initiative::Scope;

// ---- Registry ----

inline constexpr std::size_t kMaxProposals = 128;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxTitleBytes = 2048;
inline constexpr std::size_t kMaxInputBytes = 8192;
// How long `write_input` waits for a CLI that does not read its input before giving up on the line.
inline constexpr std::chrono::milliseconds kInputTimeout{5000};

enum class ProposalStatus { Pending, Started };

struct Proposal {
  std::string id;
  std::string title;
  Vendor vendor = Vendor::Codex;
  ProposalStatus status = ProposalStatus::Pending;

  // {"id", "title", "vendor", "status"} in this order.
  json::Ordered to_json() const;
};

// A session's standard input. Writers hold it only while writing, never with the registry locked, so a CLI
// that stops reading cannot freeze the registry.
class SessionInput {
 public:
  explicit SessionInput(Fd pipe);
  // Writes take turns through this task lock in arrival order, so a write waiting behind one that a full pipe
  // holds up keeps no thread.
  runtime::AsyncMutex turn;
  // Writes the whole line before `deadline`. A line cut short by the deadline closes the input, since the CLI
  // would read the rest of it glued to the next line. Fails with "Session input failed". Blocking.
  Result<void> write_line(std::string_view line, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  Fd pipe_;
};

// What a session's launch must give back when the session ends (its private folder, its proxy); run once.
class LaunchRelease {
 public:
  LaunchRelease() = default;
  explicit LaunchRelease(std::function<void()> release) : release_(std::move(release)) {}
  LaunchRelease(LaunchRelease&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  LaunchRelease& operator=(LaunchRelease&& other) noexcept {
    if (this != &other) {
      run();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~LaunchRelease() { run(); }

 private:
  void run() {
    if (release_) std::exchange(release_, nullptr)();
  }
  std::function<void()> release_;
};

// One running headless CLI session. Dropping it kills and reaps the process (never signalling a reaped one),
// closes its pipes, then releases the launch.
struct Session {
  std::string proposal_id;
  std::string agent_id;
  Scope scope;
  std::string initiative;
  Vendor vendor = Vendor::Claude;
  std::unique_ptr<proc::Child> child;   // standard output is taken by the session's reader thread
  std::shared_ptr<SessionInput> input;  // null when the process has no input pipe
  LaunchRelease resources;

  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();
};

struct Inner {
  std::optional<Scope> current;
  std::map<std::string, Proposal> proposals;
  std::map<std::string, Session> sessions;  // byte order: "session-10" before "session-2"
  std::uint64_t counter = 0;
};

// Managed state: the one registry of proposals and sessions.
struct Sessions {
  Guarded<Inner> inner{"Session state unavailable"};
  std::chrono::milliseconds input_timeout = kInputTimeout;
  // Session reader threads still running. They outlive their sessions by a moment; whoever tears the
  // application down early (a test) waits for none to be left.
  std::atomic<int> readers{0};
};

// Drops the approvals remembered under a session's proposal id (nothing without the approvals state).
void forget_approvals(shell::App& app, std::string_view proposal_id);

// One row of `list_sessions`: {"session", "initiative", "vendor" (display name), "scope", "agent_id"}.
json::Ordered session_row(const std::string& id, const Session& session);
std::vector<json::Ordered> session_rows(const Inner& inner);

// Ends every session whose scope differs from `scope` (all of them for none) with the registry locked, and
// gives the (session id, proposal id) pairs of the ended ones in id order.
std::vector<std::pair<std::string, std::string>> switch_scope(Inner& inner,
                                                              const std::optional<Scope>& scope);

// Records an inbox note as a Codex proposal (silently ignored when invalid, known or the table is full) and
// pushes the list to the Local Agent page.
void propose(shell::App& app, std::string_view id, std::string_view title);
// Pushes the whole proposal list into the Local Agent window.
void publish(shell::App& app);

// ---- Session commands (the caller is checked first) ----

struct InputRequest {
  std::string session_id;
  std::string input;
};
struct KillRequest {
  std::string session_id;
};
struct ResizeRequest {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct SelectRequest {
  std::optional<Scope> scope;
};

// Readers of the "request" record: an object with exactly these members or an array of the values in order.
Result<InputRequest> read_input_request(const json::Json& value);
Result<KillRequest> read_kill_request(const json::Json& value);
Result<ResizeRequest> read_resize_request(const json::Json& value);
Result<SelectRequest> read_select_request(const json::Json& value);

// The one user message of the CLI's JSON-lines input for `input`, with its line feed.
std::string input_line(std::string_view input);

Result<json::Ordered> list_sessions(shell::Window& caller, Sessions& sessions);
Result<json::Ordered> kill(shell::Window& caller, shell::App& app, Sessions& sessions,
                           const KillRequest& request);
Result<json::Ordered> resize(shell::Window& caller, Sessions& sessions, const ResizeRequest& request);
Result<json::Ordered> select_scope(shell::Window& caller, shell::App& app, Sessions& sessions,
                                   const SelectRequest& request);
// The session's input for `request` once the caller and the request are checked; answered within the call.
Result<std::shared_ptr<SessionInput>> input_for(shell::Window& caller, Sessions& sessions,
                                                const InputRequest& request);
// A task: the write waits for its turn and writes on the runtime's blocking pool, both within the sessions'
// input timeout, so writes to a CLI that stopped reading hold at most one pool thread per session.
asio::awaitable<Result<json::Ordered>> write_input(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                   Sessions& sessions, InputRequest request);

}  // namespace corvinex::agent

namespace corvinex::agent {

// ---- The Local Agent window and its chat pushes ----

inline constexpr std::string_view kWindowTitle = "Corvinex \u00b7 Local Agent";
inline constexpr double kWindowWidth = 780;
inline constexpr double kWindowHeight = 620;

// Shows and focuses the window "agent", or builds it on the Local Agent page with its hooks and the
// media-capture handling. Main thread.
Result<void> open(shell::App& app);

// One update to one session's chat panel.
struct ChatUpdate {
  struct Started {
    std::string initiative;  // cleaned by the caller
    std::string vendor;      // the display name
  };
  struct Event {
    transcript::ChatEvent event;
  };
  struct Approval {
    std::uint64_t card = 0;
    std::string action;  // cleaned with cap 500 by the approval functions
    std::string state;   // "waiting", "allowed" or "denied"
  };
  struct Ended {
    std::optional<std::int32_t> code;  // none when the process did not exit normally
  };
  std::variant<Started, Event, Approval, Ended> value;

  // {"kind", ...} with the members in ascending name order.
  json::Json to_json() const;
};

// Approval card numbers of this run: 1 first, unique across sessions and threads.
std::atomic<std::uint64_t>& NEXT_CARD();

// "window.renderChat?.(" + {"session", "update"} + ")", or none when the JSON cannot be written. Any thread.
std::optional<std::string> chat_script(std::string_view session, const ChatUpdate& update);
// Pushes one update to the page; dropped without the window on its page. Any thread; never waits.
void chat(shell::App& app, std::string_view session, const ChatUpdate& update);
// The most bytes of pushes the page may leave unrun before a session's reader stops reading its CLI: they lie
// in the shell's queue and the web view's scripts.
inline constexpr std::size_t kChatUnrunBound = 1 << 20;
// Ids of the sessions started from the proposal `text`, ascending; empty when the registry is poisoned.
std::vector<std::string> sessions_for(shell::App& app, std::string_view text);
// A "waiting" card in the chat of every session of `text`; its number, or none (no number used) when no
// session matches. Any thread.
std::optional<std::uint64_t> approval_card(shell::App& app, std::string_view text, std::string_view action);
// The card settled "allowed" or "denied" in the chats of every session of `text`. Any thread.
void approval_settled(shell::App& app, std::string_view text, std::uint64_t card, std::string_view action,
                      bool allowed);

// ---- Starting a session ----

inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::string_view kChooseOwnAgent = "Choose an agent you own in this workspace";
inline constexpr std::string_view kNotPending = "Proposal is not pending for this vendor";
inline constexpr std::string_view kScopeChanged = "The initiative changed before the session started";
// How long a session whose CLI closed its output may take to exit before it is killed: polls and pause.
inline constexpr int kReapPolls = 40;
inline constexpr std::chrono::milliseconds kReapPause{50};

struct SpawnRequest {
  std::string proposal_id;
  std::string agent_id;
  Vendor vendor = Vendor::Claude;
  Scope scope;
};
Result<SpawnRequest> read_spawn_request(const json::Json& value);

// One row of `list_agent_profiles`: {"id", "name"}.
struct AgentProfile {
  std::string id;
  std::string name;
};

// Success only when the service says the user owns the agent and may issue it a key; every failure is
// "Choose an agent you own in this workspace". Blocking.
Result<void> verify_agent(shell::App& app, std::string_view agent_id);

// What `start_current` gives back: the new session's id and the (session id, proposal id) pairs it ended.
struct Started {
  std::string session_id;
  std::vector<std::pair<std::string, std::string>> ended;
};

// Registers the started session with the registry locked. Every check and the CLI's start come before other
// scopes' sessions are ended, so a start that fails never costs the user a running session; the session limit
// counts the requested scope's sessions, the number that remains once the others end. A failure forgets the
// approvals remembered under the proposal id.
Result<Started> start_current(Inner& inner, shell::App& app, std::string_view label, std::string_view url,
                              const SpawnRequest& request, const proc::Command& command);

// At the end of a session's output: removes its record, gives the process about 2 s to exit before killing
// it, and answers (proposal id, exit code) or none when the session was already gone.
std::optional<std::pair<std::string, std::optional<std::int32_t>>> reap_at_eof(Sessions& sessions,
                                                                              std::string_view session_id,
                                                                              int polls = kReapPolls);

// A session's reader, on a thread of its own that `sessions.readers` counts (its starter adds it, the reader
// takes it off when done): the CLI's output as chat events, paused while the page leaves more than
// kChatUnrunBound bytes unrun, then the end of the session.
void read_session(shell::App& app, Sessions& sessions, std::string session_id, Vendor vendor, Fd output);

// The page commands, run as tasks.
asio::awaitable<Result<json::Ordered>> spawn_session(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                     Sessions& sessions, SpawnRequest request);
asio::awaitable<Result<json::Ordered>> list_agent_profiles(std::shared_ptr<shell::Window> caller,
                                                           shell::App& app);

}  // namespace corvinex::agent

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::agent {

// Registers `list_sessions`, `kill`, `resize`, `select_scope` (answered within the call), and `write_input`,
// `spawn_session` and `list_agent_profiles` (tasks whose blocking work runs on the runtime's pool) with the
// dispatcher.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::agent
