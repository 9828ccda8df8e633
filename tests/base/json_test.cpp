/*
 * Feeds literal JSON text to the strict parsers and judges the outcome by ok(), by the exact error
 * text or by writing the value back out. The failure tests pin fixed messages, so a change of
 * wording in the library breaks them. Parsing comes in a plain and an order-keeping variant, and
 * the depth test holds both to the same limit. Later cases work on values: reading named fields,
 * converting numbers, and the two writers, of which dump repairs bad UTF-8 while encode refuses
 * it.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace corvinex {
namespace {

TEST(StrictJson, RefusesWhatLenientParsersAccept) {
  const char* refused[] = {
      R"({"a":1,"a":2})",
      R"({"x":{"y":{"z":1,"z":2}}})",  // duplicate three levels deep
      R"([{"k":1},{"k":2,"k":3}])",
      R"({"a":1} x)",
      R"({"a":1}{})",
      "\"\xff\"",          // invalid UTF-8 inside a string
      "\"\xed\xa0\x80\"",  // encoded surrogate
      "",
      "{",
      "[1,]",
  };
  for (const char* text : refused) {
    auto r = json::parse_strict(text);
    EXPECT_FALSE(r.ok()) << text;
    // EXPECT_FALSE lets the loop go on, so error() is read only once the result is known to be a
    // failure.
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Invalid JSON");
    }
  }
}

TEST(StrictJson, AcceptsAnyTopLevelValueAndSameKeysInSiblingObjects) {
  const char* accepted[] = {
      "null", "42", "\"s\"", "[]", R"([{"k":1},{"k":2}])", R"({"a":{"a":{"a":1}}})", " {\"a\" : 1 } \n"};
  for (const char* text : accepted) EXPECT_TRUE(json::parse_strict(text).ok()) << text;
  // Sorting by key would write "a" before "z", so this input tells kept order from sorted order.
  auto ordered = json::parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(json::dump(*ordered), R"({"z":1,"a":2})");
}

TEST(StrictJson, NestingIsBoundedWithTheReadersMessage) {
  // `depth` levels: `open`/`close` pairs around a `core` that is one level itself.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view core, std::string_view close) {
    std::string text;
    // Counting starts at 1 because the core is a level already: depth 3 with "[" and "[1]" gives
    // "[[[1]]]", and depth 1 gives the core alone.
    for (std::size_t i = 1; i < depth; ++i) text += open;
    text += core;
    for (std::size_t i = 1; i < depth; ++i) text += close;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::size_t limit = json::kMaxDepth;
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(limit, "[", "[1]", "]"), true},
      {"objects at the limit", nested(limit, R"({"a":)", "{}", "}"), true},
      {"arrays one past the limit", nested(limit + 1, "[", "[]", "]"), false},
      {"objects one past the limit", nested(limit + 1, R"({"a":)", R"({"b":2})", "}"), false},
      // A page-command message whose arguments nest 70,000 arrays (140 KB).
      {"a page command nesting 70,000 arrays",
       R"({"command":"list_sessions","args":)" + nested(70000, "[", "[]", "]") + R"(,"url":"https://x/"})",
       false},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.text);
    auto ordered = json::parse_strict_ordered(c.text);
    EXPECT_EQ(parsed.ok(), c.accepted) << c.name;
    EXPECT_EQ(ordered.ok(), c.accepted) << c.name;
    if (!c.accepted && !parsed.ok()) {
      EXPECT_EQ(parsed.error(), "Invalid JSON") << c.name;
    }
    // What is accepted survives the recursive copy and writing that callers do.
    if (parsed.ok()) {
      EXPECT_EQ(json::dump(json::Json(*parsed)), json::dump(*parsed)) << c.name;
    }
  }
}

TEST(StrictJson, RecordReadsObjectOrArrayForm) {
  auto obj = *json::parse_strict(R"({"path":"/p","mode":"read"})");
  auto arr = *json::parse_strict(R"(["/p","read"])");
  for (const auto* v : {&obj, &arr}) {
    // Both forms must yield the fields in the order of the names asked for, so index 0 is the path
    // whether it came from a key or a position.
    auto fields = json::record(*v, {"path", "mode"});
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(*(*fields)[0], "/p");
    EXPECT_EQ(*(*fields)[1], "read");
  }
  // Refused in turn: a missing member, one member too many, an array too short, and a string,
  // which is neither form.
  EXPECT_FALSE(json::record(*json::parse_strict(R"({"path":"/p"})"), {"path", "mode"}));
  EXPECT_FALSE(json::record(*json::parse_strict(R"({"path":"/p","mode":"r","x":1})"), {"path", "mode"}));
  EXPECT_FALSE(json::record(*json::parse_strict(R"(["/p"])"), {"path", "mode"}));
  EXPECT_FALSE(json::record(*json::parse_strict("\"/p\""), {"path", "mode"}));
}

TEST(StrictJson, DumpReplacesBadUtf8AndIntegersComeOnlyFromIntegerTokens) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  json::Json v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json::dump(v),
            "\"a\xef\xbf\xbd"
            "b\"");
  EXPECT_EQ(json::as_int(*json::parse_strict("5")), 5);
  // A whole value is not enough: 5.0 is written as a fraction and stays refused.
  EXPECT_FALSE(json::as_int(*json::parse_strict("5.0")));
  EXPECT_FALSE(json::as_int(*json::parse_strict("\"5\"")));
  EXPECT_FALSE(json::as_uint(*json::parse_strict("-1")));
  EXPECT_EQ(json::as_uint(*json::parse_strict("18446744073709551615")), UINT64_MAX);
}

TEST(StrictJson, EncodeRefusesBadUtf8AnywhereInTheValue) {
  const std::string bad(
      "a\xff"
      "b");
  json::Ordered nested = json::Ordered::object();
  nested["list"] = json::Ordered::array({"ok", bad});
  const json::Json keyed = json::Json::object({{bad, 1}});
  // The bad byte sits in a top-level string, in an array inside an object, and in a key.
  for (const auto& refused : {json::encode(json::Json(bad)), json::encode(nested), json::encode(keyed)}) {
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid UTF-8 in JSON text");
  }
  // Replacing the one bad element makes the same value encodable, and the two-byte letter is
  // written as it is, not escaped.
  nested["list"][1] = "caf\xc3\xa9";
  EXPECT_EQ(*json::encode(nested), "{\"list\":[\"ok\",\"caf\xc3\xa9\"]}");
}

}  // namespace
}  // namespace corvinex
