// Where the Claude folder is and which harness files also sit at their own path there.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "workspace/tovra_install.hpp"

namespace corvinex {
namespace {

TEST(TovraPlaced, AgentAndCommandFilesDirectlyInTheirFolder) {
  const struct {
    const char* path;
    bool placed;
  } cases[] = {
      {"agents/reviewer.md", true}, {"commands/.md", true},     {"commands/x.md", true},
      {"agents/.md", true},         {"agents/sub/x.md", false}, {"agents/x.txt", false},
      {"skills/x.md", false},       {"agents/", false},         {"agents", false},
      {"agents/md", false},         {"commands/", false},       {"Agents/x.md", false},
      {"bin/agents/x.md", false},   {"commands/a/.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tovra_install::placed(c.path), c.placed) << c.path;
}

TEST(TovraResolveDir, ValueRules) {
  const std::filesystem::path home = "/home/me";
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> dir;  // none: the relative-folder message
  } cases[] = {
      {std::nullopt, "/home/me/.claude"},
      {"", "/home/me/.claude"},
      {" \t\n", "/home/me/.claude"},
      {"\u00a0\u2028", "/home/me/.claude"},  // Unicode blanks count as blank
      {"/cfg", "/cfg"},
      {" /cfg", std::nullopt},     // not trimmed: a leading blank makes it relative
      {"/cfg dir ", "/cfg dir "},  // kept as given
      {"cfg", std::nullopt},
      {"./cfg", std::nullopt},
      {"~/cfg", std::nullopt},
      {"\xff", std::nullopt},  // invalid UTF-8 is not blank
  };
  for (const auto& c : cases) {
    auto dir = tovra_install::resolve_dir(home, c.value);
    if (c.dir) {
      ASSERT_TRUE(dir) << *c.value;
      EXPECT_EQ(dir->string(), *c.dir);
    } else {
      ASSERT_FALSE(dir) << *c.value;
      EXPECT_EQ(dir.error(),
                "CLAUDE_CONFIG_DIR is a relative folder that cannot be resolved here. Set it to a full path, "
                "then restart Corvinex");
    }
  }
}

}  // namespace
}  // namespace corvinex
