// Start-up on the headless shell: the state objects in their order, the setup step and its failures, run
// events, deep links, the attention hook, the application menu and its actions, and the login-item command.
#include "app/lib.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include "app/autostart.hpp"
#include "commands/dispatch.hpp"
#include "connect/cards.hpp"
#include "host/host.hpp"
#include "host/timer.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/as_user.hpp"
#include "support/fake_service.hpp"
#include "support/host_app.hpp"
#include "support/scoped_env.hpp"
#include "terminal/terminal_pump.hpp"

namespace corvinex::testing {
namespace {

using shell::MenuItem;
using shell::WindowEvent;

// The program assembled on the headless shell against the stand-in service, in a temporary home.
struct Program {
  // Members are built from top to bottom and destroyed in reverse, so the temporary home outlasts
  // everything that may still write to it.
  TempHome home;
  FakeService service;
  shell::headless::HeadlessApp app;
  // Owned here and lent to the app through a shared pointer that deletes nothing. The destructor
  // can so end the runtime at a chosen moment, whoever still holds that pointer.
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
  // Read from the service, so it has to stay below it.
  nav::Origin origin = service.origin_url();
  std::vector<std::string> names;
  std::future<Result<std::int32_t>> loop;

  Program() {
    // Set before assembling, so that whatever is registered or set up later finds the temporary
    // folder; the timer store keeps its file there.
    app.set_data_dir(home / "data");
    names = lib::assemble(app, origin, std::shared_ptr<runtime::Runtime>(runtime.get(), [](runtime::Runtime*) {}));
  }
  // The order matters: connection work is given time to finish while the loop still runs, then the
  // loop ends, then the runtime goes, all while the app and the service still exist.
  ~Program() {
    if (auto* connections = app.try_state<connect::Connections>()) connections->wait_idle(std::chrono::seconds(60));
    // Not valid when start was not called, or when its result was already taken by get, after a
    // failed setup or in the quit test.
    if (loop.valid()) {
      // The loop may have ended already (setup failed, or the test quit).
      app.exit(0);
      loop.wait();
    }
    runtime.reset();
  }

  // Runs the event loop on a thread of its own; setup runs first. Gives setup's failure, if any.
  Result<void> start() {
    // The explicit launch policy makes sure of a separate thread; a deferred call would not run
    // until someone waited for it, and start would hang below.
    loop = std::async(std::launch::async, [this] { return app.run(lib::handle_run_event); });
    // Also returns when setup has failed, so it alone does not mean that the loop is running.
    app.wait_until_running();
    // A loop that ended in setup takes no more work.
    if (!app.post_to_main([] {})) {
      // Taking the result empties the future, so the destructor does not ask an ended loop to
      // exit.
      auto ended = loop.get();
      // Even an end without an error counts as a failed start, because a test needs a running
      // loop.
      return ended ? fail("The loop ended") : fail(ended.error());
    }
    return ok();
  }
  // Null when setup stopped before the window was built.
  std::shared_ptr<shell::headless::HeadlessWindow> main() const { return app.window("main"); }
  // Gives the full address, the form in which a window records its loads.
  std::string at(const std::string& path) const { return url::Url::parse(path, &origin)->href(); }
  // Menu actions run on the main thread, as a click would. The tests read the outcome right after
  // this call.
  void menu(const std::string& id) {
    app.on_main([&] { lib::on_menu(app, id); });
  }
};

// At the desktop's usual soft limit, the program takes all the open files its hard limit allows.
TEST(Startup, TheSoftLimitOfOpenFilesIsRaisedToTheHardOne) {
  // Runs in a child process because the limit belongs to the whole process and would otherwise
  // stay changed for the tests that follow.
  const std::string seen = run_in_child([] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 64)
      return std::string("no limit to lower");
    const rlim_t hard = limit.rlim_max;
    // Below the hard limit in either case, so there is something to raise: a hard limit of 4096
    // gives 1024, one of 1000 gives 500.
    limit.rlim_cur = std::min<rlim_t>(1024, hard / 2);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    lib::raise_open_file_limit();
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The hard limit is compared as well: the soft one must rise to it, not meet it lower down.
    return limit.rlim_cur == hard && limit.rlim_max == hard ? std::string("raised")
                                                            : "soft " + std::to_string(limit.rlim_cur);
  });
  EXPECT_EQ(seen, "raised");
}

