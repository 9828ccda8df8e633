// Page notifications carried out in a headless application: who may notify, the limit, closes and where a
// click leads.
#include "host/notify.hpp"

#include <gtest/gtest.h>

#include "support/host_app.hpp"

namespace corvinex::notify {
namespace {

// Feeds page requests to from_page and reads back what the headless application posted, removed or
// brought to the front. A request names the window it comes from; from_page checks that window,
// the focus of "main" and the rate before it shows anything. A posted notification keeps a target,
// the window and address that a later click is routed to. The constructor runs init before the
// tests fire any action, as the clicks are handled by what init sets up.
struct NotifyTest : ::testing::Test, testing::HostApp {
  std::shared_ptr<shell::headless::HeadlessWindow> suite;

  NotifyTest() {
    init(app);
    suite = app.add_window("suite-1", origin.href() + "chat");
  }
  Request show_request(const std::string& title, std::optional<std::string> tag = std::nullopt,
                       std::optional<std::string> id = std::nullopt) {
    return Show{title, "", *url::Url::parse(origin.href() + "inbox"), std::move(tag), std::move(id)};
  }
};

TEST_F(NotifyTest, FocusedMainDropsWithoutCountingAndOtherSitesAreIgnored) {
  main->set_focused(true);
  main->set_visible(true);
  for (int i = 0; i < 10; ++i) from_page(app, origin, "suite-1", show_request("hidden"));
  EXPECT_TRUE(app.notifications().empty());
  main->set_focused(false);
  // Six posts against a limit of five: the sixth is dropped. Had the ten hidden ones counted, none
  // of these would show.
  for (int i = 0; i < 6; ++i) from_page(app, origin, "suite-1", show_request("n" + std::to_string(i)));
  EXPECT_EQ(app.notifications().size(), 5u);  // the drops while focused did not use up the limit

  suite->set_url("https://elsewhere.example/");
  // A second application with an unused limit: in the first one the rate is spent, and an empty
  // list would prove nothing about the sites.
  HostApp fresh;
  init(fresh.app);
  auto other = fresh.app.add_window("suite-2", "https://elsewhere.example/");
  from_page(fresh.app, fresh.origin, "suite-2", Show{"t", "", fresh.origin, std::nullopt, std::nullopt});
  // A label that belongs to no window is ignored as well.
  from_page(fresh.app, fresh.origin, "missing", Show{"t", "", fresh.origin, std::nullopt, std::nullopt});
  EXPECT_TRUE(fresh.app.notifications().empty());
}

TEST_F(NotifyTest, ACloseWithdrawsOnlyItsOwnNotification) {
  auto second = app.add_window("suite-2", origin.href());
  from_page(app, origin, "suite-1", show_request("one", std::nullopt, "same-1"));
  from_page(app, origin, "suite-2", show_request("two", std::nullopt, "same-1"));
  ASSERT_EQ(app.notifications().size(), 2u);
  // Both windows used the id "same-1"; the close from suite-2 removes the second notification and
  // leaves the first.
  from_page(app, origin, "suite-2", Close{"same-1"});
  EXPECT_EQ(app.removed_notifications(), std::vector<std::int32_t>{app.notifications()[1].id});
  from_page(app, origin, "suite-2", Close{"same-1"});
  EXPECT_EQ(app.removed_notifications().size(), 1u);
  // A close still works while "main" is focused.
  main->set_focused(true);
  from_page(app, origin, "suite-1", Close{"same-1"});
  EXPECT_EQ(app.removed_notifications().size(), 2u);
}

TEST_F(NotifyTest, ClicksRouteToTheirWindowAndPage) {
  from_page(app, origin, "suite-1", show_request("page", std::nullopt, "abc-1"));
  const auto page_id = app.notifications().back().id;
  EXPECT_EQ(app.notifications().back().action_type_id, "open");
  app.fire_notification_action("open", page_id);
  ASSERT_EQ(suite->scripts().size(), 1u);
  // The page's own click handler is called if it has defined one. Otherwise the fallback stays put
  // when the page already shows the address, then tries the page's in-app navigation, and last
  // loads the address.
  EXPECT_EQ(suite->scripts()[0],
            "(window.__corvinexNotificationClick||((_,u)=>{if(location.href===u)return;try{const x=new URL(u);"
            "if(window.__corvinexNavigate&&window.__corvinexNavigate(x.pathname+x.search+x.hash))return}"
            "catch(e){}location.assign(u)}))(\"abc-1\",\"" + origin.href() + "inbox\")");
  auto calls = suite->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  app.fire_notification_action("open", page_id);  // a target is used once: now only "main" comes forward
  EXPECT_EQ(suite->scripts().size(), 1u);

  // The window is gone: the click goes to "main", which shows another site, so it navigates.
  show(app, "suite-9", *url::Url::parse(origin.href() + "task/1"), std::nullopt, "own", std::nullopt);
  // The click finds no suite-9, and "main" is off the service, so a script for the suite's page
  // would not help there.
  main->set_url("https://elsewhere.example/");
  app.fire_notification_action("tap", app.notifications().back().id);
  ASSERT_FALSE(main->loads().empty());
  EXPECT_EQ(main->loads().back(), origin.href() + "task/1");
  app.fire_notification_action("dismissed", app.notifications().back().id);  // not an action of ours
}

TEST_F(NotifyTest, TheFiftyFirstPostPushesOutTheFirstTarget) {
  show(app, "suite-1", origin, "first", "t", std::nullopt);
  const auto first = app.notifications().back().id;
  // These go through show directly, as from_page would stop after five. With the first that makes
  // 51 targets, one more than are kept.
  for (int i = 0; i < 50; ++i) show(app, "suite-1", origin, std::nullopt, "t", std::nullopt);
  app.fire_notification_action("open", first);
  EXPECT_TRUE(suite->scripts().empty());
  // A click without a target still brings "main" forward, but runs no script in the window that
  // posted it.
  auto calls = main->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_focus"), calls.end());
}

}  // namespace
}  // namespace corvinex::notify
