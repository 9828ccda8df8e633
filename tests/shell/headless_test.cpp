/*
 * Drives the headless shell through the calls a program would make and checks the answers, the
 * recorded calls and the order of events. Each test builds its own HeadlessApp, sets its handlers
 * first and then triggers them. Most handlers write to locals captured by reference, which are
 * afterwards compared as whole sequences, so a missing, extra or reordered event fails the test.
 * Windows are reached both through the general Window interface and through app.window(), which
 * also gives the calls and events a headless window has recorded.
 */
#include "shell/headless/headless.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvinex::shell::headless {
namespace {

std::shared_ptr<acl::Authority> allow_all(std::vector<std::string> commands) {
  std::vector<acl::Permission> permissions;
  std::vector<std::pair<std::string, acl::Grant>> grants;
  for (const auto& command : commands) {
    permissions.push_back({"allow-" + command, {command}, {}});
    grants.push_back({command, acl::Grant{{"*"}, {}, true, {"https://app.example/*"}}});
  }
  return std::make_shared<acl::Authority>(std::move(permissions), std::move(grants));
}

// Four outcomes are covered: answered inside the handler, refused for the page, refused for the
// command, and answered later from another thread.
TEST(HeadlessCommands, PermissionCheckThenHandlerThenUnknown) {
  HeadlessApp app;
  app.set_authority(allow_all({"echo", "later"}));
  // Copying the resolver here keeps the call open after the handler returns. Without a surviving
  // copy, the call would end as dropped without an answer.
  std::optional<Resolver> held;
  app.set_command_handler([&](const Invoke& invoke) {
    if (invoke.command == "echo") {
      invoke.resolver.resolve(json::Ordered{{"args", invoke.args}, {"label", invoke.window->label()}});
      return true;
    }
    if (invoke.command == "later") {
      held = invoke.resolver;
      return true;
    }
    // A false return means the handler does not know the command. The "missing" call below gets
    // the ACL's message instead, which shows that the permission check has the first word.
    return false;
  });

  auto answer = app.call_command("main", "https://app.example/home", "echo", {{"a", 1}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The answer is compared as text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(json::dump(*answer), R"({"args":{"a":1},"label":"main"})");

  // Only the page's address differs from the answered call, so the refusal can come from nothing
  // but the grant's page pattern.
  auto refused = app.call_command("main", "https://other.example/", "echo", json::Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command echo not allowed by ACL");

  auto unknown = app.call_command("main", "https://app.example/home", "missing", json::Json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Command missing not allowed by ACL");

  // start_command gives back a pending call instead of an answer, so the test can look at the
  // state between dispatch and answer.
  auto pending = app.start_command("main", "https://app.example/home", "later", json::Json::object());
  EXPECT_FALSE(pending.answered_during_dispatch());
  ASSERT_TRUE(held.has_value());
  // The thread takes its own copy of the resolver and is joined before wait() is called, so the
  // answer is already in and wait() does not depend on timing.
  std::thread([r = *held] { r.resolve(json::Ordered("done")); }).join();
  auto late = pending.wait();
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(json::dump(*late), R"("done")");
}

// A command that passes the ACL but is turned down by the handler has its own error text, distinct
// from a refusal by the ACL.
TEST(HeadlessCommands, AdmittedButUnhandledIsUnknown) {
  HeadlessApp app;
  app.set_authority(allow_all({"ghost"}));
  app.set_command_handler([](const Invoke&) { return false; });
  auto answer = app.call_command("main", "https://app.example/", "ghost", json::Json::object());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Command ghost not found");
}

// The thread that calls run() becomes the application's main thread, here a spawned one, while the
// test's thread plays the outside caller. The events vector is written on the loop's thread and
// read only after the join, so it needs no lock.
TEST(HeadlessLoop, RunsOnTheTestsThreadAndExitsThroughRunEvents) {
  HeadlessApp app;
  std::vector<std::string> events;
  // The first exit request is turned down and the flag cleared, so the second one goes through and
  // the loop can end.
  bool hold_first_exit = true;
  app.set_setup([&](App& a) -> Result<void> {
    WindowSettings settings;
    settings.label = "main";
    TRY(a.build_window(settings));
    return ok();
  });
  std::thread loop;
  std::promise<Result<std::int32_t>> finished;
  loop = std::thread([&] {
    finished.set_value(app.run([&](App&, RunEvent& event) {
      switch (event.kind) {
        case RunEvent::Kind::Ready: events.push_back("ready"); break;
        case RunEvent::Kind::ExitRequested:
          // request_exit() carries no code and is logged as -1, while exit(3) is logged as 3.
          events.push_back("exit-requested " + std::to_string(event.code.value_or(-1)));
          if (hold_first_exit) {
            hold_first_exit = false;
            event.prevent_exit();
          }
          break;
        case RunEvent::Kind::Exit: events.push_back("exit"); break;
        case RunEvent::Kind::Reopen: events.push_back("reopen"); break;
      }
    }));
  });
  // The calls below need a running loop, and the new thread may not have reached it yet.
  app.wait_until_running();
  EXPECT_FALSE(app.is_main_thread());
  bool ran_on_main = false;
  // on_main has to finish the closure before it returns, because the plain bool is read straight
  // afterwards without any synchronisation.
  app.on_main([&] { ran_on_main = app.is_main_thread(); });
  EXPECT_TRUE(ran_on_main);
  app.reopen();
  app.request_exit();
  app.exit(3);
  loop.join();
  // The promise was fulfilled on the joined thread, so get() returns at once.
  auto code = finished.get_future().get();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);
  // Both exits ask first. The request without a code is prevented and leaves the loop running,
  // then exit(3) asks again, is let through and is followed by the single "exit".
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "reopen", "exit-requested -1", "exit-requested 3", "exit"}));
  // Once the loop has ended, posting reports false, so a caller can tell that its work was not
  // taken.
  EXPECT_FALSE(app.post_to_main([] {}));
}

// The setup's error comes back as the result of run() itself. As the loop never gets going, run()
// can be called on the test's own thread without blocking it.
TEST(HeadlessLoop, SetupFailureStopsTheApplication) {
  HeadlessApp app;
  app.set_setup([](App&) -> Result<void> { return fail("no menu"); });
  auto result = app.run(nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no menu");
}

// Two windows take the two paths of a close: "main" prevents it and hides, "suite-1" lets it
// happen and is destroyed.
TEST(HeadlessWindows, CloseRequestsCanBePreventedAndChannelsEndWithThePage) {
  HeadlessApp app;
  std::vector<std::string> seen;
  app.set_window_event_handler([&](const std::shared_ptr<Window>& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::CloseRequested) {
      seen.push_back("close " + window->label());
      if (window->label() == "main") {
        // This runs while close() is still in progress, which is why the window's recorded calls
        // read "close" and then "hide".
        event.prevent_close();
        (void)window->hide();
      }
    }
    if (event.kind == WindowEvent::Kind::Destroyed) seen.push_back("destroyed " + window->label());
  });
  WindowSettings main;
  main.label = "main";
  main.url = "https://app.example/home";
  auto built = app.build_window(main);
  ASSERT_TRUE(built.ok());
  // A label names one window at a time, so building a second "main" fails.
  EXPECT_FALSE(app.build_window(main).ok());
  WindowSettings other;
  other.label = "suite-1";
  ASSERT_TRUE(app.build_window(other).ok());

  // close() succeeds even though the handler prevents the closing: its result tells that the
  // request was made, not that the window is gone.
  ASSERT_TRUE((*built)->close().ok());
  EXPECT_TRUE(app.get_window("main"));
  EXPECT_EQ(app.window("main")->calls(), (std::vector<std::string>{"close", "hide"}));
  // The leading star unwraps the Result of is_visible(), so the check is on the visibility and not
  // on whether the call succeeded.
  EXPECT_FALSE(*(*built)->is_visible());

  // A channel belongs to the page that was loaded when it was made. Loading another page ends it,
  // so the second send returns false and only the first message is recorded.
  Channel channel = (*built)->webview().channel(4);
  EXPECT_TRUE(channel.send(R"({"t":"o"})"));
  ASSERT_TRUE((*built)->webview().load("https://app.example/inbox").ok());
  EXPECT_FALSE(channel.send(R"({"t":"o"})"));
  EXPECT_EQ(app.window("main")->channel_messages(4), (std::vector<std::string>{R"({"t":"o"})"}));

  // The shared pointer keeps the window object alive after the application has let go of it, so
  // the test can check that a later show() fails.
  auto suite = app.get_window("suite-1");
  Channel suite_channel = suite->webview().channel(1);
  ASSERT_TRUE(suite->close().ok());
  EXPECT_FALSE(app.get_window("suite-1"));
  EXPECT_FALSE(suite_channel.send("1"));
  EXPECT_FALSE(suite->show().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"close main", "close suite-1", "destroyed suite-1"}));
  using K = WindowEvent::Kind;
  EXPECT_EQ(app.window("main")->events(), std::vector<K>{K::CloseRequested});
  EXPECT_EQ(std::static_pointer_cast<HeadlessWindow>(suite)->events(),
            (std::vector<K>{K::CloseRequested, K::Destroyed}));
}

