/*
 * Drives the GTK shell end to end: a local server gives out small pages, the pages call C++
 * through window.__corvinexShell, and the answers come back as reports that the tests wait for by
 * name. Each windowed test first sets up its pages, grants and hooks, then hands a body to run(),
 * which works beside the main loop while windows, hooks and handlers do their part. What a hook
 * records is therefore read under a mutex, through a promise, or after run() has returned. Other
 * tests start the built program a second time to check how it hands over to the running one, and
 * the last two exercise the message reader and the main-thread queue without a window.
 */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>

#include "base/fd.hpp"
#include "gui_fixture.hpp"
#include "host/media_install.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_queue.hpp"
#include "support/as_user.hpp"
#include "window_shot.hpp"

namespace corvinex::testing {
namespace {

constexpr const char* BRIDGE_PAGE = R"HTML(<!doctype html>
<html><body style="margin:0;background:#204080;color:#fff"><h1>Bridge</h1>
<iframe id="cross" src="http://localhost:{PORT}/frame"></iframe>
<iframe id="same" src="/same"></iframe>
<script>
const shell = window.__corvinexShell;
const report = (what, value) => shell.invoke("report", { what, value });
report("marked", window.__marked === undefined ? null : window.__marked);
window.addEventListener("message", (event) => report("frame", JSON.parse(event.data)));
document.getElementById("same").addEventListener("load", () => {
  const inner = document.getElementById("same").contentWindow.__marked;
  report("same-marked", inner === undefined ? null : inner);
});
(async () => {
  try { report("echo", await shell.invoke("echo", { text: "hi", n: 2 })); } catch (e) { report("echo", "rejected: " + e); }
  try { await shell.invoke("refuse"); report("refuse", "resolved"); } catch (e) { report("refuse", e); }
  try { await shell.invoke("not_granted", {}); report("acl", "resolved"); } catch (e) { report("acl", e); }
  const got = [];
  const channel = new shell.Channel((message) => { got.push(message); if (got.length === 3) report("channel", got); });
  shell.invoke("stream", { output: channel });
  const relay = document.createElement("iframe");
  relay.src = "pintel-chrome://x";
  document.body.appendChild(relay);
})();
</script></body></html>)HTML";

// A cross-origin frame tries every way it has to reach the bridge, then tells its parent what it found.
constexpr const char* CROSS_FRAME = R"HTML(<!doctype html><script>
const found = { own: typeof window.__corvinexShell, webkit: typeof window.webkit };
try { found.top = typeof window.top.__corvinexShell; } catch (e) { found.top = "blocked"; }
try { window.top.document.title; found.topDocument = "open"; } catch (e) { found.topDocument = "blocked"; }
document.dispatchEvent(new CustomEvent("__corvinex_shell_call",
  { detail: JSON.stringify({ id: 1, command: "echo", args: { from: "frame" } }) }));
parent.postMessage(JSON.stringify(found), "*");
</script>)HTML";

// Adds two things to the common fixture: a "stream" command that answers through a channel, and a
// record of the addresses the navigation hook was asked about. Both tests load the same page and
// look at different parts of what it does.
class Bridge : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    server_.page("/", BRIDGE_PAGE);
    server_.page("/frame", CROSS_FRAME);
    server_.page("/same", "<!doctype html><p>same origin</p>");
    // "not_granted" is left out on purpose, since the page calls it to see the ACL's rejection.
    // "refuse" is granted, so its rejection has to come from the command handler and not from the
    // ACL.
    grant({"report", "echo", "refuse", "stream"});
  }

  // Takes only "stream" and leaves the other commands to the base class. The call is recorded here
  // as well, so the test's check of every recorded call covers it too.
  bool handle(const shell::Invoke& invoke) override {
    if (invoke.command != "stream") return GuiTest::handle(invoke);
    reports_.call(invoke);
    // The page passes its Channel object as the "output" argument, and this reads the channel's id
    // back out of it. An argument that is no channel gets a rejection, and the result is still
    // true because the call has been answered.
    auto id = shell::Channel::parse_id(invoke.args["output"]);
    if (!id) {
      invoke.resolver.reject("no channel");
      return true;
    }
    // The channel is looked up before the thread starts. The thread captures it and the resolver
    // by value, so it needs nothing from `invoke`, which may be gone once this method has
    // returned.
    auto channel = invoke.window->webview().channel(*id);
    // Frames sent from another thread, as terminal output is, must arrive in order.
    std::thread([channel, resolver = invoke.resolver] {
      for (int n = 1; n <= 3; ++n) channel.send(json::dump(json::Json{{"n", n}}));
      // The call resolves only after the third send. The page does not wait for that: it reports
      // as soon as it has collected three messages.
      resolver.resolve(nullptr);
    }).detach();
    return true;
  }

  shell::WindowSettings page_window() {
    shell::WindowSettings settings;
    settings.label = "t1";
    settings.title = "Bridge";
    settings.inner_size = shell::LogicalSize{640, 480};
    settings.url = server_.url("/");
    // The script counts its own runs in a window: the first makes (undefined || 0) + 1 = 1, and a
    // second run in the same window would make 2. That is how the test tells "once" from "twice"
    // and from "not at all".
    settings.document_start_scripts = {"window.__marked = (window.__marked || 0) + 1;"};
    // The hook and the test body run on different threads, so the list is locked on both sides.
    // Comparing rfind(..., 0) with 0 is a prefix test: only the relay scheme is cancelled, while
    // the page and its two frames are allowed to load.
    settings.on_navigation = [this](const std::string& url) {
      std::lock_guard lock(navigations_mutex_);
      navigations_.push_back(url);
      return url.rfind("pintel-chrome:", 0) == 0 ? shell::Navigation::Cancel : shell::Navigation::Allow;
    };
    return settings;
  }

  std::mutex navigations_mutex_;
  std::vector<std::string> navigations_;
};

