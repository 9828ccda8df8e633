/*
 * Turns names and JSON values into a Vendor or a descriptive error. A JSON value is sorted by
 * shape first: a string, or the key of a one-member object holding null, goes on to the name
 * match, and other shapes fail with a phrase for their type.
 */
#include "base/vendor.hpp"

#include <string>

namespace corvinex {
namespace {

std::string json_type_phrase(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::Json::value_t::string: return "string " + v.dump();
    case json::Json::value_t::array: return "sequence";
    default: return "map";
  }
}

Result<Vendor> from_name(const std::string& name) {
  if (auto v = vendor_from_name(name)) return *v;
  // Quotes the name as given, so "Claude" fails as unknown variant `Claude`.
  return fail("unknown variant `" + name + "`, expected `claude` or `codex`");
}

}  // namespace

std::optional<Vendor> vendor_from_name(std::string_view name) {
  if (name == "claude") return Vendor::Claude;
  if (name == "codex") return Vendor::Codex;
  return std::nullopt;
}

Result<Vendor> read_vendor(const json::Json& value) {
  if (value.is_string()) return from_name(value.get<std::string>());
  // The size test must come before `begin()`, which has no member to read in an empty object.
  // {"claude": 1} fails here and is reported as a map.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return from_name(value.begin().key());
  return fail("invalid type: " + json_type_phrase(value) + ", expected enum Vendor");
}

}  // namespace corvinex
