/*
 * Reads a scope from its object form and its two-element array form, expects equal values, and
 * writes it back as JSON.
 */
#include "service/scope.hpp"

#include <gtest/gtest.h>

namespace corvinex::initiative {
namespace {

TEST(Scope, ReadsObjectOrArrayFormAndWritesKindFirst) {
  const char* id = "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d";
  auto object = read_scope(*json::parse_strict(std::string(R"({"id":")") + id + R"(","kind":"initiative"})"));
  auto array = read_scope(*json::parse_strict(std::string(R"(["initiative",")") + id + R"("])"));
  ASSERT_TRUE(object.ok());
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(json::dump(to_json(*object)), std::string(R"({"kind":"initiative","id":")") + id + R"("})");

  // The near misses are an extra key, a missing id in either form, a capitalised kind, a numeric
  // id and JSON null.
  const char* refused[] = {R"({"kind":"project","id":"scratch","x":1})", R"({"kind":"project"})",
                           R"(["project"])", R"({"kind":"Project","id":"scratch"})", R"({"kind":"project","id":1})",
                           "null"};
  for (const char* text : refused) EXPECT_FALSE(read_scope(*json::parse_strict(text)).ok()) << text;
}

}  // namespace
}  // namespace corvinex::initiative
