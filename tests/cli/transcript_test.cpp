/*
 * Parses single lines of the two CLIs' JSON output and compares the events that come out, together
 * with the text rules behind them. clean() strips and shortens text, while card_action() spells
 * out direction overrides and line breaks so that an action stays readable. The parsing tables go
 * through events_json, which turns all events of a line into one string. The padded-command test
 * wraps one command in both vendors' shapes and expects the detail a direct card_action() call
 * gives.
 */
#include "cli/transcript.hpp"

#include <gtest/gtest.h>

#include "base/shown.hpp"
#include "base/unicode.hpp"
#include "support/padded_commands.hpp"

namespace corvinex::transcript {
namespace {

// Dumps the events as one JSON array, so a row fails on a missing, extra or reordered event as
// well as on a wrong field. Keys are dumped in alphabetical order, so expected strings must list
// them that way.
std::string events_json(Vendor vendor, std::string_view line) {
  json::Json out = json::Json::array();
  for (const auto& e : parse_line(vendor, line)) out.push_back(e.to_json());
  return out.dump();
}

// The cut counts the characters kept, but the ellipsis depends on what came in: "a", a control and
// "b" with limit 2 keeps both letters and still gets the ellipsis, because three characters exceed
// two. The row with an embedded NUL gives its length of 16 bytes; without it the string would end
// after the second character.
TEST(Clean, CutsCountsDroppedCharactersAndRemovesControls) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc\u2026"},
      {"abc", 3, "abc"},
      {"a\x01" "b", 2, "ab\u2026"},
      {std::string("x\r\0\x7f\u0085\u202e\u2066y\tz\n", 16), 100, "xy\tz\n"},
      {"\r\x01\u202a", 10, ""},
      {"\u200e\u200f\u061c", 10, "\u200e\u200f\u061c"},  // direction marks are kept
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in, c.max), c.out) << c.in;
}

// A card that shows an action follows the approval questions' rule: every part a shell would act on is in it,
// however the agent pads it, or it says how much is not; for a tool call of either CLI as for an approval.
TEST(CardAction, PaddedCommandsKeepTheirEndInTheCard) {
  // Nothing vanishes here as it would in clean(): the invalid byte becomes U+FFFD, and the
  // override and the newline become visible escapes.
  EXPECT_EQ(card_action("rm \xFF\u202Ex\n"), "rm \uFFFD\\u{202E}x\\n");
  for (const auto& padded : testing::padded_commands(true)) {
    SCOPED_TRACE(padded.name);
    const std::string shown = card_action(padded.command);
    EXPECT_EQ(shown, shown::whole(padded.command, 500));
    // Measured in decoded characters, not bytes, with 40 to spare above the 500 passed to
    // shown::whole.
    EXPECT_LE(unicode::decode(shown).size(), 540u);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_TRUE(shown.ends_with(padded.after)) << shown;
    // The notice must appear exactly when the command is marked too long, so neither a silent cut
    // nor a needless notice passes.
    EXPECT_EQ(shown.find(" characters not shown]") != std::string::npos, padded.too_long) << shown;

    const json::Json tool_use = {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"},
                                 {"input", {{"command", padded.command}}}};
    const json::Json assistant = {{"type", "assistant"}, {"message", {{"content", json::Json::array({tool_use})}}}};
    const json::Json started = {{"type", "item.started"},
                                {"item", {{"type", "command_execution"}, {"id", "c1"}, {"command", padded.command}}}};
    for (const auto& events : {claude(assistant), codex(started)}) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(std::get<ToolCall>(events[0].value).detail, shown);
    }
  }
}

