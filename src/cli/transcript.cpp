#include "cli/transcript.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/shown.hpp"
#include "base/unicode.hpp"

namespace corvinex::transcript {
namespace {

bool dropped(char32_t c) {
  if (c < 0x20) return c != 0x09 && c != 0x0A;
  if (c >= 0x7F && c <= 0x9F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  return c >= 0x2066 && c <= 0x2069;
}

bool has_visible(std::string_view s) {
  for (char32_t c : unicode::decode(s))
    if (!unicode::is_white_space(c)) return true;
  return false;
}

const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Json& object, std::string_view key) {
  const auto* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool not_error(const json::Json& object) {
  const auto* m = member(object, "is_error");
  return !(m && m->is_boolean() && m->get<bool>());
}

const json::Json& null_json() {
  static const json::Json null;
  return null;
}

const json::Json& member_or_null(const json::Json& object, std::string_view key) {
  const auto* m = member(object, key);
  return m ? *m : null_json();
}

void assistant_element(const json::Json& element, std::vector<ChatEvent>& out) {
  auto type = string_member(element, "type");
  if (type == "text") {
    auto t = text(element, "text", 16000);
    if (has_visible(t)) out.push_back({TextEvent{std::move(t)}});
  } else if (type == "tool_use") {
    std::string detail;
    const auto& input = member_or_null(element, "input");
    for (const char* key : {"command", "file_path", "path", "pattern", "url"}) {
      if (auto v = string_member(input, key)) {
        detail = card_action(*v);
        break;
      }
    }
    out.push_back({ToolCall{id(element, "id"), clean(string_member(element, "name").value_or("Tool"), 64),
                            std::move(detail)}});
  }
}

}  // namespace

json::Json ChatEvent::to_json() const {
  // json::Json keeps members sorted by name, which is the wire order the page relies on.
  return std::visit(
      [](const auto& e) -> json::Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TextEvent>) return {{"kind", "text"}, {"text", e.text}};
        if constexpr (std::is_same_v<E, ToolCall>)
          return {{"kind", "tool_call"}, {"id", e.id}, {"name", e.name}, {"detail", e.detail}};
        if constexpr (std::is_same_v<E, ToolResult>)
          return {{"kind", "tool_result"}, {"id", e.id}, {"ok", e.ok}, {"output", e.output}};
        if constexpr (std::is_same_v<E, Denied>) return {{"kind", "denied"}, {"id", e.id}, {"reason", e.reason}};
        if constexpr (std::is_same_v<E, Notice>) return {{"kind", "notice"}, {"text", e.text}};
        if constexpr (std::is_same_v<E, TurnEnd>) return {{"kind", "turn_end"}, {"ok", e.ok}};
      },
      value);
}

std::string clean(std::string_view input, std::size_t max) {
  std::string out;
  std::size_t kept = 0;
  auto chars = unicode::decode(input);
  for (char32_t c : chars) {
    if (kept == max) break;
    if (dropped(c)) continue;
    unicode::append_utf8(out, c);
    ++kept;
  }
  if (chars.size() > max) out += "\u2026";
  return out;
}

std::string card_action(std::string_view text) { return shown::whole(unicode::lossy(text), 500); }

std::string id(const json::Json& object, std::string_view key) { return text(object, key, 128); }

std::string text(const json::Json& object, std::string_view key, std::size_t max) {
  auto v = string_member(object, key);
  return v ? clean(*v, max) : std::string();
}

std::string result_output(const json::Json& value) {
  if (value.is_string()) return clean(value.get_ref<const std::string&>(), 4000);
  if (!value.is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& element : value) {
    auto t = string_member(element, "text");
    if (!t) continue;
    if (!first) joined += '\n';
    joined += *t;
    first = false;
  }
  return clean(joined, 4000);
}

std::vector<ChatEvent> claude(const json::Json& line) {
  std::vector<ChatEvent> out;
  auto type = string_member(line, "type");
  if (!type) return out;
  if (*type == "assistant" || *type == "user") {
    const auto* content = member(member_or_null(line, "message"), "content");
    if (!content || !content->is_array()) return out;
    for (const auto& element : *content) {
      if (*type == "assistant") {
        assistant_element(element, out);
      } else if (string_member(element, "type") == "tool_result") {
        const auto* c = member(element, "content");
        out.push_back({ToolResult{id(element, "tool_use_id"), not_error(element), c ? result_output(*c) : ""}});
      }
    }
  } else if (*type == "system") {
    if (string_member(line, "subtype") == "permission_denied")
      out.push_back({Denied{id(line, "tool_use_id"), text(line, "message", 500)}});
  } else if (*type == "result") {
    out.push_back({TurnEnd{not_error(line)}});
  }
  return out;
}

std::vector<ChatEvent> codex(const json::Json& line) {
  std::vector<ChatEvent> out;
  auto type = string_member(line, "type");
  if (!type) return out;
  const auto& item = member_or_null(line, "item");
  auto item_type = string_member(item, "type");
  if (*type == "item.started") {
    if (item_type == "command_execution")
      out.push_back({ToolCall{id(item, "id"), "Shell", card_action(string_member(item, "command").value_or(""))}});
  } else if (*type == "item.completed") {
    if (item_type == "command_execution") {
      const auto* code = member(item, "exit_code");
      bool ok = code && code->is_number_integer() && json::as_int(*code) == 0;
      out.push_back({ToolResult{id(item, "id"), ok, text(item, "aggregated_output", 4000)}});
    } else if (item_type == "agent_message") {
      auto t = text(item, "text", 16000);
      if (has_visible(t)) out.push_back({TextEvent{std::move(t)}});
    } else if (item_type == "error") {
      out.push_back({Notice{text(item, "message", 500)}});
    }
  } else if (*type == "turn.completed") {
    out.push_back({TurnEnd{true}});
  } else if (*type == "turn.failed") {
    auto message = text(member_or_null(line, "error"), "message", 500);
    out.push_back({Notice{message.empty() ? "The turn failed" : std::move(message)}});
    out.push_back({TurnEnd{false}});
  } else if (*type == "error") {
    out.push_back({Notice{text(line, "message", 500)}});
  }
  return out;
}

std::vector<ChatEvent> parse_line(Vendor vendor, std::string_view line) {
  // The JSON reader would skip a byte-order mark; on a line of the CLI's output it makes the line no JSON.
  if (line.starts_with("\xEF\xBB\xBF")) return {};
  auto value = json::Json::parse(line.begin(), line.end(), nullptr, false);
  if (value.is_discarded()) return {};
  return vendor == Vendor::Claude ? claude(value) : codex(value);
}

void pump(Fd reader, Vendor vendor, const std::function<void(const ChatEvent&)>& on_event) {
  auto handle = [&](std::string_view line) {
    // Invalid UTF-8 makes the JSON parser refuse the line, which ignores it whole.
    for (const auto& event : parse_line(vendor, line)) on_event(event);
  };
  std::string buffer;
  bool skipping = false;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      auto newline = rest.find('\n');
      bool found = newline != std::string_view::npos;
      auto piece = rest.substr(0, found ? newline : rest.size());
      rest.remove_prefix(found ? newline + 1 : rest.size());
      if (!skipping) buffer.append(piece);
      if (buffer.size() > kMaxLine) {
        buffer.clear();
        buffer.shrink_to_fit();
        skipping = !found;
        continue;
      }
      if (found) {
        if (!skipping) handle(buffer);
        skipping = false;
        buffer.clear();
      }
    }
  }
  if (!buffer.empty() && !skipping) handle(buffer);
}

}  // namespace corvinex::transcript
