// Scope: the workspace an agent session works in, an initiative or a project of the service or the local
// project "scratch". Carried in agent-session requests and rows.
#pragma once

#include <compare>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace corvinex::initiative {

enum class ScopeKind { Initiative, Project };

struct Scope {
  ScopeKind kind = ScopeKind::Project;
  std::string id;

  auto operator<=>(const Scope&) const = default;
};

// Written as {"kind": "initiative"|"project", "id": ...}, keys in this order.
json::Ordered to_json(const Scope& scope);
// Read from an object with exactly "kind" and "id", or a two-element array [kind, id]. The id is not validated
// here; it is checked where the scope is used.
Result<Scope> read_scope(const json::Json& value);

}  // namespace corvinex::initiative