TEST_F(Bridge, CommandsAnswerAndRejectOnlyForTheTopFrame) {
  run([&] {
    auto w = window(page_window());
    ASSERT_TRUE(w);
    auto echo = reports_.wait("echo");
    ASSERT_TRUE(echo);
    // The answer is the call's own arguments under an "echo" key, so both the string and the
    // number have made the trip to C++ and back.
    EXPECT_EQ(*echo, (json::Json{{"echo", {{"text", "hi"}, {"n", 2}}}}));
    EXPECT_EQ(reports_.wait("refuse"), json::Json("Refused for the test"));
    EXPECT_EQ(reports_.wait("acl"), json::Json("Command not_granted not allowed by ACL"));
    // The page keeps messages in the order they arrive, so two swapped sends would show up here as
    // a different array.
    EXPECT_EQ(reports_.wait("channel"), json::Json::parse(R"([{"n":1},{"n":2},{"n":3}])"));

    // The document-start script ran once in the top frame and not in the same-origin frame.
    EXPECT_EQ(reports_.wait("marked"), json::Json(1));
    // The page turns undefined into null before it reports, because JSON would drop an undefined
    // value. A null report thus differs from an empty wait result, which means that nothing was
    // reported at all.
    EXPECT_EQ(reports_.wait("same-marked"), json::Json(nullptr));

    // The cross-origin frame found no bridge, and none of its attempts reached the handler.
    auto frame = reports_.wait("frame");
    ASSERT_TRUE(frame);
    // The two "blocked" values come from the catch branches: a browser throws when a script reads
    // such properties of a window from another origin. The two "undefined" values are plain typeof
    // results in the frame's own window.
    EXPECT_EQ(*frame,
              json::Json::parse(
                  R"({"own":"undefined","webkit":"undefined","top":"blocked","topDocument":"blocked"})"));
    // That nothing more arrives cannot be waited for, so a late call from the frame gets 300 ms to
    // show itself. Such a call would stand out by the frame's address or by its "from" argument,
    // which the top page does not use.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& call : reports_.calls()) {
      EXPECT_EQ(call.url, server_.url("/")) << call.command;
      EXPECT_EQ(call.window, "t1");
      EXPECT_FALSE(call.args.contains("from")) << call.command;
    }
  });
}

TEST_F(Bridge, RelayFramesCookiesAndAScreenshot) {
  run([&] {
    auto w = window(page_window());
    ASSERT_TRUE(w);
    // The channel report shows that the page's script has come as far as the stream call. The
    // relay frame is added right after that call, so its navigation may still be on the way and is
    // polled for below.
    ASSERT_TRUE(reports_.wait("channel"));

    // The relay frame's load reached the navigation hook, which cancelled it.
    EXPECT_TRUE(eventually([&] {
      // Each poll takes the lock and lets it go again, so the hook can add addresses between two
      // polls.
      std::lock_guard lock(navigations_mutex_);
      for (const auto& url : navigations_)
        if (url.rfind("pintel-chrome://x", 0) == 0) return true;
      return false;
    }));

    // The server's HttpOnly cookie, read from a task thread through the web view's cookie store.
    auto cookies = w->webview().cookies_for_url(server_.url("/"));
    ASSERT_TRUE(cookies.ok()) << cookies.error();
    // Without this flag a cookie list that lacks "sid" would pass, because the checks inside the
    // loop would simply not run.
    bool found = false;
    for (const auto& cookie : *cookies)
      if (cookie.name == "sid") {
        found = true;
        EXPECT_EQ(cookie.value, "s3cret");
        EXPECT_TRUE(cookie.http_only);
      }
    EXPECT_TRUE(found);
    // Cookies are chosen by host, so another loopback address gets none of those the server set.
    EXPECT_FALSE(w->webview().cookies_for_url("http://127.0.0.2/").value_or({}).size());

    // A screenshot of the real window: the page's blue fills the web view.
    auto path = std::filesystem::path(CORVINEX_BUILD_DIR) / "gui-window.png";
    // Kept outside the lambda so that the last colour seen survives the polling. Early shots may
    // be taken before the page has painted; if the right colour does not come, the comparison
    // after the loop prints what was there instead.
    std::array<int, 3> centre{};
    EXPECT_TRUE(eventually([&] {
      auto shot = window_shot(w->webview(), path);
      if (!shot) return false;
      centre = *shot;
      // The page's background #204080 split into its red, green and blue bytes.
      return centre == std::array<int, 3>{0x20, 0x40, 0x80};
    }));
    EXPECT_EQ(centre, (std::array<int, 3>{0x20, 0x40, 0x80}));
  });
}