TEST(Startup, RegistersTheStateObjectsInTheirOrderAndSetsUpTheMainWindow) {
  Program program;
  // The order is part of the expectation, not just the set of names.
  EXPECT_EQ(program.names,
            (std::vector<std::string>{"Sessions", "Terminals", "Approvals", "Connections", "Initiatives", "Origin",
                                      "NativeFullscreen", "host::Host", "host::SuiteOpener", "auth::Pending", "auth::Connecting",
                                      "inbox::Poke", "notify::Notices", "terminal::Attention",
                                      "updater::Updates"}));
  EXPECT_EQ(program.app.state<nav::Origin>(), program.origin);
  // Labels are compared whole: "mainx" begins with "main" and is still not kept.
  for (const auto& [label, kept] : std::vector<std::pair<std::string, bool>>{
           {"main", true}, {"timer", true}, {"suite-1", false}, {"preview-2", false}, {"agent", false}, {"mainx", false}})
    EXPECT_EQ(program.app.keeps_geometry(label), kept) << label;
  ASSERT_TRUE(program.start().ok());

  // Setup opened "main" on "/home" of the service, installed the menu and registered the timer store.
  auto main = program.main();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->loads(), std::vector<std::string>{program.at("/home")});
  ASSERT_TRUE(program.app.menu());
  EXPECT_TRUE(shell::find_menu_item(*program.app.menu(), "go"));
  ASSERT_TRUE(program.app.try_state<timer::Store>());
  EXPECT_EQ(program.app.state<timer::Store>().path(), program.home / "data" / "timer-popout.json");
  // The first poll runs beside the event loop, so it is waited for.
  EXPECT_TRUE(comes_true([&] { return program.service.count("GET", "/api/suite/inbox") > 0; }));

  // The records of setup admit their commands from "main" on an app URL, and only from there.
  EXPECT_EQ(program.app.call_command("main", program.at("/home"), "desktop_autostart", json::Json::object()).value(),
            json::Ordered(false));
  EXPECT_TRUE(program.app.call_command("main", program.at("/home"), "terminal_list", json::Json::object()).ok());
  // An app address is not enough: the same command from the "timer" window is refused.
  EXPECT_FALSE(program.app.call_command("timer", program.at("/task"), "desktop_autostart", json::Json::object()).ok());
  EXPECT_EQ(program.app.call_command("main", program.at("/home"), "desktop_open_window", {{"path", "/inbox"}}).value(),
            json::Ordered("suite-1"));
  EXPECT_TRUE(program.app.window("suite-1"));
}

// Each case makes one step of the shell fail. Whether "main" exists afterwards shows how far setup
// came: the menu is set before the window is built, and the page is loaded after that.
TEST(Startup, SetupStopsWithTheFailingStepsText) {
  struct Case {
    std::string failing;
    std::string error;
    bool main_built;
  };
  for (const Case& c : std::vector<Case>{{"set_menu", "set_menu failed", false},
                                         {"build_window", "build_window failed", false},
                                         {"window:load", "load failed", true}}) {
    SCOPED_TRACE(c.failing);
    Program program;
    program.app.set_failing(c.failing);
    // A failed setup comes back as the error of the run loop, which start passes on.
    auto started = program.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
    // With a failed load the window was already built and stays.
    EXPECT_EQ(program.main() != nullptr, c.main_built);
    // Nothing after the failing step ran: no inbox poll, no deep links.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(program.service.count("GET", "/api/suite/inbox"), 0u);
  }
}