// Four cookies differ in path, host and the secure flag, so each address below leaves out a
// different set.
TEST(HeadlessWindows, CookieJarAnswersByHostPathAndScheme) {
  HeadlessApp app;
  auto window = app.add_window("main");
  auto& view = window->webview();
  ASSERT_TRUE(view.set_cookie({"a", "1", "app.example", "/", std::nullopt, false, true, "Lax"}).ok());
  ASSERT_TRUE(view.set_cookie({"b", "2", "app.example", "/api/suite", std::nullopt, false, true, "Lax"}).ok());
  ASSERT_TRUE(view.set_cookie({"s", "3", "app.example", "/", std::nullopt, true, true, "Lax"}).ok());
  ASSERT_TRUE(view.set_cookie({"o", "4", "other.example", "/", std::nullopt, false, false, ""}).ok());
  // The names are joined in the order the jar returns them, so "as" means cookie a, then s. The
  // result is unwrapped unchecked, so this helper fits only before set_failing("cookies").
  auto names = [&](const std::string& url) {
    std::string out;
    auto cookies = view.cookies_for_url(url);
    for (const auto& c : *cookies) out += c.name;
    return out;
  };
  EXPECT_EQ(names("https://app.example/home"), "as");
  EXPECT_EQ(names("https://app.example/api/suite/inbox"), "abs");
  // Plain http leaves out s, the cookie marked secure, and a path equal to the cookie's own path
  // matches.
  EXPECT_EQ(names("http://app.example/api/suite"), "ab");
  // A cookie path matches only up to a segment boundary: /api/suite covers /api/suite/inbox but
  // not /api/suitex.
  EXPECT_EQ(names("https://app.example/api/suitex"), "as");
  // Name, host and path are enough to find the cookie to delete. The value, flags and same-site
  // text given here differ from those it was set with.
  ASSERT_TRUE(view.delete_cookie({"a", "", "app.example", "/", std::nullopt, false, false, ""}).ok());
  EXPECT_EQ(names("https://app.example/home"), "s");
  window->set_failing("cookies");
  EXPECT_FALSE(view.cookies_for_url("https://app.example/").ok());
}