TEST_F(GuiTest, LocalPagesAreServedFromTheTableWithTheirTypes) {
  grant({"report"}, "local");
  // The compiled table behind two extra pages, so that a script and a style sheet are served too.
  auto compiled = context_.pages;
  // The handler keeps its own copy of the compiled table. Paths other than the three extra ones,
  // "/" among them, fall through to that table.
  app_->set_local_pages([compiled](std::string_view path) -> Result<shell::LocalPage> {
    if (path == "/extra.html")
      return shell::LocalPage{
          "<!doctype html><link rel=stylesheet href=extra.css><script src=extra.js></script>", "text/html"};
    if (path == "/extra.js") return shell::LocalPage{"window.__extra = 'ran';", "text/javascript"};
    if (path == "/extra.css") return shell::LocalPage{"html { color: rgb(1, 2, 3); }", "text/css"};
    auto page = TRY(compiled.serve(path));
    return shell::LocalPage{page.bytes, page.content_type};
  });
  shell::WindowSettings settings;
  settings.label = "local";
  settings.url = shell::local_page_url("/");
  // Runs at the start of every document in this window and reports after its load event, when
  // linked scripts and style sheets have been dealt with. The report is named after the path, so
  // "/" and "/extra.html" can be waited for separately with the same script.
  settings.document_start_scripts = {
      R"JS(addEventListener("load", () => window.__corvinexShell.invoke("report", {
      what: location.pathname, value: { type: document.contentType, text: document.body.textContent,
      script: window.__extra || null, color: getComputedStyle(document.documentElement).color } }));)JS"};
  run([&] {
    auto w = window(settings);
    ASSERT_TRUE(w);
    auto index = reports_.wait("/");
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)["type"], "text/html");
    EXPECT_NE((*index)["text"].get<std::string>().find("Corvinex loads from"), std::string::npos);
    // The second page loads in the same window, so the start script runs again for the new
    // document and reports under the new path.
    ASSERT_TRUE(w->webview().load(shell::local_page_url("/extra.html")).ok());
    auto extra = reports_.wait("/extra.html");
    ASSERT_TRUE(extra);
    // "ran" shows that the script was executed and the colour that the style sheet was applied. In
    // a page with a doctype, a browser ignores a style sheet that is not served as text/css, so
    // the content types are tested here as well.
    EXPECT_EQ((*extra)["script"], "ran");
    EXPECT_EQ((*extra)["color"], "rgb(1, 2, 3)");
    for (const auto& call : reports_.calls()) EXPECT_EQ(call.url.rfind("corvinex://localhost/", 0), 0u);
  });
}

// Loads one page from two origins of the same server, each in its own window, with the media rule
// installed for the first origin only. The page asks for the microphone at once and reports under
// its host, which keeps the two answers apart.
TEST_F(GuiTest, MediaIsGrantedOnlyWhileTheServiceOriginIsShown) {
  grant({"report"});
  auto page = std::string(R"HTML(<!doctype html><script>
navigator.mediaDevices.getUserMedia({ audio: true }).then(
  (stream) => window.__corvinexShell.invoke("report", { what: location.host, value: "granted" }),
  (error) => window.__corvinexShell.invoke("report", { what: location.host, value: error.name }));
</script>)HTML");
  server_.page("/media", page);
  auto origin = *url::Url::parse(server_.url("/"));
  // The page on the other origin must be able to report, so the grant covers both.
  std::vector<std::pair<std::string, shell::acl::Grant>> grants{
      {"report", shell::acl::Grant{{"m*"}, {}, false, {server_.url("/*"), server_.other_origin_url("/*")}}}};
  // The single grant covers windows matching "m*", which takes in m1 and m2, on pages of either
  // origin. Without the second address the refused page could not tell its result, and the test
  // would only see a missing report.
  app_->set_authority(std::make_shared<shell::acl::Authority>(std::vector<shell::acl::Permission>{}, grants));
  run([&] {
    for (auto [label, target] :
         {std::pair{"m1", server_.url("/media")}, {"m2", server_.other_origin_url("/media")}}) {
      shell::WindowSettings settings;
      // No address is set yet: the window is built empty and the page is loaded last. The page
      // asks for the microphone while it is being parsed, so the media rule and the mock devices
      // have to be in place by then.
      settings.label = label;
      auto w = window(settings);
      ASSERT_TRUE(w);
      ASSERT_TRUE(media::install(*w, origin).ok());
      ASSERT_TRUE(w->webview()
                      .with_platform_webview([](void* view) {
                        // WebKit then offers pretend capture devices, so the outcome depends on
                        // the permission and not on whether the machine has a microphone.
                        webkit_settings_set_enable_mock_capture_devices(
                            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
                      })
                      .ok());
      ASSERT_TRUE(w->webview().load(target).ok());
    }
    auto port = std::to_string(server_.port());
    EXPECT_EQ(reports_.wait("127.0.0.1:" + port), json::Json("granted"));
    // NotAllowedError is the name browsers give to a refused permission. A missing device would
    // carry another name, so this shows that the request was denied and did not fail for a
    // different reason.
    EXPECT_EQ(reports_.wait("localhost:" + port), json::Json("NotAllowedError"));
  });
}

// Follows two windows through their end: "keep" refuses its close request and is destroyed
// explicitly, while "drop" goes when asked. The shared pointers outlive the windows, which lets
// the test check that calls on a window that is gone return an error.
TEST_F(GuiTest, WindowsCloseOnlyWhenAllowedAndFailOnceGone) {
  std::vector<std::string> events;
  std::mutex mutex;
  app_->set_window_event_handler([&](const std::shared_ptr<shell::Window>& w, shell::WindowEvent& event) {
    std::lock_guard lock(mutex);
    if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
      events.push_back(w->label() + " close requested");
      // Only "keep" vetoes. "drop" leaves the event as it is, and its closing goes ahead.
      if (w->label() == "keep") event.prevent_close();
    } else if (event.kind == shell::WindowEvent::Kind::Destroyed) {
      events.push_back(w->label() + " destroyed");
    }
  });
  run([&] {
    shell::WindowSettings keep, drop;
    keep.label = "keep";
    drop.label = "drop";
    auto kept = window(keep);
    auto dropped = window(drop);
    ASSERT_TRUE(kept && dropped);
    EXPECT_FALSE(app_->build_window(keep).ok());  // labels are unique
    EXPECT_TRUE(eventually([&] { return kept->is_visible().value_or(false); }));
    ASSERT_TRUE(kept->close().ok());
    ASSERT_TRUE(dropped->close().ok());
    EXPECT_TRUE(eventually([&] { return app_->get_window("drop") == nullptr; }));
    // The close of "keep" was asked for before that of "drop", so once "drop" has disappeared, a
    // "keep" that is still listed has survived its own request.
    EXPECT_TRUE(app_->get_window("keep"));
    EXPECT_TRUE(kept->hide().ok());
    // The fallback is the opposite of the expected value, so a call that fails makes the check
    // fail as well.
    EXPECT_EQ(kept->is_visible().value_or(true), false);
    EXPECT_EQ(dropped->show().error(), "The window is gone");
    EXPECT_FALSE(dropped->webview().url().ok());
    // The calls that never wait fail from another thread as well.
    auto failure = [](const Result<void>& result) { return result.ok() ? std::string("done") : result.error(); };
    EXPECT_EQ(failure(dropped->webview().evaluate_script("1")), "The window is gone");
    EXPECT_EQ(failure(dropped->webview().with_platform_webview([](void*) {})), "The window is gone");
    // The same call on the hidden window succeeds, so the errors above come from the window being
    // gone and not from it being out of sight.
    EXPECT_EQ(failure(kept->webview().evaluate_script("1")), "done");
    ASSERT_TRUE(kept->destroy().ok());
    EXPECT_TRUE(eventually([&] { return app_->windows().empty(); }));
  });
  std::lock_guard lock(mutex);
  // destroy() asks nobody: "keep" has one close request, from close(), and no second one before it
  // is destroyed.
  EXPECT_EQ(events, (std::vector<std::string>{"keep close requested", "drop close requested",
                                              "drop destroyed", "keep destroyed"}));
}

