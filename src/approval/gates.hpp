// Agent gates and action approval: whether one agent action may run, from its class, the agent's gate
// settings kept by the service, the allows remembered for the session and, failing those, the user's answer.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "grants/grants.hpp"
#include "service/initiative_api.hpp"
#include "shell/shell.hpp"

namespace corvinex::approval {

// ---- Gate records, as the service answers them ----

enum class GateMode : std::uint8_t { ask, allow, deny };

// "ask", "allow", "deny".
std::string_view gate_mode_text(GateMode mode);
// A mode string, or a one-member object named after the mode whose value is null.
Result<GateMode> read_gate_mode(const json::Json& value);

// One gate of an agent.
struct GateRow {
  std::string key;
  std::optional<GateMode> override_mode;  // none: no override set
  GateMode effective = GateMode::ask;     // the mode in force
  bool locked = false;                    // a locked gate cannot be changed by the user
  bool operator==(const GateRow&) const = default;
};

// The gates endpoint's answer.
struct AgentGates {
  std::vector<GateRow> gates;
  bool can_edit = false;  // whether the signed-in user may change this agent's gates

  // The object form (members not listed are ignored) or the array form ("locked" may be left off); a row key
  // met twice refuses the whole answer.
  static Result<AgentGates> read(const json::Json& value);

  // The PUT body that turns the gate `key` to "allow" while every other gate keeps its override as read:
  // {"mode": {key: mode or null, ...}}, keys in byte order. Refused with "The agent's approval settings
  // changed" unless the user may edit and the row exists, is unlocked and is in effect "ask".
  Result<json::Json> allow_update(std::string_view key) const;
};

inline constexpr std::string_view kDestructiveGate = "desktop.action.destructive";
inline constexpr std::string_view kNetworkedGate = "desktop.action.networked";
inline constexpr std::string_view kChooseOwnAgent = "Choose an agent you own in this workspace";
inline constexpr std::string_view kGatesChanged = "The agent's approval settings changed";
inline constexpr std::string_view kApprovalStateUnavailable = "Approval state unavailable";

// The gate key of a class; none for the classes without a gate.
std::optional<std::string_view> gate_key(ActionClass action_class);
// "/api/suite/agents/{id}/gates".
std::string gates_path(std::string_view agent);
// True for an id of the form 8-4-4-4-12 in lower-case hexadecimal.
bool valid_agent_id(std::string_view agent);

// ---- Deciding ----

// What the gates say about one action: the mode in force, and whether the dialog may offer "Always allow".
struct ClassPolicy {
  GateMode mode = GateMode::ask;
  bool offer = false;
  bool operator==(const ClassPolicy&) const = default;
};

// The policy for an action of `action_class` by `agent`. Only the two gated classes of an agent with an id
// cost service requests; any failure to read the gates gives "deny".
asio::awaitable<ClassPolicy> class_policy(shell::App& app, std::optional<std::string> agent,
                                          ActionClass action_class, bool eligible);

// A service session after checking the agent id and that the signed-in user owns the agent.
asio::awaitable<Result<initiative::ApiSession>> gate_session(shell::App& app, std::string agent);

// The agent's gates at `path`, asked on `session` (the request runs on the runtime's blocking pool); an answer
// that does not read gives "Unexpected answer from Corvinex".
asio::awaitable<Result<AgentGates>> read_gates(shell::App& app, initiative::ApiSession& session,
                                               std::string path);

// Asks the user about one action in the approval dialog and, for "Always allow", saves the standing allow
// to the agent's gate. Never fails: every failure is a refusing decision.
asio::awaitable<Decision> action_prompt(std::string detail, shell::App& app, std::optional<std::string> agent,
                                        bool offer, ActionClass action_class);

// Decides whether one agent action may run, audits the decision and answers: success when allowed (its audit
// line is durable), "Denied on this device" for a refusal, "Approval state unavailable" or an audit error.
// `scope` is none for tool calls through the approval proxy and the session's scope for a session start.
asio::awaitable<Result<void>> authorize(shell::App& app, std::string session, ScopeTag scope,
                                        std::string initiative, std::string command,
                                        std::filesystem::path folder, std::vector<FolderGrant> grants,
                                        std::optional<std::string> agent);

// The sentence appended to a dialog's detail when "Always allow" is offered for `action_class`.
std::string always_sentence(ActionClass action_class);

}  // namespace corvinex::approval