TEST(Startup, StartDeepLinksAreRoutedOnceMainHasLoadedItsFirstPage) {
  Program program;
  // Given before the start, so they are already waiting when setup runs.
  program.app.set_start_deep_links({"pintel://task/1", "pintel://chat/2"});
  ASSERT_TRUE(program.start().ok());
  auto main = program.main();
  ASSERT_TRUE(main);
  // A link may be routed by a script in the open page or by a new load, so both records are
  // searched.
  auto routed = [&](const std::string& path) {
    auto seen = [&](const std::vector<std::string>& texts) {
      for (const auto& text : texts)
        if (text.find(path) != std::string::npos) return true;
      return false;
    };
    return seen(main->loads()) || seen(main->scripts());
  };
  // The first load is "/home"; while it loads, and while the service cannot be reached, the link waits: a
  // route sent now would run in a page about to be replaced.
  EXPECT_EQ(main->loads(), std::vector<std::string>{program.at("/home")});
  main->fire_page_load(shell::PageLoad::Started, program.at("/home"));
  // The load began but did not succeed, which must not release the waiting link.
  ASSERT_TRUE(main->fail_load(program.at("/home")));
  // Time for a wrong early route to show itself before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(routed("/chat/2"));
  // Once a page of the service has loaded, the last navigation link routes it (in place or by a load).
  ASSERT_EQ(main->navigate(program.at("/home")), shell::Navigation::Allow);
  EXPECT_TRUE(comes_true([&] { return routed("/chat/2"); }));
  // Of the two links just the last one is used; the first is dropped, not put off.
  EXPECT_FALSE(routed("/task/1"));
  // Later links route at once.
  program.app.on_main([&] { lib::open_deep_links(program.app, {"pintel://people/3"}); });
  // Checked without waiting, since the first page has loaded and nothing is left to wait for.
  EXPECT_TRUE(routed("/people/3"));
}

