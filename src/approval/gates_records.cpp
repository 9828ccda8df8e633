// Reading the gates endpoint's answer and building the update that saves one "Always allow".
#include <map>

#include "approval/gates.hpp"
#include "service/initiative_list.hpp"

namespace corvinex::approval {
namespace {

// Kept in the order of the GateMode values, since mode_named and gate_mode_text convert by index:
// "deny" at index 2 is GateMode::deny.
constexpr std::string_view kModeTexts[] = {"ask", "allow", "deny"};

std::optional<GateMode> mode_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kModeTexts); ++i) {
    if (kModeTexts[i] == name) return static_cast<GateMode>(i);
  }
  return std::nullopt;
}

// Null means that no override is set, which is a valid reading and differs from an override of
// "ask". Anything else must be a readable mode.
Result<std::optional<GateMode>> read_override(const json::Json& value) {
  if (value.is_null()) return std::optional<GateMode>();
  auto mode = TRY(read_gate_mode(value));
  return std::optional<GateMode>(mode);
}

// Accepts an object or an array in the order key, override, effective, locked. Both forms end in
// the same four pointers, so the checks below are written once.
Result<GateRow> read_row(const json::Json& value) {
  const json::Json *key = nullptr, *override_value = nullptr, *effective = nullptr, *locked = nullptr;
  if (value.is_object()) {
    auto find = [&value](const char* name) -> const json::Json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    key = find("key");
    override_value = find("override");
    effective = find("effective");
    locked = find("locked");
  } else if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    key = &value[0];
    override_value = &value[1];
    effective = &value[2];
    if (value.size() == 4) locked = &value[3];
  }
  // The override must be present even when it is null; a row without it is refused, not read as
  // having none.
  if (!key || !override_value || !effective || !key->is_string()) return fail("Invalid gate");
  if (locked && !locked->is_boolean()) return fail("Invalid gate");
  GateRow row;
  row.key = key->get<std::string>();
  auto override_mode = TRY(read_override(*override_value));
  row.override_mode = override_mode;
  auto effective_mode = TRY(read_gate_mode(*effective));
  row.effective = effective_mode;
  // A missing `locked` reads as false in either form; a value that is not a boolean was refused
  // above.
  row.locked = locked && locked->get<bool>();
  return row;
}

}  // namespace

std::string_view gate_mode_text(GateMode mode) {
  return kModeTexts[static_cast<std::size_t>(mode)];
}

Result<GateMode> read_gate_mode(const json::Json& value) {
  std::optional<GateMode> mode;
  if (value.is_string()) {
    mode = mode_named(value.get_ref<const std::string&>());
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    mode = mode_named(value.begin().key());
  }
  if (!mode) return fail("Invalid gate mode");
  return *mode;
}

Result<AgentGates> AgentGates::read(const json::Json& value) {
  const json::Json *gates = nullptr, *can_edit = nullptr;
  if (value.is_object()) {
    auto g = value.find("gates");
    auto c = value.find("canEdit");
    if (g != value.end()) gates = &*g;
    if (c != value.end()) can_edit = &*c;
  } else if (value.is_array() && value.size() == 2) {
    gates = &value[0];
    can_edit = &value[1];
  }
  if (!gates || !can_edit || !gates->is_array() || !can_edit->is_boolean()) return fail("Invalid gates");
  AgentGates out;
  out.can_edit = can_edit->get<bool>();
  std::set<std::string> keys;
  for (const auto& row_value : *gates) {
    auto row = TRY(read_row(row_value));
    // One bad or repeated row refuses the whole answer, so callers never act on a partial list.
    if (!keys.insert(row.key).second) return fail("Invalid gates");
    out.gates.push_back(std::move(row));
  }
  return out;
}

Result<json::Json> AgentGates::allow_update(std::string_view key) const {
  // Repeats the test class_policy made for the offer, because the gates may have changed while the
  // dialog was open.
  bool editable = can_edit && std::any_of(gates.begin(), gates.end(), [&](const GateRow& row) {
                    return row.key == key && !row.locked && row.effective == GateMode::ask;
                  });
  if (!editable) return fail(std::string(kGatesChanged));
  // json::Json keeps its keys in byte order, which is the order the body is sent in.
  json::Json modes = json::Json::object();
  for (const auto& row : gates) {
    // Rows from read are already unique; this covers an AgentGates filled in some other way, where
    // one override would silently replace another.
    if (modes.contains(row.key)) return fail(std::string(initiative::kUnexpected));
    // Sends the override and not the effective mode: a gate in effect "ask" with no override goes
    // out as null, so saving does not pin it.
    modes[row.key] = row.override_mode ? json::Json(gate_mode_text(*row.override_mode)) : json::Json(nullptr);
  }
  // Replaces the value the loop wrote for this key. With no override on the destructive gate and
  // "deny" on the networked one, allowing destructive gives {"mode":
  // {"desktop.action.destructive": "allow", "desktop.action.networked": "deny"}}.
  modes[std::string(key)] = gate_mode_text(GateMode::allow);
  return json::Json{{"mode", std::move(modes)}};
}

std::optional<std::string_view> gate_key(ActionClass action_class) {
  if (action_class == ActionClass::destructive) return kDestructiveGate;
  if (action_class == ActionClass::networked) return kNetworkedGate;
  return std::nullopt;
}

std::string gates_path(std::string_view agent) {
  return "/api/suite/agents/" + std::string(agent) + "/gates";
}

bool valid_agent_id(std::string_view agent) {
  return initiative::valid_id(false, agent);
}

}  // namespace corvinex::approval