// Starts the real program a second time with a deep link and XDG_RUNTIME_DIR at `runtime`, and waits for its
// end: one still running after the wait (a second instance on the same data folder) is killed. Gives its
// wait status.
int second_start(const std::filesystem::path& runtime) {
  auto program = std::filesystem::path(CORVINEX_BUILD_DIR) / "src" / "corvinex";
  // The new value goes in first and the inherited one is skipped in the loop, so the child sees
  // exactly one XDG_RUNTIME_DIR.
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.native()};
  for (char** entry = environ; *entry; ++entry)
    if (!std::string_view(*entry).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*entry);
  // execve wants an array of pointers that ends in null. The pointers lead into the strings of
  // `env`, so `env` must not change from here on.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Everything the child needs is built before the fork. This process has several threads, and a
  // forked child of such a process may do little more than exec, since a lock held by another
  // thread would stay locked in it.
  pid_t pid = fork();
  if (pid == 0) {
    const char* argv[] = {program.c_str(), "pintel://task/42", "--not-a-link", nullptr};
    execve(program.c_str(), const_cast<char**>(argv), envp.data());
    // Reached only if execve fails. 127 is the shell's code for a command that could not be
    // started, and _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
  int status = -1;
  // With WNOHANG, waitpid gives 0 while the program runs and its pid once it has ended, so the
  // poll both watches for the end and collects the status.
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
    kill(pid, SIGKILL);
    // Collects the killed process. Its status then tells of a signal, so WIFEXITED is false and
    // the callers' checks fail.
    waitpid(pid, &status, 0);
  }
  return status;
}

