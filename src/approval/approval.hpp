// Approvals: how an agent action is classified, what the application remembers about allowed actions while it
// runs, and the audit log that records every decision before its caller learns it.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "grants/grants.hpp"
#include "runtime/runtime.hpp"
#include "service/scope.hpp"

namespace corvinex::approval {

// In stored order; the audit writes `class_text`.
enum class ActionClass : std::uint8_t { safe, destructive, networked, out_of_grant, secrets, terminal };

// In stored order; the audit writes `decision_text`.
enum class Decision : std::uint8_t {
  auto_allow,
  allow_once,
  allow_session,
  session_remembered,
  deny,
  deny_expired,
  deny_error,
  allow_always,
  always_remembered,
  allow_always_unsaved,
};

std::string_view class_text(ActionClass action_class);
std::string_view decision_text(Decision decision);
// True for the decisions that let the action run.
bool allows(Decision decision);

// ---- Classification ----

struct Classification {
  ActionClass action_class;
  // Whether a standing "Always allow" may cover the command.
  bool eligible;
  bool operator==(const Classification&) const = default;
};

// Sorts one command line run in `folder` by a session with `grants` (in grant order; only their paths count).
// Never fails; reads the file system only to make paths canonical.
Classification classify_action(std::string_view command, const std::filesystem::path& folder,
                               const std::vector<FolderGrant>& grants);
// True when the Unicode lower case of `text` holds a secret-looking word.
bool has_secret(std::string_view text);
// The canonical form of `path` when it exists, else that of its nearest existing ancestor with the missing
// components appended; the root and a path ending in ".." come back unchanged.
std::filesystem::path realpath_best(const std::filesystem::path& path);
// `argument` taken relative to `folder`, "." and ".." resolved without touching the disk, then
// `realpath_best`.
std::filesystem::path resolved(const std::filesystem::path& folder, std::string_view argument);
// The command line equivalent to a PreToolUse hook call, or none when the call names no command we know.
std::optional<std::string> tool_action(const json::Json& hook);

// ---- State ----

// None for tool calls through the approval proxy; the session's scope for the start of a session, so that an
// allow for one workspace does not cover a start in another.
using ScopeTag = std::optional<initiative::Scope>;

// What "Allow for this session" remembers for an action.
struct RememberKey {
  std::string session;
  ScopeTag scope;
  ActionClass action_class;
  std::string command;
  auto operator<=>(const RememberKey&) const = default;
};

RememberKey remember_key(std::string_view session, const ScopeTag& scope, ActionClass action_class,
                         std::string_view command);

// What a terminal approval is about; equal only when all four fields are.
struct TerminalKey {
  std::string folder;                // real path of the terminal's folder
  std::optional<std::string> setup;  // setup terminals: the exact setup line
  std::string cli;                   // "claude" or "codex"
  std::uint8_t kind = 0;             // 0 "terminal_open", 1 "terminal_setup"
  auto operator<=>(const TerminalKey&) const = default;
};

// (session, command): what one network decision is about.
using NetworkKey = std::pair<std::string, std::string>;

struct NetworkApprovals {
  // Pairs allowed for the rest of their session.
  std::set<NetworkKey> allowed;
  // Decisions in progress: later equal requests subscribe here instead of asking again. The channel carries
  // nothing until the leading request has decided; dropping the sender releases every follower.
  std::map<NetworkKey, runtime::Watch<std::optional<Decision>>::Sender> pending;
};

// The decisions in progress, each of which ends in its audit line. The program's end answers their questions
// "deny" and waits a little for those lines, which the process would otherwise take with it.
class Deciding {
  struct Count {
    std::mutex mutex;
    std::condition_variable none;
    int open = 0;
  };

 public:
  // Held by a decider from its start until its audit line is written or has failed. It shares the count, so
  // a decider's frame dropped after the approvals state is still safe to end.
  class Held {
   public:
    explicit Held(Deciding& deciding);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<Count> count_;
  };

  // True once no decision is in progress, false when `limit` passed first. Any thread.
  bool wait_none(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

// How long the program's end waits for the audit lines of the decisions in progress.
inline constexpr std::chrono::milliseconds kAuditAtEnd = std::chrono::seconds(3);

// How long an approval question may take, counted from when it was asked; a test shortens it.
inline constexpr std::chrono::milliseconds kAnswerLimit = std::chrono::seconds(600);

// The approvals remembered while the application runs; nothing of it is saved. One record, shared by every
// decider; each lock is held only for a lookup or an update.
struct Approvals {
  Guarded<NetworkApprovals> network{"Approval state unavailable"};
  Guarded<std::monostate> audit_lock{"Approval audit unavailable"};
  Guarded<std::monostate> grant_lock{"Grant store unavailable"};
  // One read-update-write of an agent's gates at a time, held across the service requests of one save.
  runtime::AsyncMutex gates_lock;
  Guarded<std::set<RememberKey>> session_actions{"Approval state unavailable"};
  Guarded<std::set<TerminalKey>> session_terminals{"Approval state unavailable"};
  // Bounds each action and network question and the save of its "Always allow".
  std::chrono::milliseconds answer_limit = kAnswerLimit;
  Deciding deciding;

  // Drops the network and action allows of a session that ended; a poisoned set is skipped.
  void forget(std::string_view session);
};

// ---- Audit ----

// One line of "approval-audit.jsonl".
struct AuditEntry {
  std::int64_t time = 0;  // whole seconds since the Unix epoch
  std::string session;
  std::string initiative;
  std::string command;
  ActionClass action_class = ActionClass::destructive;
  Decision decision = Decision::deny;
};

inline constexpr std::string_view kAuditFile = "approval-audit.jsonl";

// Writes the audit line of one decision into the application data folder (`data_folder`, whose error is
// passed on) and turns the decision into the caller's outcome: success only for an allowing decision whose
// line is durable, "Denied on this device" for a refusal, or the audit's own error.
Result<void> finish(Approvals& approvals, const Result<std::filesystem::path>& data_folder,
                    std::string_view session, std::string_view initiative, std::string_view command,
                    ActionClass action_class, Decision decision, const Clock& clock = system_clock());
// Appends one entry to the audit file at `path`; a link or anything but a regular file there is refused.
Result<void> record(const std::filesystem::path& path, const AuditEntry& entry);

}  // namespace corvinex::approval