// Where one delivery of links leads: nothing, or a window routed to a path.
TEST(Startup, ADeliveryOpensOnlyItsWinningLink) {
  // One delivery opens at most one place. The last navigation link wins, a connect link takes over
  // from navigation links, and a sign-in link stops the rest even when it has no code.
  struct Case {
    std::string name;
    std::vector<std::string> links;
    std::optional<std::string> focused;  // a focused suite window besides "main"
    std::optional<std::string> routed;   // the window that shows the path afterwards
    // Where routed is empty, this is the path that must not show up in a window.
    std::string path;
    bool untouched = false;  // "main" is not even raised
  };
  const std::vector<Case> cases{
      {"last navigation link", {"pintel://task/1", "pintel://chat/2"}, std::nullopt, "main", "/chat/2"},
      {"focused suite window", {"pintel://task/42?x=1#f"}, "suite-3", "suite-3", "/task/42?x=1#f"},
      {"sign-in without a code stops all", {"pintel://auth?x=1", "pintel://task/1"}, std::nullopt, std::nullopt, "/task/1", true},
      {"connect return wins over navigation", {"pintel://task/1", "pintel://connect?code=abc"}, std::nullopt,
       std::nullopt, "/task/1"},
      {"nothing usable", {"not a url", "https://elsewhere.test/x"}, std::nullopt, std::nullopt, "/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program for each case, so that scripts and loads of an earlier delivery cannot count
    // for this one.
    Program program;
    ASSERT_TRUE(program.start().ok());
    auto main = program.main();
    // Takes the focus off "main", so that the suite window of a case is the focused one.
    main->set_focused(false);
    // Links are held back until a first page has loaded, so without this step no case would route
    // anything.
    ASSERT_EQ(main->navigate(program.at("/home")), shell::Navigation::Allow);  // its first page
    std::shared_ptr<shell::headless::HeadlessWindow> other;
    if (c.focused) {
      other = program.app.add_window(*c.focused, program.at("/inbox"));
      other->set_focused(true);
    }
    // Taken after the preparations, so that the difference is due to the delivery alone.
    auto before_main = main->calls().size();
    program.app.on_main([&] { lib::open_deep_links(program.app, c.links); });
    for (const auto& window : {main, other}) {
      // No second window in the cases without a focused suite window.
      if (!window) continue;
      bool expected = c.routed && *c.routed == window->label();
      std::string target = program.at(c.path);
      bool routed = false;
      // The path is searched with its JSON quotes, so "/task/1" does not match inside "/task/12".
      for (const auto& s : window->scripts()) routed |= s.find(json::dump(json::Json(c.path))) != std::string::npos;
      // A load is compared as a full address, including the query and the fragment.
      for (const auto& l : window->loads()) routed |= l == target;
      EXPECT_EQ(routed, expected) << window->label();
    }
    if (c.untouched) {
      EXPECT_EQ(main->calls().size(), before_main);  // not even raised
    }
  }
}

TEST(Startup, RunEventsAndTheAttentionHook) {
  Program program;
  ASSERT_TRUE(program.start().ok());
  auto main = program.main();
  (void)main->hide();
  program.app.reopen();
  EXPECT_TRUE(main->is_visible().value());
  auto calls = main->calls();
  ASSERT_GE(calls.size(), 3u);
  // Just the last three calls matter; the ones before come from setup and from hiding the window.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));

  // A terminal that waits on the user: a notification leading back to the window's page.
  main->set_url(program.at("/chat"));
  program.app.state<terminal::Attention>().callback(program.app, "main", "Claude needs you", "Allow?");
  program.app.state<terminal::Attention>().callback(program.app, "nowhere", "Lost", "");
  // Lets posted work finish before the notifications are read.
  program.app.flush();
  auto shown = program.app.notifications();
  // One for two callbacks: a window that does not exist gives no notification.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Claude needs you");
  EXPECT_EQ(shown[0].body, "Allow?");

  // Closing "main" hides it; a focus gain reads the login item into the mark.
  WindowEvent close;
  close.kind = WindowEvent::Kind::CloseRequested;
  // Closing "main" hides it and keeps it alive, so the program can show the same window again.
  program.app.fire_window_event("main", close);
  EXPECT_FALSE(main->destroyed());
  EXPECT_FALSE(main->is_visible().value());
  // Changes the login item behind the menu's back; the mark follows at the next focus gain.
  ASSERT_TRUE(program.app.set_login_item(true).ok());
  WindowEvent focus;
  focus.kind = WindowEvent::Kind::Focused;
  focus.focused = true;
  program.app.fire_window_event("main", focus);
  EXPECT_TRUE(program.app.menu_item_checked("autostart").value());

  // Quit asks for an exit with code 0, which ends the loop.
  program.menu("quit");
  // Waits with a limit, so a loop that does not end fails the test here instead of blocking it in
  // get.
  ASSERT_EQ(program.loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(program.loop.get().value(), 0);
}

// ---- The menu

std::vector<std::string> ids(const std::vector<MenuItem>& items) {
  // Writes a menu as short texts: "-" for a separator, "=" and the name for an item of the shell,
  // and the bare id for the rest.
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.kind == MenuItem::Kind::Separator  ? "-"
                  : item.kind == MenuItem::Kind::Predefined ? "=" + item.predefined
                                                            : item.id);
  return out;
}

// The new entries go in after the first item of the application menu, and after that the last item
// is looked at. In the usual case "=about", "-", "=quit" becomes "=about", "updates", "-",
// "autostart", "-", "quit": the shell's own quit item gives way to the program's.
TEST(Menu, BuildsOnTheDefaultMenusEdges) {
  const auto app_menu = [](std::vector<MenuItem> items) { return MenuItem::submenu("", "Corvinex", std::move(items)); };
  const auto file = MenuItem::submenu("", "File", {MenuItem::predefined_item("close_window")});
  const auto edit = MenuItem::submenu("", "Edit", {MenuItem::predefined_item("copy")});
  struct Case {
    std::string name;
    std::vector<MenuItem> menu;
    // A missing File submenu is added with the id "file", after the first submenu if the menu
    // begins with one and at the front of an empty menu.
    std::vector<std::string> top;        // top-level ids after building ("" for the shell's own submenus)
    std::vector<std::string> first;      // the first submenu's items, when it is one
    std::vector<std::string> file_items;  // the File submenu's items
  };
  // The cases vary one edge at a time: what comes first, whether File exists, what comes last, and
  // menus with nothing in them.
  const std::vector<Case> cases{
      {"usual",
       {app_menu({MenuItem::predefined_item("about"), MenuItem::separator(), MenuItem::predefined_item("quit")}), file,
        edit},
       {"", "", "", "go"},
       {"=about", "updates", "-", "autostart", "-", "quit"},
       {"new_window", "=close_window"}},
      {"first not a submenu",
       {MenuItem::item("x", "X"), file},
       {"x", "", "go"},
       {},
       {"new_window", "=close_window"}},
      {"no File submenu",
       {app_menu({MenuItem::predefined_item("quit")}), edit},
       {"", "file", "", "go"},
       {"=quit"},  // replaced below
       {"new_window"}},
      {"last item not predefined",
       {app_menu({MenuItem::predefined_item("about"), MenuItem::item("mine", "Mine")}), file},
       {"", "", "go"},
       {"=about", "updates", "-", "autostart", "mine"},
       {"new_window", "=close_window"}},
      {"empty menu", {}, {"file", "go"}, {}, {"new_window"}},
      {"empty application submenu",
       {app_menu({}), file},
       {"", "", "go"},
       {"updates", "-", "autostart"},
       {"new_window", "=close_window"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::headless::HeadlessApp app;
    app.set_default_menu({c.menu});
    auto menu = lib::build_menu(app);
    ASSERT_TRUE(menu.ok());
    std::vector<std::string> top;
    for (const auto& item : menu->items) top.push_back(item.id);
    EXPECT_EQ(top, c.top);
    // With quit as the single item the insertion puts "autostart" last, so the shell's quit item
    // stays. The list in the table is not used for this case.
    if (c.name == "no File submenu") {
      EXPECT_EQ(ids(menu->items[0].items), (std::vector<std::string>{"=quit", "updates", "-", "autostart"}))
          << "the quit item is last only before the insertion";
    } else if (!c.first.empty()) {
      EXPECT_EQ(ids(menu->items[0].items), c.first);
    }
    // Found by its title, because the shell's own File submenu has an empty id.
    auto files = std::find_if(menu->items.begin(), menu->items.end(), [](const MenuItem& m) { return m.title == "File"; });
    ASSERT_NE(files, menu->items.end());
    EXPECT_EQ(ids(files->items), c.file_items);
    const MenuItem& go = menu->items.back();
    EXPECT_EQ(ids(go.items), (std::vector<std::string>{"back", "forward", "reload", "-", "app:0", "app:1", "app:2",
                                                       "app:3", "app:4", "app:5", "app:6", "app:7", "agent"}));
    // Four entries stand before the numbered ones, so position 7 is "app:3". Its shortcut counts
    // from one and therefore uses 4.
    EXPECT_EQ(go.items[7].title, "Chat");
    EXPECT_EQ(go.items[7].accelerator, "CmdOrCtrl+Alt+4");
  }
}

TEST(Menu, OpenAtLoginStartsFromTheLoginItemAndAFailedReadCountsAsOff) {
  for (bool fails : {false, true}) {
    shell::headless::HeadlessApp app;
    // On in both rounds, so an unchecked item in the second can come from nothing but the failed
    // read.
    ASSERT_TRUE(app.set_login_item(true).ok());
    if (fails) app.set_failing("login_item");
    auto menu = lib::build_menu(app);
    ASSERT_TRUE(menu.ok());
    const MenuItem* item = shell::find_menu_item(*menu, "autostart");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, MenuItem::Kind::Check);
    EXPECT_EQ(item->checked, !fails);
  }
}

// One plus sign and leading zeros are accepted, so "app:03" is 3, but a minus, a space or trailing
// text is not. There are eight entries, so 7 is the last index and 8 is refused. The longest
// number is 2 to the power of 64, one more than a 64-bit value holds.
TEST(Menu, GoIdsAreStrictUnsignedNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"app:0", 0}, {"app:+3", 3}, {"app:03", 3}, {"app:7", 7}, {"app:8", std::nullopt},
      {"app:-1", std::nullopt}, {"app:", std::nullopt}, {"app:+", std::nullopt}, {"app:-", std::nullopt},
      {"app:03x", std::nullopt}, {"app:++3", std::nullopt}, {"app: 3", std::nullopt},
      {"app:18446744073709551616", std::nullopt}, {"App:3", std::nullopt}, {"back", std::nullopt}};
  for (const auto& [id, index] : cases) EXPECT_EQ(lib::go_index(id), index) << id;
}