// The real program, started a second time with a deep link while `app` runs (through `run`), passes the link
// on and ends.
void expect_handed_over(shell::App& app, const std::function<void(const std::function<void()>&)>& run,
                        const std::filesystem::path& second_runtime) {
  // The handler fills the promise and the body waits on it. A promise takes one value, so the
  // links are expected in a single delivery.
  std::promise<std::vector<std::string>> links;
  int launches = 0;
  app.set_second_launch_handler([&](shell::App&) { ++launches; });
  app.set_deep_link_handler([&](shell::App&, std::vector<std::string> urls) { links.set_value(urls); });
  int status = -1;
  run([&] {
    status = second_start(second_runtime);
    auto future = links.get_future();
    // The second program has ended by now, but its links may still be on their way to the handler,
    // hence the wait. A failed ASSERT leaves only this lambda; the checks on the exit status and
    // the launch count below run either way.
    ASSERT_EQ(future.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(future.get(), std::vector<std::string>{"pintel://task/42"});
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(launches, 1);
}

TEST_F(GuiTest, ASecondLaunchHandsItsDeepLinksToTheRunningOne) {
  // run is a method of the fixture, so a lambda carries it over to the free function.
  expect_handed_over(
      *app_, [this](const std::function<void()>& body) { run(body); }, home_ / "runtime");
}

// A runtime folder of /tmp (as some remote logins set it) whose place another account made first: the program
// passes that place over and holds its lock in the data folder too, so a second start reaches the first
// whether either or both of them had that runtime folder or a private one.
class TakenRuntimePlace : public GuiTest, public ::testing::WithParamInterface<std::pair<bool, bool>> {};

TEST_P(TakenRuntimePlace, ASecondLaunchStillHandsItsDeepLinksToTheRunningOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder of another account here";
  const std::filesystem::path shared = home_ / "tmp";
  // Mode 01777 is that of /tmp: anyone may create entries there, and the sticky bit keeps others
  // from removing or renaming them.
  ASSERT_TRUE(make_folder_of(shared, 01777, 0));
  // Mode 0777 would let a write into this folder succeed, so a failed write is not what turns the
  // program away. The emptiness check at the end shows whether anything was put there.
  ASSERT_TRUE(make_folder_of(shared / context_.config.identifier, 0777, kNobody));
  const auto [first_taken, second_taken] = GetParam();
  // Has to be set before the app runs, which happens inside expect_handed_over. Otherwise the
  // environment stays as the fixture left it.
  if (first_taken) setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  expect_handed_over(
      *app_, [this](const std::function<void()>& body) { run(body); },
      second_taken ? shared : home_ / "runtime");
  // Neither of the two instances left a lock or a socket in the other account's folder.
  EXPECT_TRUE(std::filesystem::is_empty(shared / context_.config.identifier));
}

// Three of the four combinations. The fourth, private for both, is the plain test above.
INSTANTIATE_TEST_SUITE_P(FirstAndSecond, TakenRuntimePlace,
                         ::testing::Values(std::pair{true, true}, std::pair{false, true},
                                           std::pair{true, false}),
                         [](const auto& info) {
                           auto place = [](bool taken) { return taken ? "Taken" : "Private"; };
                           // Gives names such as "PrivateThenTaken" for {false, true}. Test names
                           // may hold only letters, digits and underscores, and each must be
                           // unique in the suite.
                           return std::string(place(info.param.first)) + "Then" + place(info.param.second);
                         });

// An instance that holds the lock but cannot be handed the arguments (hung, or its socket gone): a second
// start says so and ends rather than run beside it on the same data folder.
TEST_F(GuiTest, ASecondLaunchThatCannotReachTheHolderOfTheLockEnds) {
  const auto place = home_ / "runtime" / context_.config.identifier;
  std::filesystem::create_directories(place);
  // Sets mode 0700 explicitly, because the mode a new folder gets depends on the umask.
  std::filesystem::permissions(place, std::filesystem::perms::owner_all);
  // The test itself plays the first instance by holding the lock. The lock belongs to this open
  // file, so `lock` must live until the second program has ended. O_CLOEXEC closes the descriptor
  // in the started program, which would otherwise share the very lock it is meant to run into.
  Fd lock(::open((place / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0);
  const int status = second_start(home_ / "runtime");
  // Exit code 1 is the program's own refusal. It differs from 127, a failed start, and from the
  // signal that second_start sends to a program still running after 60 seconds.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// Pages of `window` may open windows from script, as the suite does from its own clicks.
bool allow_script_windows(shell::Window& window) {
  return window.webview()
      .with_platform_webview([](void* view) {
        // WebKit leaves this off by default, and window.open without a user's click is then
        // blocked before a hook could see it.
        webkit_settings_set_javascript_can_open_windows_automatically(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
      })
      .ok();
}

TEST_F(GuiTest, NewWindowRequestsAndDownloadsReachTheirHooks) {
  server_.page("/", R"HTML(<!doctype html><body><script>
window.open("/popup", "_blank");
const link = document.createElement("a");
link.href = "/file";
link.download = "";
document.body.appendChild(link);
link.click();
</script></body>)HTML");
  server_.page("/popup", "<!doctype html><p>popup</p>");
  server_.attachment("/file", "attachment body\n");
  std::promise<std::string> requested_window;
  std::promise<std::pair<std::string, bool>> finished;
  std::string suggested;
  auto saved = home_ / "saved.txt";
  shell::WindowSettings settings;
  settings.label = "t";
  settings.on_new_window = [&](const std::string& url) { requested_window.set_value(url); };
  // Called more than once for a download. The Requested event carries the suggested path, and
  // writing to `destination` redirects the file; a later event brings the final path and whether
  // it worked.
  settings.on_download = [&](shell::DownloadEvent& event) {
    if (event.kind == shell::DownloadEvent::Kind::Requested) {
      suggested = event.destination.filename();
      event.destination = saved;
    } else {
      finished.set_value({event.destination.string(), event.success});
    }
    return true;
  };
  run([&] {
    auto w = window(settings);
    ASSERT_TRUE(w);
    // Must come before the load, as the page calls window.open while it is still being parsed.
    ASSERT_TRUE(allow_script_windows(*w));
    ASSERT_TRUE(w->webview().load(server_.url("/")).ok());
    auto opened = requested_window.get_future();
    ASSERT_EQ(opened.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(opened.get(), server_.url("/popup"));
    auto done = finished.get_future();
    ASSERT_EQ(done.wait_for(WAIT), std::future_status::ready);
    auto [destination, success] = done.get();
    EXPECT_EQ(destination, saved.string());
    EXPECT_TRUE(success);
    EXPECT_EQ(app_->windows().size(), 1u);  // the shell opened no window of its own
  });
  // The link's download attribute is empty and its path is "/file", so this name can only come
  // from the server's answer.
  EXPECT_EQ(suggested, "report.txt");
  EXPECT_EQ(read_text(saved), "attachment body\n");
}

// A page that counts the frames of one channel, follows a link to its "to" address after the third frame and
// reports once it has had twenty.
constexpr const char* TICK_PAGE = R"HTML(<!doctype html><body><a id="go">go</a><script>
const shell = window.__corvinexShell;
const to = new URLSearchParams(location.search).get("to");
let count = 0;
const channel = new shell.Channel(() => {
  count += 1;
  if (count === 3) {
    const link = document.getElementById("go");
    link.href = to;
    link.click();
    if (to === "/slow") setTimeout(() => window.stop(), 300);
  }
  if (count === 20) shell.invoke("report", { what: to, value: count });
});
shell.invoke("tick", { output: channel });
</script></body>)HTML";

// Each page starts a sender thread through "tick" and follows its link at the third frame. The
// test then sees one of two ends: a page that stays counts on to frame 20, about two seconds in,
// and reports; a page that is replaced makes send() fail, and its window's label goes into ended_.
class PageChannels : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    server_.page("/ticks", TICK_PAGE);
    server_.attachment("/file", "attachment body\n");
    server_.no_content("/empty");
    // Four seconds is far beyond the 300 ms after which the page calls window.stop(), so that load
    // is cut off before any answer.
    server_.slow("/slow", "<!doctype html><p>late</p>", std::chrono::seconds(4));
    server_.page("/next", "<!doctype html><p>next</p>");
    grant({"report", "tick"});
  }
  void TearDown() override {
    // Set before joining: the senders of pages that stayed have no other reason to stop, and
    // join() would wait without end. The join is needed because the threads use members of this
    // fixture, and destroying a thread that was not joined ends the process.
    stop_ = true;
    for (auto& sender : senders_) sender.join();
  }

  // "tick": frames every 100 ms from a thread of its own, until the channel's page is gone.
  bool handle(const shell::Invoke& invoke) override {
    if (invoke.command != "tick") return GuiTest::handle(invoke);
    auto id = shell::Channel::parse_id(invoke.args["output"]);
    if (!id) {
      invoke.resolver.reject("no channel");
      return true;
    }
    // The channel and the label are copied into the thread, so it needs neither the call nor the
    // window. Only `this` is shared, and TearDown keeps it valid by joining.
    senders_.emplace_back([this, channel = invoke.window->webview().channel(*id), label = invoke.window->label()] {
      for (int n = 1; !stop_; ++n) {
        if (!channel.send(json::dump(json::Json{{"n", n}}))) {
          std::lock_guard lock(mutex_);
          ended_.insert(label);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Answers at once, while the frames go on from the thread.
    invoke.resolver.resolve(nullptr);
    return true;
  }

  bool ended(const std::string& label) {
    std::lock_guard lock(mutex_);
    return ended_.contains(label);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> senders_;  // main thread while the loop runs
  std::mutex mutex_;
  std::set<std::string> ended_;
};

TEST_F(PageChannels, OnlyAPageThatReplacesTheirsEndsThem) {
  struct Case {
    const char* label;
    const char* to;
    // Whether the channel should still work after the page has followed its link.
    bool kept;
  };
  const Case cases[] = {
      {"t1", "/file", true},   // an attachment: the load becomes a download
      {"t2", "/empty", true},  // "204 No Content"
      {"t3", "/slow", true},   // stopped before an answer came
      {"t4", "/next", false},  // another page
  };
  run([&] {
    // All windows are opened first, so the four pages count side by side and the waits below
    // overlap.
    for (const auto& c : cases) {
      shell::WindowSettings settings;
      settings.label = c.label;
      settings.url = server_.url(std::string("/ticks?to=") + c.to);
      ASSERT_TRUE(window(settings));
    }
    // Four pages with a web process each start slowly on a loaded machine.
    for (const auto& c : cases) {
      // Waits for either end and then checks both, so a wrong outcome fails on its value and does
      // not have to run into the time limit. A wait of zero seconds only looks, and it leaves the
      // report in place to be asked for again below.
      EXPECT_TRUE(eventually([&] { return ended(c.label) || reports_.wait(c.to, std::chrono::seconds(0)); },
                             std::chrono::seconds(60)))
          << c.to;
      EXPECT_EQ(ended(c.label), !c.kept) << c.to;
      EXPECT_EQ(reports_.wait(c.to, std::chrono::seconds(0)).has_value(), c.kept) << c.to;
    }
    auto next = app_->get_window("t4");
    ASSERT_TRUE(next);
    // Confirms why the channel of t4 ended: the link was followed and the new page is the one
    // shown.
    EXPECT_EQ(next->webview().url().value_or(""), server_.url("/next"));
  });
}

// What a hook owns, and whether it was freed while the hook still ran.
std::atomic<bool> hook_running{false}, freed_while_running{false}, freed{false};
// A hook's lambda holds this through a shared pointer, so its destructor marks the moment the
// lambda itself is destroyed. If that happens inside close_from_hook, hook_running is still true
// and the second flag is set.
struct HookOwned {
  ~HookOwned() {
    freed = true;
    if (hook_running) freed_while_running = true;
  }
};

// Closes the window `label` from inside a hook. Everything the hook owns may be gone after the call, so
// nothing but statics is touched once the window is destroyed.
void close_from_hook(shell::App* app, const std::string& label) {
  hook_running = true;
  // The pointer lives only within this statement. If it is the last one, the window is freed here,
  // while hook_running is still set, and so counts as freed inside the hook.
  if (auto window = app->get_window(label)) (void)window->destroy();
  hook_running = false;
}

TEST_F(GuiTest, AHookMayCloseItsOwnWindow) {
  server_.page("/close", R"HTML(<!doctype html><script>window.open("/popup");</script>)HTML");
  enum class Hook { Navigation, NewWindow, PageLoad };
  shell::App* app = app_.get();
  // Sets just the one hook under test. The local `owned` goes away on return, which leaves the
  // lambda as the owner.
  auto settings_for = [app](Hook hook, const std::string& label) {
    shell::WindowSettings settings;
    settings.label = label;
    auto owned = std::make_shared<HookOwned>();  // the window's hooks hold the only reference
    if (hook == Hook::Navigation)
      settings.on_navigation = [owned, app, label](const std::string& url) {
        // The label is copied for the call because the captured one lies in the lambda, which
        // destroying the window may free while close_from_hook is still using its argument.
        if (url.ends_with("/close")) close_from_hook(app, std::string(label));
        return shell::Navigation::Allow;
      };
    if (hook == Hook::NewWindow)
      settings.on_new_window = [owned, app, label](const std::string&) { close_from_hook(app, std::string(label)); };
    if (hook == Hook::PageLoad)
      settings.on_page_load = [owned, app, label](shell::PageLoad event, const std::string& url) {
        if (event == shell::PageLoad::Finished && url.ends_with("/close")) close_from_hook(app, std::string(label));
      };
    return settings;
  };
  run([&] {
    for (Hook hook : {Hook::Navigation, Hook::NewWindow, Hook::PageLoad}) {
      // The flags are shared by all three rounds, so each round starts by clearing them.
      hook_running = freed_while_running = freed = false;
      std::string label = "h" + std::to_string(int(hook));
      {
        auto w = window(settings_for(hook, label));
        ASSERT_TRUE(w);
        ASSERT_TRUE(allow_script_windows(*w));
      }
      // Only the application holds the window while the page loads.
      ASSERT_TRUE(app_->get_window(label)->webview().load(server_.url("/close")).ok());
      EXPECT_TRUE(eventually([&] { return app_->get_window(label) == nullptr; })) << label;
      // Waited for before the next check: as long as nothing has been freed, freed_while_running
      // is false and proves nothing.
      EXPECT_TRUE(eventually([&] { return freed.load(); })) << label;
      EXPECT_FALSE(freed_while_running) << label;
    }
  });
}

TEST_F(GuiTest, AChildOfAWindowThatIsGoneIsRefusedAndLeavesNoWebView) {
  run([&] {
    // The witness stays open to the end. It gives the test a live web view through which to reach
    // the shared web context.
    shell::WindowSettings witness, parent;
    witness.label = "witness";
    parent.label = "parent";
    auto seen = window(witness);
    auto live = window(parent);
    ASSERT_TRUE(seen && live);
    // Every web view holds the application's web context: its reference count tells how many there are.
    auto context_references = [&] {
      std::promise<unsigned> count;
      auto asked = seen->webview().with_platform_webview([&](void* view) {
        count.set_value(G_OBJECT(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)))->ref_count);
      });
      return asked.ok() ? count.get_future().get() : 0u;
    };
    ASSERT_TRUE(live->destroy().ok());
    ASSERT_TRUE(eventually([&] { return app_->get_window("parent") == nullptr; }));
    // Two ways to have no parent: a window that was there and is destroyed, and a label that no
    // window ever had. Both must give the same error.
    for (const char* gone : {"parent", "never-built"}) {
      unsigned before = context_references();
      shell::WindowSettings child;
      child.label = "child";
      child.parent = gone;
      auto built = app_->build_window(child);
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error(), "The parent window is gone");
      // Compared with "at most" because the count may still fall while the destroyed parent's view
      // lets go of the context. A web view left over from the refused child would raise it.
      EXPECT_LE(context_references(), before) << gone;
      EXPECT_FALSE(app_->get_window("child"));
    }
  });
}

// A stand-in for the desktop's notification service on the test's private session bus.
class NotificationService {
 public:
  // The order matters: connect, export the object, then take the name, so that a caller who finds
  // the name also finds the object. GDBus runs the method handler in the main context of the
  // thread that registers the object, so calls are answered only while that context is being run.
  NotificationService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // Opens a connection of its own instead of the process-wide shared one, so the service and the
    // app are separate peers on the bus. The second flag makes GDBus introduce itself to the bus,
    // without which the connection could neither own a name nor be called.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    EXPECT_TRUE(bus_) << (error ? error->message : "");
    // GDBus compares incoming arguments with this description before it calls the handler, so the
    // g_variant_get calls below can rely on the types.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"XML(<node>
      <interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
        </method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
      </interface></node>)XML",
                                                       nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<NotificationService*>(data);
          std::lock_guard lock(self->mutex_);
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            // "&s" borrows the strings from `parameters`, so they are copied into `shown` while
            // the call lasts. "as" hands out an iterator that must be freed, and the two nulls
            // skip the hints and the timeout.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                          &actions, nullptr, nullptr);
            // Builds one line per notification, which a test can compare whole. Actions arrive as
            // a flat list of key and label in turn, so "open", "Open" adds "|open|Open", and an
            // empty label leaves two bars side by side.
            std::string shown = std::string(app) + "|" + summary + "|" + body;
            const gchar* action;
            while (g_variant_iter_loop(actions, "&s", &action)) shown += std::string("|") + action;
            g_variant_iter_free(actions);
            self->shown_.push_back(shown);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->next_));
          } else {
            guint32 id;
            g_variant_get(parameters, "(u)", &id);
            self->closed_.push_back(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      this, nullptr, &error);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    // A blocking call: the name is settled before the constructor returns, and a notification sent
    // afterwards finds its service.
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_TRUE(owned) << (error ? error->message : "");
    if (owned) g_variant_unref(owned);
    g_clear_error(&error);
  }
  ~NotificationService() { g_object_unref(bus_); }

  void click(guint32 id, const char* action) {
    // With no destination given, the signal goes to every listener on the bus, so the app has to
    // pick out the ids that are its own.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<guint32> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> shown_;
  std::vector<guint32> closed_;
  // Raised before use, so the first notification gets 41. That is far from the app's own id 7 in
  // the test, and a mix-up of the two numberings would show.
  guint32 next_ = 40;
};

TEST_F(GuiTest, NotificationsCarryActionsAndReportClicks) {
  NotificationService service;
  std::mutex mutex;
  std::vector<std::string> performed;
  app_->set_notification_action_handler([&](const std::string& action, std::int32_t id) {
    std::lock_guard lock(mutex);
    performed.push_back(action + " " + std::to_string(id));
  });
  run([&] {
    ASSERT_TRUE(app_->register_action_types({{"reply", {{"open", "Open"}, {"later", "Later"}}}}).ok());
    ASSERT_TRUE(app_->show_notification({7, "Build done", "All green", "reply"}).ok());
    ASSERT_TRUE(eventually([&] { return service.shown().size() == 1; }));
    // The "default" action with its empty label is not among the two registered ones; the app adds
    // it so that a click on the notification itself can be reported.
    EXPECT_EQ(service.shown()[0], "Corvinex|Build done|All green|default||open|Open|later|Later");
    // The service speaks of 41, while the handler must hear of 7. A "default" click arrives as
    // "tap", and other actions keep their own key.
    service.click(41, "default");
    service.click(41, "later");
    service.click(99, "default");  // not ours: ignored
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return performed.size() == 2;
    }));
    // Removal goes the other way: the app's id 7 has to become the service's 41 in the close
    // request.
    ASSERT_TRUE(app_->remove_notifications({7}).ok());
    EXPECT_TRUE(eventually([&] { return service.closed() == std::vector<guint32>{41}; }));
  });
  std::lock_guard lock(mutex);
  // Compared after run() has returned, so that an entry caused by the click on 99 would make the
  // list too long.
  EXPECT_EQ(performed, (std::vector<std::string>{"tap 7", "later 7"}));
}

TEST_F(GuiTest, MenuAcceleratorsAndCheckItemsReachTheProgram) {
  std::mutex mutex;
  std::vector<std::string> activated;
  app_->set_menu_event_handler([&](shell::App&, const std::string& id) {
    std::lock_guard lock(mutex);
    activated.push_back(id);
  });
  run([&] {
    shell::Menu menu = app_->default_menu();
    menu.items.push_back(
        shell::MenuItem::submenu("go", "Go",
                                 {shell::MenuItem::item("reload", "Reload", "CmdOrCtrl+R"),
                                  shell::MenuItem::check("autostart", "Open at Login", false)}));
    ASSERT_TRUE(app_->set_menu(menu).ok());
    shell::WindowSettings settings;
    settings.label = "t";
    auto w = window(settings);
    ASSERT_TRUE(w);
    // The key press goes to whichever window has the focus, so it is sent only once this one has
    // it.
    ASSERT_TRUE(eventually([&] { return w->is_focused().value_or(false); }));
    // A real key press through the X server, as the user would type it.
    pid_t pid = fork();
    if (pid == 0) {
      execlp("xdotool", "xdotool", "key", "ctrl+r", nullptr);
      _exit(127);
    }
    int status = -1;
    // Waits for xdotool to end. The key still has to travel through the X server and the main
    // loop, so the result is polled for.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return activated == std::vector<std::string>{"reload"};
    }));
    // Each fallback is the opposite of the expected value, so an error cannot pass for the right
    // state.
    EXPECT_EQ(app_->menu_item_checked("autostart").value_or(true), false);
    ASSERT_TRUE(app_->set_menu_item_checked("autostart", true).ok());
    EXPECT_EQ(app_->menu_item_checked("autostart").value_or(false), true);
    // "reload" exists but is a plain item, and asking for its check mark is an error, not
    // "unchecked".
    EXPECT_EQ(app_->menu_item_checked("reload").error(), "No check item reload");
  });
}

