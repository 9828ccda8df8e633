// Turns the agent CLIs' JSON-lines output into chat events for the Local Agent page, and the display-safe text
// cut that every CLI, service or approval text passes before it reaches that page or an agent's files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/vendor.hpp"

namespace corvinex::transcript {

struct TextEvent {
  std::string text;
};
struct ToolCall {
  std::string id, name, detail;
};
struct ToolResult {
  std::string id;
  bool ok = false;
  std::string output;
};
struct Denied {
  std::string id, reason;
};
struct Notice {
  std::string text;
};
struct TurnEnd {
  bool ok = false;
};

// One chat event; its JSON form is an object tagged "kind" with its members in ascending name order.
struct ChatEvent {
  std::variant<TextEvent, ToolCall, ToolResult, Denied, Notice, TurnEnd> value;

  json::Json to_json() const;
  bool operator==(const ChatEvent& other) const { return to_json() == other.to_json(); }
};

// Drops control, C1 and bidi embedding/override/isolate characters, keeps at most `max` characters (Unicode
// scalar values) and appends "…" when the input had more than `max` characters, dropped ones included.
std::string clean(std::string_view text, std::size_t max);

// The text of a chat card that shows an action (a tool call's command or path, an approval's action), by the
// rule the approval questions follow (shown::whole, at most about 500 characters): every part of it a shell
// would act on is in the card, or the card says how much of it is not. Invalid UTF-8 is first replaced as
// unicode::lossy does.
std::string card_action(std::string_view text);

// Member `key` of `object` when it is a string, cleaned with cap 128 / `max`; else "".
std::string id(const json::Json& object, std::string_view key);
std::string text(const json::Json& object, std::string_view key, std::size_t max);
// Display text of a Claude tool result's "content": a string, or the "text" members of an array joined by "\n".
std::string result_output(const json::Json& value);

// One output line (without its line feed) to the events it shows, in order. Never fails.
std::vector<ChatEvent> parse_line(Vendor vendor, std::string_view line);
std::vector<ChatEvent> claude(const json::Json& line);
std::vector<ChatEvent> codex(const json::Json& line);

// Longest line handled; longer lines are discarded while they stream in.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

// Reads the CLI's output line by line until it ends, calling on_event for each event on this thread.
// Lines that are not valid UTF-8 or longer than kMaxLine are ignored; the reader is closed on return.
void pump(Fd reader, Vendor vendor, const std::function<void(const ChatEvent&)>& on_event);

}  // namespace corvinex::transcript