TEST(Menu, ActionsActOnTheFocusedSuiteWindowElseOnMainRaised) {
  Program program;
  ASSERT_TRUE(program.start().ok());
  auto main = program.main();
  main->set_focused(false);
  main->set_url(program.at("/home"));

  // The signed form is used on purpose: it must lead to the same entry as "app:3".
  program.menu("app:+3");  // no suite window focused: main, raised, goes to "/chat"
  auto calls = main->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_focus"), calls.end());
  ASSERT_FALSE(main->scripts().empty());
  EXPECT_NE(main->scripts().back().find("/chat"), std::string::npos);

  program.menu("back");
  EXPECT_EQ(main->scripts().back(), "history.back()");

  auto suite = program.app.add_window("suite-2", program.at("/inbox"));
  main->set_focused(false);  // raising it gave it focus
  suite->set_focused(true);
  program.menu("reload");
  program.menu("forward");
  // Both scripts went to the suite window, in the order of the clicks.
  EXPECT_EQ(suite->scripts(), (std::vector<std::string>{"location.reload()", "history.forward()"}));
  auto main_scripts = main->scripts().size();
  // An index out of range, a malformed one and ids without an action here leave both windows
  // alone.
  for (const char* nothing : {"app:8", "app:03x", "unknown", "about"}) program.menu(nothing);
  EXPECT_EQ(main->scripts().size(), main_scripts);
  EXPECT_EQ(suite->scripts().size(), 2u);

  // A focused embedded view acts for its owner.
  {
    // The lock is held for the insertion alone. The menu action below looks for the owner of the
    // view and must not find the table locked.
    std::lock_guard lock(program.app.state<host::Host>().embeds_mutex);
    // Names "suite-2" as the owner, which is where the action of the embedded view has to go.
    program.app.state<host::Host>().embeds["embed-suite-2-a"] = host::Embed{"suite-2", {}, true, {}};
  }
  suite->set_focused(false);
  program.app.add_window("embed-suite-2-a", "https://example.com/")->set_focused(true);
  program.menu("back");
  // The two scripts from before and the new one.
  EXPECT_EQ(suite->scripts().size(), 3u);
  EXPECT_EQ(suite->scripts().back(), "history.back()");
}