// A tool call without a name is called "Tool", and its detail comes from the command even when a
// path stands beside it. Only a boolean true in is_error marks a failure, so "yes" still gives ok.
// Text parts of a result are joined with a newline and images skipped. Spaces and a carriage
// return around the object are accepted, but a byte order mark or trailing text makes the line
// yield nothing.
TEST(ParseLine, Claude) {
  struct Case {
    const char* line;
    const char* events;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},)"
       R"({"type":"tool_use","id":"t1","input":{"path":"/p","command":"ls"}},{"type":"image"},)"
       R"({"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/f"}}]}})",
       R"([{"kind":"text","text":"hi"},{"detail":"ls","id":"t1","kind":"tool_call","name":"Tool"},)"
       R"({"detail":"/f","id":"t2","kind":"tool_call","name":"Read"}])"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n\u3000 "}]}})", "[]"},
      {R"({"type":"assistant","message":{"content":"plain"}})", "[]"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":"yes",)"
       R"("content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},)"
       R"({"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"boom"},{"type":"text","text":"x"}]}})",
       R"([{"id":"t1","kind":"tool_result","ok":true,"output":"a\nb"},)"
       R"({"id":"t2","kind":"tool_result","ok":false,"output":"boom"}])"},
      {R"({"type":"user","message":{"content":"text"}})", "[]"},
      {R"({"type":"system","subtype":"permission_denied","tool_use_id":"t3"})",
       R"([{"id":"t3","kind":"denied","reason":""}])"},
      {R"({"type":"system","subtype":"init"})", "[]"},
      {R"({"type":"result"})", R"([{"kind":"turn_end","ok":true}])"},
      {R"({"type":"result","is_error":true})", R"([{"kind":"turn_end","ok":false}])"},
      {R"({"type":7})", "[]"},
      {"", "[]"},
      {"null", "[]"},
      {"[1]", "[]"},
      {R"({"type":"result"} x)", "[]"},
      {"  {\"type\":\"result\"}\r", R"([{"kind":"turn_end","ok":true}])"},
      {"\xEF\xBB\xBF{\"type\":\"result\"}", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_json(Vendor::Claude, c.line), c.events) << c.line;
}

// A command succeeds only with the integer exit code 0: 0.0, null and a missing output with -1 all
// give ok false. Messages count when completed, not when started. A failed turn gives two events,
// the notice first, with a fixed text when the error holds no message.
TEST(ParseLine, Codex) {
  struct Case {
    const char* line;
    const char* events;
  } cases[] = {
      {R"({"type":"item.started","item":{"type":"command_execution","id":"c1","command":"ls -l"}})",
       R"([{"detail":"ls -l","id":"c1","kind":"tool_call","name":"Shell"}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"c1","exit_code":0,"aggregated_output":"o"}})",
       R"([{"id":"c1","kind":"tool_result","ok":true,"output":"o"}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","id":"c1","exit_code":0.0}})",
       R"([{"id":"c1","kind":"tool_result","ok":false,"output":""}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":-1}})",
       R"([{"id":"","kind":"tool_result","ok":false,"output":""}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":null}})",
       R"([{"id":"","kind":"tool_result","ok":false,"output":""}])"},
      {R"({"type":"item.completed","item":{"type":"command_execution","exit_code":1}})",
       R"([{"id":"","kind":"tool_result","ok":false,"output":""}])"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"done"}})",
       R"([{"kind":"text","text":"done"}])"},
      {R"({"type":"item.completed","item":{"type":"error"}})", R"([{"kind":"notice","text":""}])"},
      {R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})", "[]"},
      {R"({"type":"item.completed"})", "[]"},
      {R"({"type":"turn.completed"})", R"([{"kind":"turn_end","ok":true}])"},
      {R"({"type":"turn.failed","error":{"message":"quota"}})",
       R"([{"kind":"notice","text":"quota"},{"kind":"turn_end","ok":false}])"},
      {R"({"type":"turn.failed","error":"quota"})",
       R"([{"kind":"notice","text":"The turn failed"},{"kind":"turn_end","ok":false}])"},
      {R"({"type":"turn.failed"})",
       R"([{"kind":"notice","text":"The turn failed"},{"kind":"turn_end","ok":false}])"},
      {R"({"type":"error","message":"bad"})", R"([{"kind":"notice","text":"bad"}])"},
      {R"({"type":"thread.started"})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_json(Vendor::Codex, c.line), c.events) << c.line;
}

// The 100-character name is cut to 64 characters plus the ellipsis, so the cap holds for names
// too, not just for long output.
TEST(ParseLine, CapsApplyToEveryField) {
  std::string long_name(100, 'n');
  auto events = parse_line(Vendor::Claude, R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":")" +
                                               long_name + R"("}]}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ToolCall>(events[0].value).name, std::string(64, 'n') + "\u2026");
}

}  // namespace
}  // namespace corvinex::transcript