// The hooks and the test write to one list, so the order between navigation, page load and
// download reports can be checked.
TEST(HeadlessWindows, HooksDecideNavigationsAndPageLoadsEndChannels) {
  HeadlessApp app;
  std::vector<std::string> seen;
  WindowSettings settings;
  settings.label = "main";
  settings.on_navigation = [&](const std::string& url) {
    seen.push_back("nav " + url);
    return url.starts_with("pintel-chrome:") ? Navigation::Cancel : Navigation::Allow;
  };
  settings.on_page_load = [&](PageLoad event, const std::string& url) {
    seen.push_back((event == PageLoad::Started ? "started " : "finished ") + url);
  };
  settings.on_download = [&](DownloadEvent& event) {
    // Finished returns early, so only a requested download has its destination rewritten.
    if (event.kind == DownloadEvent::Kind::Finished) {
      seen.push_back(std::string("download finished ") + (event.target ? "with" : "without") + " its target");
      return true;
    }
    event.destination = "/downloads/x.pdf";
    return true;
  };
  auto built = app.build_window(settings);
  ASSERT_TRUE(built.ok());
  auto window = app.window("main");
  Channel channel = (*built)->webview().channel(2);

  // A cancelled navigation stops after the hook: no page load is reported and the channel stays
  // open.
  EXPECT_EQ(window->navigate("pintel-chrome://inbox/"), Navigation::Cancel);
  EXPECT_TRUE(channel.send("kept"));
  // A load that starts and then ends as a download leaves the page, and its channels, in place.
  window->fire_page_load(PageLoad::Started, "https://app.example/report.pdf");
  EXPECT_TRUE(channel.send("kept after a download"));
  // An allowed navigation runs through to "finished" before navigate() returns, and it replaces
  // the page, which ends channel 2.
  EXPECT_EQ(window->navigate("https://app.example/home"), Navigation::Allow);
  EXPECT_FALSE(channel.send("lost"));
  EXPECT_EQ(*(*built)->webview().url(), "https://app.example/home");
  EXPECT_EQ(seen, (std::vector<std::string>{"nav pintel-chrome://inbox/", "started https://app.example/report.pdf",
                                            "nav https://app.example/home",
                                            "started https://app.example/home",
                                            "finished https://app.example/home"}));
  // The event is passed by reference, so the hook's change from /tmp/f to /downloads/x.pdf is
  // visible in this variable afterwards.
  DownloadEvent download{DownloadEvent::Kind::Requested, "https://app.example/f", "/tmp/f", false};
  EXPECT_TRUE(window->fire_download(download));
  EXPECT_EQ(download.destination, "/downloads/x.pdf");
  // A finished download tells its target how it ended before the hook hears of it.
  struct Target : DownloadTarget {
    // The target writes to the same list as the hook, which is what makes their order comparable.
    std::vector<std::string>& seen;
    explicit Target(std::vector<std::string>& seen) : seen(seen) {}
    bool may_continue() override { return true; }
    void ended(bool success) override { seen.push_back(success ? "target: saved" : "target: not saved"); }
  };
  seen.clear();
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  finished.success = true;
  finished.target = std::make_shared<Target>(seen);
  window->fire_download(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"target: saved", "download finished with its target"}));

  window->set_url(std::nullopt);
  EXPECT_FALSE((*built)->webview().url().ok());
  // Failures are set by the name of the call, so is_visible() goes on working.
  window->set_failing("is_maximized");
  EXPECT_FALSE((*built)->is_maximized().ok());
  EXPECT_TRUE((*built)->is_visible().ok());
}

