// The timer pop-out through the real dispatcher on the headless shell: opening, refocusing, keeping above,
// its hooks, closing and reopening, with the preferences file in a temporary folder.
#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatch.hpp"
#include "host/timer.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::timer {
namespace {

// Most tests act as a window would: a call carries a window label and page URL, passes the
// permission records, and reaches the timer commands through the dispatcher, which runs its tasks
// on the runtime. The commands change the headless window and the shared store. The tests then
// check both ends, reading the loads and calls the window recorded and the file the store wrote.
// Restoring, closing and the navigation hooks are driven directly.
const std::string kService = "https://" + std::string(nav::kServiceHost);
const std::string kPage = kService + "/task/timer-popout";

// Member order matters here. The path is built from the temporary folder, the store from the path
// and the dispatcher from the origin, so each must be declared after what it uses. The lambdas
// keep a pointer to this object, so it must stay where it was built.
struct TimerApp {
  explicit TimerApp(std::filesystem::path file = {}) {
    // The members already point at the object's own folder by now. A caller's file replaces both
    // path and store, and this must happen before the store is handed to the app below, or
    // commands would write to the wrong file.
    if (!file.empty()) {
      path = std::move(file);
      store = Store::load(path);
    }
    app.manage(rt);
    app.manage(store);
    app.set_authority(dispatch::authority());
    for (const auto& record : capabilities(origin)) EXPECT_TRUE(app.add_capability(record).ok());
    app.set_command_handler([this](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app, invoke); });
    EXPECT_TRUE(register_commands(dispatcher).ok());
  }

  // Success and failure are folded into one string. A command that succeeds without a value gives
  // "null", and a failure starts with "error: ".
  std::string call(const std::string& label, const std::string& page, const std::string& command, json::Json args) {
    shell::Answer answer = app.call_command(label, page, command, std::move(args), std::chrono::seconds(30));
    return answer ? json::dump(answer.value()) : "error: " + answer.error();
  }
  std::string file() {
    // The store may still be writing when a command has answered, so the file is read only once it
    // is idle.
    store->wait_idle();
    return testing::read_text(path);
  }

  testing::TempDir home;
  std::filesystem::path path = home / "config/timer-popout.json";
  nav::Origin origin = nav::builtin_origin();
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  std::shared_ptr<Store> store = Store::load(path);
  shell::headless::HeadlessApp app;
  dispatch::Dispatcher dispatcher{origin, [this](asio::awaitable<void> task) { rt->spawn(std::move(task)); }};
};