// Scripts evaluated in a page count among what it has not run, as channel messages do, until it has run them.
TEST_F(GuiTest, EvaluatedScriptsCountAsUnrunUntilThePageRunsThem) {
  using namespace std::chrono_literals;
  server_.page("/idle", R"HTML(<!doctype html><p>idle</p><script>
window.__corvinexShell.invoke("report", { what: "loaded", value: 1 });
</script>)HTML");
  grant({"report"});
  run([&] {
    shell::WindowSettings settings;
    settings.label = "t";
    settings.url = server_.url("/idle");
    auto w = window(settings);
    ASSERT_TRUE(w);
    ASSERT_TRUE(reports_.wait("loaded", 60s));
    // One mebibyte, 1048576 bytes. The script sent below holds 2 << 20 = 2097152 characters, twice
    // the bound, so it alone leaves no room until the page has run it.
    constexpr std::size_t kBound = 1 << 20;
    EXPECT_TRUE(w->webview().wait_room(kBound, 0ms));
    // The page runs nothing for three seconds; two megabytes of script wait behind that.
    ASSERT_TRUE(
        w->webview().evaluate_script("const until = Date.now() + 3000; while (Date.now() < until) {}").ok());
    ASSERT_TRUE(
        w->webview().evaluate_script("window.big = '" + std::string(2 << 20, 'x') + "'.length;").ok());
    // The 500 ms end well within the three seconds in which the page is busy, so there can be no
    // room yet. The next wait is long enough to outlast the busy loop and see the big script run.
    EXPECT_FALSE(w->webview().wait_room(kBound, 500ms));
    EXPECT_TRUE(w->webview().wait_room(kBound, 60s));
  });
}