TEST(HeadlessApp, RecordsWhatTheProgramAskedFor) {
  HeadlessApp app;
  ASSERT_TRUE(app.show_notification({3, "Title", std::nullopt, "open"}).ok());
  ASSERT_TRUE(app.remove_notifications({3}).ok());
  ASSERT_TRUE(app.set_badge_count(4).ok());
  ASSERT_TRUE(app.open_url("https://example.com/").ok());
  app.set_failing("open_url");
  EXPECT_FALSE(app.open_url("https://example.com/2").ok());
  // These lists are a record of requests, not the present state: the notification stays listed
  // after its removal, and the failed open_url leaves no entry.
  EXPECT_EQ(app.notifications(), (std::vector<Notification>{{3, "Title", std::nullopt, "open"}}));
  EXPECT_EQ(app.removed_notifications(), std::vector<std::int32_t>{3});
  EXPECT_EQ(app.badge(), 4);
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/"});

  std::vector<std::string> clicked;
  app.set_notification_action_handler([&](const std::string& action, std::int32_t id) {
    clicked.push_back(action + " " + std::to_string(id));
  });
  app.fire_notification_action("tap", 3);
  EXPECT_EQ(clicked, std::vector<std::string>{"tap 3"});

  Menu menu = app.default_menu();
  // The item goes into the first top-level menu and starts unchecked. Firing it toggles the mark
  // before the handler runs, so the handler reads "on".
  menu.items.front().items.push_back(MenuItem::check("autostart", "Open at Login", false));
  ASSERT_TRUE(app.set_menu(menu).ok());
  std::vector<std::string> ids;
  app.set_menu_event_handler([&](App& a, const std::string& id) {
    ids.push_back(id + (*a.menu_item_checked(id) ? " on" : " off"));
  });
  app.fire_menu_event("autostart");
  EXPECT_EQ(ids, std::vector<std::string>{"autostart on"});
  // Asking whether "quit" is checked fails instead of answering false.
  EXPECT_FALSE(app.menu_item_checked("quit").ok());

  struct Registry {
    int value = 7;
  };
  // State is kept by type. Before manage() there is none and try_state gives null. The second
  // manage() returns false and leaves the first object in place, so the value stays 7 and not 9.
  EXPECT_EQ(app.try_state<Registry>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Registry>()));
  EXPECT_FALSE(app.manage(std::make_shared<Registry>(Registry{9})));
  EXPECT_EQ(app.state<Registry>().value, 7);
}

}  // namespace
}  // namespace corvinex::shell::headless