TEST(TimerWindow, OpenRefocusAndKeepAbove) {
  TimerApp t;
  const std::string home = kService + "/home";
  // Only "main" on the suite may ask; the permission records already keep every other caller out.
  const std::string refused = "error: Command desktop_timer_popout not allowed by ACL";
  EXPECT_EQ(t.call("suite-1", home, "desktop_timer_popout", {{"task", "T1"}}), refused);
  t.app.add_window("main", "https://203.0.113.5/");
  EXPECT_EQ(t.call("main", "https://203.0.113.5/", "desktop_timer_popout", {{"task", "T1"}}), refused);
  t.app.window("main")->set_url(home);
  EXPECT_EQ(t.call("main", home, "desktop_timer_popout", {{"task", "T1"}, {"ws", "has space"}}), "null");
  auto timer = t.app.window("timer");
  ASSERT_TRUE(timer);
  // The window is created on a blank page and the timer page is loaded afterwards, which is why
  // the page appears in the recorded loads and not in the settings.
  EXPECT_EQ(timer->settings().url, "about:blank");
  EXPECT_EQ(timer->settings().title, "Corvinex timer");
  EXPECT_FALSE(timer->settings().maximizable);
  EXPECT_EQ(timer->loads(), std::vector<std::string>{kPage + "?task=T1"});
  EXPECT_EQ(t.file(), R"({"open":true,"on_top":false,"task":"T1","ws":null})");

  // Again without a task: the same page, not reloaded, brought forward.
  EXPECT_EQ(t.call("main", home, "desktop_timer_popout", json::Json::object()), "null");
  EXPECT_EQ(timer->loads().size(), 1u);
  EXPECT_EQ(timer->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_EQ(t.call("main", home, "desktop_timer_popout", {{"task", "T2"}}), "null");
  // A different task does reload the window: "T1" is replaced by "T2", whereas the call without a
  // task left the load count at 1.
  EXPECT_EQ(timer->loads().back(), kPage + "?task=T2");

  const std::string page = kPage + "?task=T2";
  // Without "onTop" the command only reports the current state. With it, the command sets the
  // state and answers with the new value.
  EXPECT_EQ(t.call("timer", page, "desktop_timer_on_top", json::Json::object()), "false");
  EXPECT_EQ(t.call("timer", page, "desktop_timer_on_top", {{"onTop", true}}), "true");
  EXPECT_TRUE(timer->always_on_top());
  EXPECT_EQ(t.file(), R"({"open":true,"on_top":true,"task":"T2","ws":null})");
  EXPECT_EQ(t.call("timer", kPage + "/x", "desktop_timer_on_top", {{"onTop", false}}),
            "error: Command desktop_timer_on_top not allowed by ACL");
  timer->set_failing("set_always_on_top");
  EXPECT_EQ(t.call("timer", page, "desktop_timer_on_top", {{"onTop", false}}), "error: set_always_on_top failed");
  // The window refused the change, so the remembered state must still be true. Storing the value
  // before the window call succeeded would break this.
  EXPECT_EQ(t.call("timer", page, "desktop_timer_on_top", json::Json::object()), "true");
}

TEST(TimerWindow, HooksSendSuiteLinksToMain) {
  TimerApp t;
  // The loop needs its own thread because run blocks until exit, while the test thread queues work
  // for it. The wait on the next line keeps the test from starting before the loop does.
  std::thread loop([&] { (void)t.app.run([](shell::App&, shell::RunEvent&) {}); });
  t.app.wait_until_running();
  auto main = t.app.add_window("main", kService + "/home");
  EXPECT_TRUE(build(t.app, t.origin, page_url(t.origin, "T1", std::nullopt), false));
  auto timer = t.app.window("timer");
  struct Case {
    std::string url;
    shell::Navigation decision;
  } cases[] = {
      {"about:blank", shell::Navigation::Allow},
      {kPage + "?task=T9", shell::Navigation::Allow},
      {kService + "/inbox", shell::Navigation::Cancel},
      {"https://203.0.113.5/", shell::Navigation::Cancel},
      {kPage + "/x", shell::Navigation::Cancel},
  };
  // Only a blank page and the timer page itself may load in the pop-out. Cancelled links on the
  // suite's own origin go on to "main", while the foreign address is cancelled and goes nowhere,
  // so it is absent from the loads checked below.
  for (const auto& c : cases) {
    shell::Navigation decision{};
    // The decision is written through a reference and read on the next line, so on_main must not
    // return before the hook has run.
    t.app.on_main([&] { decision = timer->fire_navigation(c.url); });
    EXPECT_EQ(decision, c.decision) << c.url;
  }
  t.app.on_main([&] { timer->fire_new_window(kService + "/home?x"); });
  t.app.flush();
  EXPECT_EQ(main->loads(), (std::vector<std::string>{kService + "/inbox", kPage + "/x", kService + "/home?x"}));
  EXPECT_EQ(main->calls().back(), "set_focus");
  t.app.exit(0);
  // The thread uses the app, so it must be joined before the app is destroyed. Destroying a thread
  // that is still joinable would also end the whole program.
  loop.join();
}

// Three runs share one file, whose folder is declared outside them so that it outlives each. The
// first run ends without a close request, so "open" stays true and the second run reopens the
// window. The second run closes it, which saves false but keeps the task, and the third therefore
// opens nothing.
TEST(TimerWindow, CloseSavesClosedAndRestoreReopens) {
  testing::TempDir config;
  const auto file = config / "timer-popout.json";
  {
    TimerApp t(file);
    EXPECT_EQ(t.call("main", kService + "/home", "desktop_timer_popout", {{"task", "T1"}}), "null");
  }
  {
    TimerApp t(file);
    restore(t.app, t.origin);
    auto timer = t.app.window("timer");
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->loads(), std::vector<std::string>{kPage + "?task=T1"});
    // Restoring does not show, unminimize or focus the window, unlike asking for it again by
    // command.
    EXPECT_TRUE(timer->calls().empty());
    close_requested(t.app);
    EXPECT_EQ(t.file(), R"({"open":false,"on_top":false,"task":"T1","ws":null})");
  }
  TimerApp t(file);
  restore(t.app, t.origin);
  EXPECT_FALSE(t.app.window("timer"));
}

TEST(TimerWindow, RestoreFailureIsReported) {
  TimerApp t;
  testing::write_text(t.path, R"({"open":true,"task":"a/b"})");
  // The first store was loaded before this file was written, so it has to be loaded again. A fresh
  // app then receives the new store, as the fixture's own app was given the old one.
  t.store = Store::load(t.path);
  shell::headless::HeadlessApp app;
  app.manage(t.store);
  app.set_failing("build_window");
  ::testing::internal::CaptureStderr();
  restore(app, t.origin);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Timer pop-out could not reopen\n");
  app.set_failing("build_window", false);
  restore(app, t.origin);
  // The failed attempt left "open" true, so the second one succeeds. The stored task "a/b" is not
  // a plain id, so the page opens without a query.
  EXPECT_EQ(app.window("timer")->loads(), std::vector<std::string>{kPage});
}

}  // namespace
}  // namespace corvinex::timer