// The first ws parameter counts, so "a-b" wins over "other". A plus sign stands for a space and
// makes the value unusable, as do 65 letters and an empty value. The parameter name is
// case-sensitive, and the page of another site gives no workspace at all.
TEST(Menu, NewWindowKeepsOnlyAPlainWorkspace) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  Program probe;  // only for the origin's text
  const std::vector<Case> cases{
      {"/home?ws=Team_1", "/home?ws=Team_1"},
      {"/task?x=1&ws=a-b&ws=other", "/home?ws=a-b"},
      {"/task?ws=two+words", "/home"},
      {"/task?ws=" + std::string(65, 'a'), "/home"},
      {"/task?ws=", "/home"},
      {"/task?WS=abc", "/home"},
      {"https://elsewhere.test/?ws=abc", "/home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // A new program for each case, so the window opened is "suite-1" each time.
    Program program;
    ASSERT_TRUE(program.start().ok());
    program.main()->set_focused(false);
    auto source = program.app.add_window("suite-5", c.shown.starts_with("/") ? program.at(c.shown) : c.shown);
    source->set_focused(true);
    program.menu("new_window");
    // The window appears after the menu action has returned, and its first load may come later
    // still, hence two waits.
    ASSERT_TRUE(comes_true([&] { return program.app.window("suite-1") != nullptr; }));
    auto window = program.app.window("suite-1");
    ASSERT_TRUE(comes_true([&] { return !window->loads().empty(); }));
    EXPECT_EQ(window->loads().back(), program.at(c.expected));
  }
}

// ---- The login item

