// Suite windows on the headless shell: settings and filled scripts, the hooks' rules in order, the zoom lock,
// the full-screen push, window events and the suite window in front.
#include "host/suite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "corvinex.h"
#include "host/download.hpp"
#include "host/host.hpp"
#include "host/inbox.hpp"
#include "host/timer.hpp"
#include "support/host_app.hpp"

namespace corvinex::host {
namespace {

using namespace std::chrono_literals;
using shell::Navigation;
using testing::comes_true;

// Exercises suite windows from their creation to their closing on the headless shell. A Suite
// builds an application with the state the host looks up and opens "suite-7" at "/home"; the tests
// then fire what a web view would raise, such as navigations, downloads and page loads, and read
// the host's reaction from the recorded loads, scripts, calls and notifications. The hooks run on
// the main thread through on_main, while work they put off as a task is waited for with
// comes_true. The last test stands apart and covers the write queue of the timer's preferences.
const std::string kKey(64, 'a');

// The shared state and the event handler are in place before open_window runs, so the window finds
// them from its first event on. The constructor can only record a failed open, so a test that
// depends on the window also asserts that it exists.
struct Suite : testing::HostApp {
  Suite() {
    app.manage(std::make_shared<Host>());
    app.manage(std::make_shared<NativeFullscreen>());
    app.manage(std::make_shared<SuiteOpener>(SuiteOpener{open_suite_window}));
    app.manage(std::make_shared<inbox::Poke>());
    // The handler captures this, so a Suite must stay where it was built; the tests keep it as a
    // local and do not move it.
    app.set_window_event_handler([this](const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
      handle_window_event(app, window, event);
    });
    auto opened = open_window(app, "suite-7", at("/home"));
    EXPECT_TRUE(opened.ok()) << opened.error();
    suite = app.window("suite-7");
  }
  url::Url at(const std::string& path) const { return *url::Url::parse(path, &origin); }
  std::string href(const std::string& path) const { return at(path).href(); }
  Navigation navigate(const std::string& url) {
    // The lambda writes to this local, which relies on on_main coming back after the lambda has
    // run. Allow is also what a hook that did not run would leave, so the Cancel checks are the
    // telling ones.
    Navigation answer = Navigation::Allow;
    app.on_main([&] { answer = suite->fire_navigation(url); });
    return answer;
  }
  void event(const std::string& label, shell::WindowEvent::Kind kind) {
    shell::WindowEvent e;
    e.kind = kind;
    app.fire_window_event(label, e);
  }
  std::shared_ptr<shell::headless::HeadlessWindow> suite;
};

TEST(SuiteWindow, SettingsScriptsAndFirstLoad) {
  Suite s;
  ASSERT_TRUE(s.suite);
  const shell::WindowSettings& settings = s.suite->settings();
  // The window is created on a blank page and "/home" follows as a separate load, which leaves
  // room to set the web view up in between.
  EXPECT_EQ(settings.url, "about:blank");
  EXPECT_EQ(settings.title, "Corvinex");
  EXPECT_EQ(settings.inner_size, (shell::LogicalSize{1280, 820}));
  EXPECT_EQ(settings.min_inner_size, (shell::LogicalSize{400, 500}));
  EXPECT_EQ(settings.title_bar, shell::TitleBar::Overlay);
  EXPECT_TRUE(settings.hidden_title);
  // The same colour as the #111113 of the unreachable page, 0x11 being 17 and 0x13 being 19, so
  // the window does not flash between them.
  EXPECT_EQ(settings.background_color, (shell::Color{17, 17, 19, 255}));
  EXPECT_EQ(settings.webview_background_color, (shell::Color{17, 17, 19, 255}));
  EXPECT_FALSE(settings.drag_drop_handler);
  EXPECT_TRUE(settings.refuse_foreign_top_moves);
  EXPECT_TRUE(settings.on_load_failed);
  ASSERT_TRUE(settings.user_agent);
  // Pins the length of the whole string, including the part before the suffix checked next. A
  // version number with more digits changes it.
  EXPECT_EQ(settings.user_agent->size(), 170u);
  EXPECT_TRUE(settings.user_agent->ends_with("PintelDesktop/0.1.23 PintelTerminal/4 CorvinexHost/2"));
  // The chrome script, the notify script and the dictation script, each filled everywhere (the dictation
  // script gets the key only where dictation can run).
  ASSERT_EQ(settings.document_start_scripts.size(), 3u);
  const std::string origin_text = s.origin.origin().ascii_serialization();
  EXPECT_NE(settings.document_start_scripts[0].find("data-titlebar"), std::string::npos);
  EXPECT_NE(settings.document_start_scripts[1].find("__corvinexNotificationClick"), std::string::npos);
  EXPECT_NE(settings.document_start_scripts[2].find("__corvinexSpeech"), std::string::npos);
  EXPECT_EQ(settings.document_start_scripts[2].find("__SPEECH_AVAILABLE__"), std::string::npos);
  for (const auto& script : settings.document_start_scripts) {
    EXPECT_EQ(script.find("__APP_ORIGIN__"), std::string::npos);
    EXPECT_EQ(script.find("__NOTIFY_KEY__"), std::string::npos);
    EXPECT_NE(script.find("\"" + origin_text + "\""), std::string::npos);
    // Compares addresses to find the dictation script, which works because the loop variable is a
    // reference into the vector. The first two scripts must contain the key; the third must
    // contain it exactly when speech is available.
    const bool keyed = &script != &settings.document_start_scripts[2] || corvinex_speech_available();
    EXPECT_EQ(script.find("\"" + kKey + "\"") != std::string::npos, keyed);
  }
  // The permission goes in before the page is asked for.
  EXPECT_EQ(s.suite->platform_calls(), 1u);
  EXPECT_EQ(s.suite->loads(), std::vector<std::string>{s.href("/home")});
}

TEST(SuiteWindow, WorkForTheFirstPageWaitsUntilAPageOfTheServiceHasLoaded) {
  Suite s;
  // Atomic, because waiting work runs as a task and may do so on another thread.
  std::atomic<int> ran{0};
  auto count = [&ran] { ++ran; };
  after_first_page(s.app, "suite-7", count);
  // The blank page the window starts on does not count, nor does a failed load with the unreachable page
  // shown in its place.
  s.suite->fire_page_load(shell::PageLoad::Started, "about:blank");
  s.suite->fire_page_load(shell::PageLoad::Finished, "about:blank");
  s.suite->fire_page_load(shell::PageLoad::Started, s.href("/home"));
  ASSERT_TRUE(s.suite->fail_load(s.href("/home")));
  EXPECT_EQ(s.suite->webview().url().value_or(""), "about:blank");
  // Gives work started by mistake the time to run before the count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran.load(), 0);
  // "Try Again" loads the page: the work runs once, as a task; work asked for afterwards runs at once.
  ASSERT_EQ(s.suite->navigate(s.href("/home")), Navigation::Allow);
  EXPECT_TRUE(comes_true([&] { return ran.load() == 1; }));
  after_first_page(s.app, "suite-7", count);
  // Read without waiting: once a page has loaded, the work runs inside the call itself.
  EXPECT_EQ(ran.load(), 2);
  // A window that open_window did not open runs it at once; a window that goes drops what waits for it.
  after_first_page(s.app, "main", count);
  EXPECT_EQ(ran.load(), 3);
  ASSERT_TRUE(open_window(s.app, "suite-8", s.at("/home")).ok());
  // The work is still waiting when the window is destroyed, so the Finished event that follows
  // must find nothing to run. The count stays at 3.
  after_first_page(s.app, "suite-8", count);
  s.event("suite-8", shell::WindowEvent::Kind::Destroyed);
  s.app.window("suite-8")->fire_page_load(shell::PageLoad::Finished, s.href("/home"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ran.load(), 3);
}

TEST(SuiteWindow, AnUnreachablePageNamesTheAddressAndLeadsOnlyBackToTheService) {
  Suite s;
  struct Case {
    std::string url;
    std::string shown;                 // the address as the page writes it
    std::optional<std::string> again;  // where "Try Again" leads
  };
  // An address of the service keeps its query and fragment in the link. Port 9 on the same host is
  // another origin and gets no link, nor does text that is not an address. The quotes, ampersand
  // and angle brackets must come out escaped, since the address is written into HTML.
  const std::vector<Case> cases{
      {s.href("/home"), s.href("/home"), s.href("/home")},
      {s.href("/task/4?tab=a#c"), s.href("/task/4?tab=a#c"), s.href("/task/4?tab=a#c")},
      {"https://203.0.113.5/x?a=\"b\"&<i>'", "https://203.0.113.5/x?a=&quot;b&quot;&amp;&lt;i&gt;&#39;",
       std::nullopt},
      {"http://127.0.0.1:9/home", "http://127.0.0.1:9/home", std::nullopt},
      {"not a url", "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<std::string> page = s.suite->fail_load(c.url);
    ASSERT_TRUE(page);
    EXPECT_EQ(s.suite->failure_pages().back(), *page);
    EXPECT_EQ(s.suite->webview().url().value_or(""), "about:blank");
    EXPECT_NE(page->find("<strong>" + c.shown + "</strong> could not be reached."), std::string::npos)
        << *page;
    // Light text on the suite's dark background.
    EXPECT_NE(page->find("background:#111113;color:#ececef"), std::string::npos);
    // Nothing runs in it, nothing loads into it, and its one way out is the service's own address.
    EXPECT_NE(page->find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
    EXPECT_EQ(page->find("<script"), std::string::npos);
    // Looks for inline event handlers: white space, "on", letters and an equals sign, as in "
    // onclick=".
    EXPECT_FALSE(std::regex_search(*page, std::regex(R"(\son[a-z]+\s*=)")));
    std::size_t links = 0;
    for (std::size_t at = page->find("<a "); at != std::string::npos; at = page->find("<a ", at + 1)) ++links;
    // Counting the links also catches one that leads elsewhere, which the search for the expected
    // link below would miss.
    EXPECT_EQ(links, c.again ? 1u : 0u);
    if (c.again) {
      EXPECT_NE(page->find("<a href=\"" + *c.again + "\" autofocus>Try Again</a>"), std::string::npos);
    }
  }
}

TEST(SuiteWindow, FailuresAreReturnedAndStopTheLoad) {
  for (const std::string failing : {"build_window", "window:with_platform_webview", "window:load"}) {
    Suite s;
    // Set after the Suite is built, so "suite-7" opens normally and the failure hits the second
    // window.
    s.app.set_failing(failing);
    auto opened = open_window(s.app, "suite-9", s.at("/home"));
    ASSERT_FALSE(opened.ok()) << failing;
    // The error names the step without its prefix: "window:load" gives "load failed". For
    // "build_window" find returns npos, and adding 1 wraps to 0, so the whole name is kept.
    EXPECT_EQ(opened.error(), failing.substr(failing.find(':') + 1) + " failed");
    if (auto built = s.app.window("suite-9")) {
      // When the load itself is the failing step it may have been recorded, so the check covers
      // the two steps that come before it.
      if (failing != "window:load") {
        EXPECT_TRUE(built->loads().empty()) << failing;
      }
    }
  }
}

TEST(SuiteWindow, ZoomRelaysCloserThanTheLockActOnce) {
  // An hour past the clock's zero, so the first relay is not close to a default time point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool acts;
  };
  // 200 ms after the first: no; 250 ms after that: no (the instant moved on); 300 ms later: yes.
  const std::vector<Step> steps{{0ms, true}, {200ms, false}, {450ms, false}, {750ms, true}, {1049ms, false}};
  ZoomLock lock;
  // The last step comes 299 ms after the accepted one at 750 ms and is refused, while exactly 300
  // ms was enough before: the limit itself is admitted.
  for (const auto& step : steps) EXPECT_EQ(lock.admit(t0 + step.at), step.acts) << step.at.count();
}

TEST(SuiteWindow, RelaysAreReadAndAlwaysCancelled) {
  Suite s;
  // The background colour needs no key.
  EXPECT_EQ(s.navigate("pintel-chrome://bg?12,34,56"), Navigation::Cancel);
  EXPECT_EQ(s.suite->background_color(), (shell::Color{12, 34, 56, 255}));
  EXPECT_EQ(s.suite->webview_background_color(), (shell::Color{12, 34, 56, 255}));
  // A wrong key does nothing.
  const std::string wrong = std::string(63, 'a') + "b";
  EXPECT_EQ(s.navigate("pintel-chrome://drag?k=" + wrong + "&n=1"), Navigation::Cancel);
  EXPECT_EQ(s.navigate("pintel-chrome://zoom?k=" + wrong + "&n=2"), Navigation::Cancel);
  EXPECT_TRUE(s.suite->calls().empty() || s.suite->calls().back() != "start_dragging");
  EXPECT_FALSE(s.suite->is_maximized().value());
  // A drag tells the page the drag ended even when it failed to start.
  s.suite->set_failing("start_dragging");
  EXPECT_EQ(s.navigate("pintel-chrome://drag?k=" + kKey + "&n=3"), Navigation::Cancel);
  ASSERT_FALSE(s.suite->scripts().empty());
  EXPECT_EQ(s.suite->scripts().back(), "window.dispatchEvent(new Event(\"corvinex:window-drag-end\"));");
  // Unknown hosts and malformed relays are cancelled without effect.
  for (const std::string url : {"pintel-chrome://speaker?x", "pintel-chrome://bg?1,2", "PINTEL-CHROME://notify",
                                "pintel-chrome:", "pintel-chrome://inbox?1"}) {
    // The scheme alone decides on the cancel, so the list has it in capitals, without a host and
    // with a host that is not known. Letting one through would make the web view try to load it.
    EXPECT_EQ(s.navigate(url), Navigation::Cancel) << url;
  }
  // The inbox relay woke the poll.
  auto& poke = s.app.state<inbox::Poke>();
  // The relay came before anything waited, so the poke has to be remembered; a wait of 1 ms is
  // then enough to find it.
  auto woke = [&poke]() -> asio::awaitable<bool> { co_return co_await poke.wait(1ms); };
  std::promise<bool> result;
  // The coroutine takes what it needs as parameters, which are copied or bound into its frame.
  // Captures would live in the lambda object, a temporary that is gone before the coroutine has
  // finished.
  s.runtime->spawn([](auto woke, std::promise<bool>& out) -> asio::awaitable<void> {
    out.set_value(co_await woke());
  }(woke, result));
  // Blocks until the coroutine has set the value, which keeps the result and the poke alive for as
  // long as it uses them.
  EXPECT_TRUE(result.get_future().get());
}

TEST(SuiteWindow, ZoomFollowsTheDesktopSetting) {
  struct Case {
    std::optional<std::string> setting;
    bool maximized_before;
    bool query_fails;
    std::string call;  // the one window change expected, "" for none
  };
  // Without a setting the window toggles between maximised and normal, and so it does for a value
  // that is neither "Minimize" nor "None".
  const std::vector<Case> cases{
      {"Minimize", false, false, "minimize"},
      {"None", false, false, ""},
      {std::nullopt, false, false, "maximize"},
      {"Maximize", true, false, "unmaximize"},
      {"lower", false, true, "maximize"},  // an unreadable state maximises
  };
  for (const auto& c : cases) {
    Suite s;
    s.app.manage(std::make_shared<DoubleClick>(DoubleClick{[c] { return c.setting; }}));
    s.suite->set_maximized(c.maximized_before);
    if (c.query_fails) s.suite->set_failing("is_maximized");
    // Taken after the set-up, so that what set_maximized may have recorded is left out of the
    // comparison.
    const std::size_t before = s.suite->calls().size();
    EXPECT_EQ(s.navigate("pintel-chrome://zoom?k=" + kKey + "&n=1"), Navigation::Cancel);
    const std::vector<std::string> all = s.suite->calls();
    const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.setting.value_or("(none)");
  }
}

TEST(SuiteWindow, RootGoesHomeAndOtherPagesLoad) {
  Suite s;
  for (const std::string root : {"/", "/?from=mail", "/#top"}) {
    EXPECT_EQ(s.navigate(s.href(root)), Navigation::Cancel) << root;
  }
  // The first load from open_window plus one for each of the three root addresses. The hook
  // cancels at once and the load to "/home" follows later, hence the wait.
  EXPECT_TRUE(comes_true([&] { return s.suite->loads().size() == 4; }));
  for (const auto& load : s.suite->loads()) EXPECT_EQ(load, s.href("/home"));
  EXPECT_EQ(s.navigate(s.href("/home")), Navigation::Allow);
  EXPECT_EQ(s.navigate("https://203.0.113.5/"), Navigation::Allow);
  // The sign-in start goes to the browser with a challenge; the page stays.
  EXPECT_EQ(s.navigate(s.href("/api/suite/auth/start?provider=google")), Navigation::Cancel);
}

TEST(SuiteWindow, NewWindowRequests) {
  Suite s;
  auto main = s.app.window("main");
  s.app.on_main([&] { s.suite->fire_new_window(s.href("/deck/present?view=audience")); });
  // The window is there before its page is asked for: what is waited for is the load.
  EXPECT_TRUE(comes_true([&] {
    // The audience page gets a window of its own, under the label "suite-1".
    auto presenter = s.app.window("suite-1");
    return presenter && presenter->loads() == std::vector<std::string>{s.href("/deck/present?view=audience")};
  }));

  // Another suite page moves this window in place (it shows the same origin).
  s.suite->set_url(s.href("/home"));
  // The move is done by a script that carries the path and query without the origin, so the page
  // can change place without a full load.
  s.app.on_main([&] { s.suite->fire_new_window(s.href("/inbox?x=1")); });
  EXPECT_TRUE(comes_true([&] {
    auto scripts = s.suite->scripts();
    return !scripts.empty() && scripts.back().find("\"/inbox?x=1\"") != std::string::npos;
  })) << ::testing::PrintToString(s.suite->scripts());

  struct Case {
    std::string url;
    std::optional<std::string> opened;
  };
  // Web, telephone and mail addresses go to the system. Fields that would attach a file are taken
  // out of a mail address, whatever their case and even when escaped, as %61ttach reads "attach";
  // "cc" and "subject" stay. The javascript and file addresses open nothing.
  const std::vector<Case> cases{
      {"https://203.0.113.5/page", "https://203.0.113.5/page"},
      {"http://203.0.113.5/", "http://203.0.113.5/"},
      {"tel:+15550100", "tel:+15550100"},
      {"mailto:a@b.example?subject=x&attach=%2Fetc%2Fpasswd", "mailto:a@b.example?subject=x"},
      {"mailto:a@b.example?ATTACHMENT=1&%61ttach=2&cc=c@d.example", "mailto:a@b.example?cc=c@d.example"},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    // The list grows over the cases, so the comparison is with its length just before the request.
    const std::size_t before = s.app.opened_urls().size();
    s.app.on_main([&] { s.suite->fire_new_window(c.url); });
    const auto opened = s.app.opened_urls();
    if (c.opened) {
      ASSERT_EQ(opened.size(), before + 1) << c.url;
      EXPECT_EQ(opened.back(), *c.opened);
    } else {
      EXPECT_EQ(opened.size(), before) << c.url;
    }
  }
  EXPECT_EQ(s.app.windows().size(), 3u);  // main, suite-7, suite-1: nothing else opened
  (void)main;
}

TEST(SuiteWindow, DownloadsGetASafeFreeName) {
  Suite s;
  const auto folder = s.home.path() / "Downloads";
  std::filesystem::create_directories(folder);
  s.app.set_download_dir(folder);
  // Takes the name "report.txt", so the first download has to find another one.
  testing::write_text(folder / "report.txt", "taken");
  struct Case {
    std::string suggested;
    std::string named;  // what the web view is told to write
    std::string saved;
  };
  // The name the web view writes and the final name differ when the name is taken: "report.txt" is
  // free in the download's own folder and becomes "report (1).txt" on leaving it. A leading dot is
  // dropped, the direction override character U+202E becomes an underscore, and an empty
  // suggestion ends as "file.bin", the last part of the address.
  const std::vector<Case> cases{{"report.txt", "report.txt", "report (1).txt"},
                                {".hidden", "hidden", "hidden"},
                                {"", "file.bin", "file.bin"},
                                {"invoice\u202etxt.exe", "invoice_txt.exe", "invoice_txt.exe"}};
  for (const auto& c : cases) {
    shell::DownloadEvent event;
    event.url = s.href("/files/file.bin");
    event.destination = folder / c.suggested;
    bool allowed = false;
    // The hook changes the event in place: it rewrites the destination and sets the target, which
    // the Finished event has to carry back.
    s.app.on_main([&] { allowed = s.suite->fire_download(event); });
    EXPECT_TRUE(allowed) << c.suggested;
    ASSERT_TRUE(event.target) << c.suggested;
    // The web view writes in a folder of this download's own, inside the Downloads folder.
    EXPECT_EQ(event.destination.filename(), c.named);
    // Canonical follows links, so a folder that merely appears to lie inside Downloads would not
    // pass.
    EXPECT_EQ(std::filesystem::canonical(event.destination.parent_path()).parent_path(), folder)
        << event.destination;
    EXPECT_EQ(std::filesystem::status(event.destination.parent_path()).permissions(),
              std::filesystem::perms::owner_all);
    // The test plays the web view here; the bytes must be on disk before the Finished event, which
    // moves them to the final name and removes the private folder.
    testing::write_text(event.destination, "bytes of " + c.saved);

    shell::DownloadEvent finished;
    finished.kind = shell::DownloadEvent::Kind::Finished;
    finished.success = true;
    finished.target = event.target;
    s.app.on_main([&] { (void)s.suite->fire_download(finished); });
    EXPECT_EQ(s.notification_titles().back(), "Download finished");
    EXPECT_EQ(testing::read_text(folder / c.saved), "bytes of " + c.saved);
    EXPECT_FALSE(std::filesystem::exists(event.destination.parent_path()));
  }

  // A download the web view did not finish leaves nothing.
  shell::DownloadEvent cut;
  cut.url = s.href("/files/cut.bin");
  cut.destination = folder / "cut.bin";
  s.app.on_main([&] { (void)s.suite->fire_download(cut); });
  ASSERT_TRUE(cut.target);
  // The partial file has a name other than the destination's, so removing just the destination
  // would leave it behind.
  testing::write_text(cut.destination.string() + ".wkdownload", "half");
  shell::DownloadEvent failed;
  // The success flag is left at its default, which counts as a failure.
  failed.kind = shell::DownloadEvent::Kind::Finished;
  failed.target = cut.target;
  s.app.on_main([&] { (void)s.suite->fire_download(failed); });
  EXPECT_EQ(s.notification_titles().back(), "Download failed");
  EXPECT_EQ(s.app.notifications().back().body, "The file could not be saved. Please try again.");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file.bin", "hidden", "invoice_txt.exe", "report (1).txt", "report.txt"}));

  // An announced length that does not fit above the reserve is refused at the start, and the notice says why.
  auto options = std::make_shared<download::Options>();
  // The whole capacity of the disk plus 64 MiB: no amount of free space can reach it, so even a
  // length of 1 byte is refused on whatever machine runs the test.
  options->reserve = std::filesystem::space(folder).capacity + (64u << 20);
  s.app.manage(options);
  shell::DownloadEvent big;
  big.url = s.href("/files/big.bin");
  big.destination = folder / "big.bin";
  big.length = 1;
  // Starts as true, so a hook that gave no answer would not pass for a refusal.
  bool allowed = true;
  s.app.on_main([&] { allowed = s.suite->fire_download(big); });
  EXPECT_FALSE(allowed);
  EXPECT_FALSE(big.target);
  EXPECT_EQ(s.app.notifications().back().body, "There is not enough free space in your Downloads folder.");

  // With no Downloads folder known the download is refused at the start, and the user is told so.
  s.app.set_download_dir(std::nullopt);
  shell::DownloadEvent nowhere;
  nowhere.url = s.href("/files/a.txt");
  nowhere.destination = "a.txt";
  allowed = true;
  s.app.on_main([&] { allowed = s.suite->fire_download(nowhere); });
  EXPECT_FALSE(allowed);
  EXPECT_EQ(s.notification_titles().back(), "Download failed");
}

TEST(SuiteWindow, FullScreenIsPushedOnChangeAndAfterEveryLoad) {
  Suite s;
  const std::string on = "document.documentElement.dataset.nativeFullscreen=\"true\";"
                         "window.dispatchEvent(new Event(\"corvinex:native-fullscreen\"));";
  const std::string off = "document.documentElement.dataset.nativeFullscreen=\"false\";"
                          "window.dispatchEvent(new Event(\"corvinex:native-fullscreen\"));";
  // Picks the full-screen scripts out of the others that the window has been sent.
  auto pushes = [&] {
    std::vector<std::string> found;
    for (const auto& script : s.suite->scripts())
      if (script.starts_with("document.documentElement.dataset.nativeFullscreen")) found.push_back(script);
    return found;
  };
  s.suite->set_fullscreen(true);
  // The three pushes find the same state, so the last two send nothing.
  for (int i = 0; i < 3; ++i) push_fullscreen_now(s.app, *s.suite, FullscreenPush::OnChange);
  EXPECT_EQ(pushes(), std::vector<std::string>{on});
  s.suite->set_fullscreen(false);
  push_fullscreen_now(s.app, *s.suite, FullscreenPush::OnChange);
  // Always repeats the "false" that OnChange has just sent, because a freshly loaded page has lost
  // the attribute.
  push_fullscreen_now(s.app, *s.suite, FullscreenPush::Always);
  EXPECT_EQ(pushes(), (std::vector<std::string>{on, off, off}));
  // A failed query: nothing on change, "false" after a load.
  s.suite->set_failing("is_fullscreen");
  push_fullscreen_now(s.app, *s.suite, FullscreenPush::OnChange);
  EXPECT_EQ(pushes().size(), 3u);
  s.app.on_main([&] { s.suite->fire_page_load(shell::PageLoad::Finished, s.href("/home")); });
  EXPECT_TRUE(comes_true([&] { return pushes().size() == 4; }));
  EXPECT_EQ(pushes().back(), off);
  // A resize event starts the on-change push.
  s.suite->set_failing("is_fullscreen", false);
  // The last state pushed was "false", so this is a change and the resize has something to report.
  s.suite->set_fullscreen(true);
  s.event("suite-7", shell::WindowEvent::Kind::Resized);
  EXPECT_TRUE(comes_true([&] { return pushes().size() == 5; }));
  EXPECT_EQ(pushes().back(), on);
}

TEST(SuiteWindow, WindowEventsCloseHideAndForget) {
  Suite s;
  auto main = s.app.window("main");
  // Gives the window a known size for the embed's rectangle to lie in.
  main->set_geometry({0, 0}, {1280, 820});
  auto mounted = mount(*main, s.app, s.origin, "doc", *url::Url::parse("https://203.0.113.5/"), Rect{0, 0, 100, 100});
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  const std::string embed = embed_label("main", "doc");
  ASSERT_TRUE(s.app.window(embed));

  // A close request on an embed closes its owner instead; "main" hides and its embeds go.
  s.event(embed, shell::WindowEvent::Kind::CloseRequested);
  EXPECT_TRUE(comes_true([&] { return !s.app.window(embed); }));
  EXPECT_TRUE(s.app.window("main"));
  EXPECT_FALSE(main->is_visible().value());

  // Closing a numbered suite window closes it.
  s.event("suite-7", shell::WindowEvent::Kind::CloseRequested);
  // The label is gone, whereas "main" above was hidden and is still there.
  EXPECT_TRUE(comes_true([&] { return !s.app.window("suite-7"); }));
}

TEST(SuiteWindow, APageLoadStartEndsTheEmbedsOfThatWindowOnly) {
  Suite s;
  // Both windows have an embed, so the check can tell ending those of "suite-7" from ending them
  // throughout the application.
  s.suite->set_geometry({0, 0}, {1280, 820});
  auto main = s.app.window("main");
  main->set_geometry({0, 0}, {1280, 820});
  const url::Url page = *url::Url::parse("https://203.0.113.5/");
  ASSERT_TRUE(mount(*s.suite, s.app, s.origin, "a", page, Rect{0, 0, 10, 10}).ok());
  ASSERT_TRUE(mount(*main, s.app, s.origin, "b", page, Rect{0, 0, 10, 10}).ok());
  s.app.on_main([&] { s.suite->fire_page_load(shell::PageLoad::Started, s.href("/inbox")); });
  // Checked straight after on_main: the embed goes while the load start is handled, before the new
  // page can mount its own.
  EXPECT_FALSE(s.app.window(embed_label("suite-7", "a")));
  EXPECT_TRUE(s.app.window(embed_label("main", "b")));
}

TEST(SuiteWindow, FocusedSuiteMapsEmbedsToTheirOwner) {
  Suite s;
  auto main = s.app.window("main");
  main->set_geometry({0, 0}, {1280, 820});
  ASSERT_TRUE(mount(*main, s.app, s.origin, "doc", *url::Url::parse("https://203.0.113.5/"), Rect{0, 0, 10, 10}).ok());
  auto timer = s.app.add_window("timer");
  auto agent = s.app.add_window("agent");
  // Pairs the focused label with the one expected. An embed counts as its owner, the timer and
  // agent windows are not suite windows, and the empty label stands for no focus at all.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"main", "main"}, {embed_label("main", "doc"), "main"}, {"suite-7", "suite-7"}, {"timer", ""}, {"agent", ""}, {"", ""}};
  for (const auto& [focused, expected] : cases) {
    // Sets the focus of every window anew, so the one focused in the previous case does not keep
    // it.
    for (const auto& window : s.app.windows()) {
      auto typed = s.app.window(window->label());
      typed->set_focused(typed->label() == focused);
    }
    auto found = focused_suite(s.app);
    EXPECT_EQ(found ? found->label() : "", expected) << focused;
  }
}

TEST(TimerStore, WaitIdleWritesWhatAStoppedRuntimeLeftQueued) {
  testing::TempDir home;
  const auto file = home / "timer-popout.json";
  auto store = timer::Store::load(file);
  std::thread releaser;
  // Declared outside the block, because the runtime's thread still uses both promises while the
  // runtime is being destroyed.
  std::promise<void> started;
  std::promise<void> release;
  {
    runtime::Runtime stopped;
    // The runtime's one thread is held until the runtime has been told to stop, so the queued write task
    // never begins.
    auto hold = [](std::promise<void>& began, std::shared_future<void> wait) -> asio::awaitable<void> {
      began.set_value();
      wait.wait();
      co_return;
    };
    stopped.spawn(hold(started, release.get_future().share()));
    // Waits until the one thread is occupied; queued any earlier, the write could run before the
    // hold.
    started.get_future().wait();
    store->update_later([](timer::Prefs& prefs) { prefs.open = true; }, stopped);
    store->update_later([](timer::Prefs& prefs) { prefs.on_top = true; }, stopped);
    // Another thread does the release, as the test's own is by then leaving the block and ending
    // the runtime, whose thread is still held. The 300 ms let that stop begin first.
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(300ms);
      release.set_value();
    });
  }
  releaser.join();
  // The queued write did not run, so the file that appears further down comes from wait_idle.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::promise<void> done;
  // Runs in a thread of its own, so the test can give up after 30 s.
  std::thread waiter([&] {
    store->wait_idle();
    done.set_value();
  });
  const bool finished = done.get_future().wait_for(30s) == std::future_status::ready;
  if (!finished) std::abort();  // a wait that never ends would hang the whole suite
  waiter.join();
  // Both changes are in the one file, though neither task ran: the preferences are changed in
  // memory and the write takes their latest state.
  EXPECT_EQ(testing::read_text(file), R"({"open":true,"on_top":true,"task":null,"ws":null})");
}

}  // namespace
}  // namespace corvinex::host
