#include <gtest/gtest.h>

#include "connect/claude_config.hpp"

namespace corvinex::claude_trust {
namespace {

TEST(Ordered, KeepsRawValuesKeysUnescapedAndOrder) {
  auto o =
      Ordered::parse(" {\"b\" :[1,\n 2] , \"a\\u0041\":1.10,\"c\":{\"k\":1,\"k\":2}, \"d\":\"\\ud800\"}\n");
  ASSERT_TRUE(o.ok()) << o.error();
  ASSERT_EQ(o->members().size(), 4u);
  EXPECT_EQ(o->members()[0].key, "b");
  EXPECT_EQ(o->members()[0].raw, "[1,\n 2]");
  EXPECT_EQ(o->members()[1].key, "aA");
  EXPECT_EQ(o->members()[1].raw, "1.10");
  EXPECT_EQ(o->members()[2].raw, R"({"k":1,"k":2})");  // nested repeats are not this level's business
  EXPECT_EQ(o->members()[3].raw, R"("\ud800")");
}

TEST(Ordered, RefusesWhatIsNotOneObject) {
  for (const char* text : {"",
                           "[]",
                           "null",
                           "{\"a\":1,\"a\":2}",
                           "{\"a\":1} x",
                           "{\"a\":01}",
                           "{\"a\":1,}",
                           "{\"a\":[1,]}",
                           "{\"a\":\"\x01\"}",
                           "{\"a\":-}",
                           "{\"a\":1.}",
                           "{\"a\":1e}",
                           "{\"a\":tru}",
                           "{\"a\" 1}",
                           "{\"a\":{\"b\"}}",
                           "{\"\\ud800\":1}",
                           "{\"a\":\"\\x\"}",
                           "{\"a\":[1}",
                           "{\"a\":{\"b\":1]}",
                           "{a:1}"}) {
    EXPECT_FALSE(Ordered::parse(text).ok()) << text;
  }
  EXPECT_EQ(Ordered::parse("{\"a\":1,\"a\":2}").error(), "duplicate key");
}

TEST(Ordered, NumbersAndDeepNestingScan) {
  for (const char* raw : {"0", "-0", "1e5", "1E+5", "-1.5e-7", "12345678901234567890123", "[[[[]]]]", "{}",
                          "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\""}) {
    auto o = Ordered::parse(std::string("{\"v\":") + raw + "}");
    ASSERT_TRUE(o.ok()) << raw;
    EXPECT_EQ(*o->find("v"), raw);
  }
  std::string deep = "{\"v\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(Ordered::parse(deep).ok());
}

TEST(Ordered, SetReplacesInPlaceAndEmitsTwoSpaceLayout) {
  auto o = Ordered::parse(R"({"x":1,"y":2})");
  ASSERT_TRUE(o.ok());
  o->set("x", "false");
  o->set("new\n\"key\"\x01", "[ 3 ]");
  EXPECT_EQ(*o->emit(1), "{\n    \"x\": false,\n    \"y\": 2,\n    \"new\\n\\\"key\\\"\\u0001\": [ 3 ]\n  }");
  EXPECT_EQ(*Ordered().emit(3), "{}");
  Ordered broken;
  broken.set("a", "nope");
  EXPECT_FALSE(broken.emit(0).has_value());
}

}  // namespace
}  // namespace corvinex::claude_trust