TEST(Autostart, ClickingTheCheckItemTogglesTheLoginItemAndTellsMain) {
  Program program;
  ASSERT_TRUE(program.start().ok());
  auto main = program.main();
  main->set_url(program.at("/home"));
  const std::string event = std::string(autostart::kChangedScript);

  // The login item decides: its state is read, reversed and written, and the mark is then set to
  // the outcome.
  program.menu("autostart");
  EXPECT_TRUE(program.app.login_item_enabled().value());
  EXPECT_TRUE(program.app.menu_item_checked("autostart").value());
  EXPECT_EQ(main->scripts().back(), event);

  // The login item still changes; it is just the script that is held back from a foreign page.
  main->set_url("https://elsewhere.test/");  // not an app URL: no event
  auto scripts = main->scripts().size();
  program.menu("autostart");
  EXPECT_FALSE(program.app.login_item_enabled().value());
  EXPECT_FALSE(program.app.menu_item_checked("autostart").value());
  EXPECT_EQ(main->scripts().size(), scripts);

  // The login item cannot be read: the mark the shell toggled goes back, nothing else happens.
  main->set_url(program.at("/home"));
  // The login item is off at this point, so the mark is now ahead of it, as after a real click.
  // When the read fails, the mark has to return to off.
  ASSERT_TRUE(program.app.set_menu_item_checked("autostart", true).ok());  // the shell's toggle
  program.app.set_failing("login_item");
  program.menu("autostart");
  EXPECT_FALSE(program.app.menu_item_checked("autostart").value());
  EXPECT_EQ(main->scripts().size(), scripts);
}

TEST(Autostart, TheCommandAnswersOrChangesTheLoginItemFromMainOnly) {
  Program program;
  ASSERT_TRUE(program.start().ok());
  auto main = program.main();
  const std::string home = program.at("/home");
  main->set_url(home);
  auto call = [&](const std::string& label, const std::string& url, json::Json args) {
    return program.app.call_command(label, url, "desktop_autostart", std::move(args));
  };
  struct Case {
    std::string name;
    std::string label;
    std::string url;
    json::Json args;
    Result<json::Ordered> expected;
  };
  // The cases share one program and build on each other. "null reads" gives true because "set"
  // came before it, and the login item stays on through the malformed and the refused call until
  // "unset".
  const std::vector<Case> cases{
      {"read", "main", home, json::Json::object(), json::Ordered(false)},
      {"set", "main", home, {{"enabled", true}}, json::Ordered(true)},
      {"null reads", "main", home, {{"enabled", nullptr}}, json::Ordered(true)},
      {"malformed", "main", home, {{"enabled", "yes"}}, fail(dispatch::invalid_argument("desktop_autostart", "enabled"))},
      {"suite window", "suite-1", home, {{"enabled", false}}, fail(shell::acl::refusal("desktop_autostart"))},
      {"unset", "main", home, {{"enabled", false}}, json::Ordered(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.label, c.url, c.args);
    // Stops here when one side failed and the other did not, so the branch below reads a value or
    // an error that both have.
    ASSERT_EQ(answer.ok(), c.expected.ok()) << (answer.ok() ? answer.value().dump() : answer.error());
    if (answer.ok()) EXPECT_EQ(*answer, *c.expected);
    else EXPECT_EQ(answer.error(), c.expected.error());
  }
  // Behind the permission records the command checks its caller itself.
  auto direct = [&](const std::string& label, const std::string& url) {
    // Uses the window if it exists, as "main" does, and adds it otherwise; the address is then set
    // in either case.
    auto window = program.app.window(label) ? program.app.window(label) : program.app.add_window(label, url);
    window->set_url(url);
    std::promise<shell::Answer> answer;
    shell::Invoke invoke{"desktop_autostart", {{"enabled", true}}, window, url,
                         shell::Resolver([&](shell::Answer a) { answer.set_value(std::move(a)); })};
    program.app.on_main([&] { program.app.state<dispatch::Dispatcher>().dispatch_command(program.app, invoke); });
    // Waits for the answer. The resolver refers to the local promise, so the function must not
    // return before it was called.
    return answer.get_future().get();
  };
  EXPECT_EQ(direct("suite-1", home).error(), "Main app origin required");
  EXPECT_EQ(direct("main", "https://elsewhere.test/").error(), "Main app origin required");
  // The last case above left the login item off, and both refused calls asked for on, so a change
  // would show.
  EXPECT_FALSE(program.app.login_item_enabled().value());

  main->set_url(home);
  // A failed read and a failed change give the caller the same text.
  program.app.set_failing("login_item");
  EXPECT_EQ(call("main", home, {{"enabled", true}}).error(), "Open at login could not be changed");
  EXPECT_EQ(call("main", home, json::Json::object()).error(), "Open at login could not be changed");
}

}  // namespace
}  // namespace corvinex::testing
