/*
 * Converts a Scope to JSON and back, so that `read_scope` accepts what `to_json` writes. Reading
 * checks the shape first, then the types, then the kind, and reports each failure with its own
 * message.
 */
#include "service/scope.hpp"

namespace corvinex::initiative {

json::Ordered to_json(const Scope& scope) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = scope.kind == ScopeKind::Initiative ? "initiative" : "project";
  out["id"] = scope.id;
  return out;
}

Result<Scope> read_scope(const json::Json& value) {
  auto fields = json::record(value, {"kind", "id"});
  if (!fields) return fail("invalid scope: expected {\"kind\", \"id\"} or [kind, id]");
  const auto& kind = *(*fields)[0];
  const auto& id = *(*fields)[1];
  if (!kind.is_string() || !id.is_string()) return fail("invalid scope: kind and id must be strings");
  Scope scope;
  // The comparison is exact: "Project" with a capital is an unknown variant.
  if (kind == "initiative") {
    scope.kind = ScopeKind::Initiative;
  } else if (kind == "project") {
    scope.kind = ScopeKind::Project;
  } else {
    return fail("unknown variant `" + kind.get<std::string>() + "`, expected `initiative` or `project`");
  }
  scope.id = id.get<std::string>();
  return scope;
}

}  // namespace corvinex::initiative
