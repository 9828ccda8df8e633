// Vendor: which agent CLI a session, terminal, grant or card concerns. Ordered Claude first.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace corvinex {

enum class Vendor { Claude, Codex };

inline constexpr std::array<Vendor, 2> kVendors{Vendor::Claude, Vendor::Codex};

// "claude" / "codex": the JSON form and the lower-case name used in file names and ids.
constexpr std::string_view json_name(Vendor v) { return v == Vendor::Claude ? "claude" : "codex"; }
// "Claude" / "Codex": what the user sees.
constexpr std::string_view display_name(Vendor v) { return v == Vendor::Claude ? "Claude" : "Codex"; }

// Exact JSON name, case-sensitive.
std::optional<Vendor> vendor_from_name(std::string_view name);

// Reads a JSON value: the string "claude" or "codex", or the one-member object {"claude": null}.
// Fails with a serde-style description ("unknown variant `x`, expected `claude` or `codex`" /
// "invalid type: ..., expected enum Vendor") that the caller wraps into its own message.
Result<Vendor> read_vendor(const json::Json& value);

inline json::Json to_json(Vendor v) { return std::string(json_name(v)); }

}  // namespace corvinex