// A page-command message nesting its arguments deeper than the strict reader accepts is refused whole;
// copying such a value would overflow the stack.
TEST(BridgeMessages, ArgumentsNestedTooDeeplyAreRefused) {
  // Gives a well-formed message whose arguments are nested arrays: depth 2 makes "args":[[]].
  // Depth is thus the only thing that differs between the refused message and the accepted one.
  auto message = [](std::size_t depth) {
    return R"({"command":"echo","args":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"url":"https://x/"})";
  };
  auto deep = shell::gtk::bridge::read_call(message(70000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "Invalid command message");
  auto shallow = shell::gtk::bridge::read_call(message(100));
  ASSERT_TRUE(shallow.ok()) << shallow.error();
  EXPECT_EQ(shallow->command, "echo");
}

// A call from another thread that the main loop ends before running (the program's end, with a task still
// asking the main thread) fails at once: its caller, the runtime's one task thread, must not wait for good.
TEST(MainQueue, ACallStillQueuedWhenTheLoopEndsFailsAtOnce) {
  // The thread below is detached and may outlive a test that an ASSERT ends early, so the queue
  // and the flag are shared with it rather than borrowed from this frame.
  auto queue = std::make_shared<shell::gtk::MainQueue>();  // this thread is its main thread
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::promise<Result<void>> answered;
  auto answer = answered.get_future();
  std::thread([queue, ran, answered = std::move(answered)]() mutable {
    answered.set_value(queue->call([&]() -> Result<void> {
      *ran = true;
      return ok();
    }));
  }).detach();
  // Queued: its idle source waits in the main context, which nothing runs any more.
  ASSERT_TRUE(eventually([] { return g_main_context_pending(nullptr) == TRUE; }));
  // Closed only after the call is known to be queued. Closing earlier would test how a new call is
  // turned away, not what happens to one that is already waiting.
  queue->close();
  // A bounded wait, so a caller left hanging shows up as a failure instead of stopping the whole
  // run.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Result<void> result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), shell::gtk::ENDED);
  // Runs whatever is still in the main context. The idle source of the ended call may yet fire
  // here, and it must not run the function, whose caller has already been told that it failed.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(*ran);
  // After close() the queue takes no new work and says so through the result.
  EXPECT_FALSE(queue->post([] {}));
}

}  // namespace
}  // namespace corvinex::testing
