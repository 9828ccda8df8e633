// Strict JSON reading (no duplicate keys at any depth, no trailing text, valid UTF-8) and compact writing
// that never throws.
#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvinex::json {

using Json = nlohmann::json;             // keys sorted on output
using Ordered = nlohmann::ordered_json;  // keys kept in insertion order

// The deepest nesting of arrays and objects the strict reader accepts: far above any message or file of
// this program, and far below what the recursive copy, comparison and writing of a value can survive.
inline constexpr std::size_t kMaxDepth = 512;

// Parses one JSON value of any kind; fails with "Invalid JSON" on any departure from strict JSON and on
// nesting deeper than kMaxDepth.
Result<Json> parse_strict(std::string_view text);
Result<Ordered> parse_strict_ordered(std::string_view text);

// A record stored either as an object with exactly `keys` or as an array of that many values in that order.
// Gives the values in the order of `keys`, or nothing when the value has any other shape.
std::optional<std::vector<const Json*>> record(const Json& value,
                                               std::initializer_list<std::string_view> keys);

// Compact serialisation for what is written to a file or sent away: a string that is not valid UTF-8 fails
// the whole value with "Invalid UTF-8 in JSON text" rather than being silently changed.
Result<std::string> encode(const Json& value);
Result<std::string> encode(const Ordered& value);

// Compact serialisation for display and page scripts, whose texts were read from valid JSON or URLs; invalid
// UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string dump(const Json& value);
std::string dump(const Ordered& value);

// Reads an integer only from a JSON integer token (never from a float or a string).
std::optional<std::int64_t> as_int(const Json& value);
std::optional<std::uint64_t> as_uint(const Json& value);

}  // namespace corvinex::json
