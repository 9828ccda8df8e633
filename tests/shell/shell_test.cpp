/*
 * Checks the shell's parts that need no window or running loop. Resolvers are raced and dropped to
 * show that a call gets exactly one answer, given or made up for it. Channel text, menu lookup and
 * local page addresses are plain functions from input to result.
 */
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvinex::shell {
namespace {

TEST(Resolver, AnswersOnceFromAnyThread) {
  std::atomic<int> delivered{0};
  std::string seen;
  {
    Resolver resolver([&](Answer answer) {
      ++delivered;
      seen = answer ? json::dump(*answer) : answer.error();
    });
    std::vector<std::thread> threads;
    std::atomic<int> won{0};
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i, copy = resolver] {
        // Each thread holds its own copy, yet the copies share one answer, so only one resolve()
        // returns true. That winner alone writes the plain string, which is read after the joins.
        if (copy.resolve(json::Ordered(i))) ++won;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_TRUE(resolver.answered());
    EXPECT_FALSE(resolver.reject("late"));
  }
  // The resolver and its copies are gone by now, so an extra rejection on destruction would show
  // in this count.
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_NE(seen, "late");
}

TEST(Resolver, DroppedUnansweredCallIsRejected) {
  std::optional<Answer> got;
  { Resolver resolver([&](Answer answer) { got = std::move(answer); }); }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "Command was dropped without an answer");
}

TEST(Channel, ParsesOnlyTheShellsChannelText) {
  struct Case {
    json::Json value;
    std::optional<std::uint32_t> id;
  };
  // Ids fill an unsigned 32-bit number: 4294967295 still parses, one more gives no id instead of
  // wrapping to 0.
  const std::vector<Case> cases = {
      {"__CHANNEL__:7", 7u},
      {"__CHANNEL__:+7", 7u},
      {"__CHANNEL__:4294967295", 4294967295u},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:+", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:1x", std::nullopt},
      {"__channel__:1", std::nullopt},
      {7, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Channel::parse_id(c.value), c.id) << c.value.dump();
}

TEST(Menu, FindsItemsInSubmenus) {
  Menu menu;
  menu.items = {MenuItem::submenu("app", "Corvinex", {MenuItem::check("autostart", "Open at Login", true)}),
                MenuItem::submenu("go", "Go", {MenuItem::item("back", "Back", "CmdOrCtrl+[")})};
  ASSERT_NE(find_menu_item(menu, "back"), nullptr);
  EXPECT_EQ(find_menu_item(menu, "back")->accelerator, "CmdOrCtrl+[");
  EXPECT_TRUE(find_menu_item(menu, "autostart")->checked);
  EXPECT_EQ(find_menu_item(menu, "go")->kind, MenuItem::Kind::Submenu);
  EXPECT_EQ(find_menu_item(menu, "nothing"), nullptr);
  EXPECT_EQ(find_menu_item(menu, ""), nullptr);
}

TEST(LocalPages, UrlUsesTheShellsOwnScheme) {
  EXPECT_EQ(local_page_url("/agent.html"), "corvinex://localhost/agent.html");
}

}  // namespace
}  // namespace corvinex::shell
