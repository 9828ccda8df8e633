// The agent-session registry (run proposals and running headless CLI sessions) and the session commands of
// the Local Agent page; its caller check and push rule are in shell/agent_caller.hpp.
#pragma once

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
#include <vector>

#include "base/fd.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "shell/agent_caller.hpp"
#include "shell/shell.hpp"
#include "workspace/scope.hpp"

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
  // Writes the whole line within `limit`. A line cut short by the limit closes the input, since the CLI would
  // read the rest of it glued to the next line. Fails with "Session input failed".
  Result<void> write_line(std::string_view line, std::chrono::milliseconds limit);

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
};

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
// Blocking: run it as a task, never on the main thread.
Result<json::Ordered> write_input(shell::Window& caller, Sessions& sessions, const InputRequest& request);

}  // namespace corvinex::agent

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::agent {

// Registers `list_sessions`, `kill`, `resize`, `select_scope` (answered within the call) and `write_input`
// (a task whose write runs on the runtime's blocking pool) with the dispatcher.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::agent
