// Suite windows in the real desktop: WebKitGTK windows built by open_window on pages of a server on
// 127.0.0.1, their injected scripts, relays and hooks, with dunst on the session bus, the recording opener,
// xdotool for the mouse and keyboard and GSettings in the test's own home.
#include <webkit2/webkit2.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/auth.hpp"
#include "host/download.hpp"
#include "host/host.hpp"
#include "host/inbox.hpp"
#include "host/media_install.hpp"
#include "host/notify.hpp"
#include "host/suite.hpp"
#include "host_gui_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/download_names.hpp"
#include "support/fake_service.hpp"
#include "support/planted_downloads.hpp"

namespace corvinex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Sends what a page wants the test to know to the server on 127.0.0.1, from any origin or frame.
constexpr const char* REPORT = R"JS(
const report = (what, value) => fetch("http://127.0.0.1:{PORT}/report?what=" + encodeURIComponent(what) +
  "&value=" + encodeURIComponent(typeof value === "string" ? value : JSON.stringify(value)), { mode: "no-cors" });
const native = () => /\[native code\]/.test(String(window.Notification));
)JS";

// A page with the report helper; {KEY} in it stands for a script expression giving the relay key.
std::string page(const std::string& head, const std::string& body, const std::string& script) {
  std::string html = "<!doctype html><html><head><meta charset=utf-8>" + head + "</head><body>" + body +
                     "<script>" + REPORT + script + "</script></body></html>";
  // In two halves, so that the page's own source never holds the whole key.
  for (std::size_t at; (at = html.find("{KEY}")) != std::string::npos;)
    html.replace(at, 5, "\"" + kKey.substr(0, 32) + "\" + \"" + kKey.substr(32) + "\"");
  return html;
}

void xdotool(const std::string& arguments) {
  // A pointer wait that never ends (--sync to where the pointer already is) fails the step, not the run.
  const std::string command = "timeout 15 xdotool " + arguments + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

class SuiteGui : public HostGuiTest {
 protected:
  void SetUp() override {
    HostGuiTest::SetUp();
    if (HasFatalFailure()) return;
    origin_ = nav::origin_from(server_.url("/"));
    app_->manage(std::shared_ptr<runtime::Runtime>(runtime_.get(), [](runtime::Runtime*) {}));
    app_->manage(std::make_shared<nav::Origin>(origin_));
    app_->manage(std::make_shared<notify::Notices>(kKey, system_clock()));
    app_->manage(std::make_shared<host::Host>());
    app_->manage(std::make_shared<host::NativeFullscreen>());
    app_->manage(std::make_shared<host::SuiteOpener>(host::SuiteOpener{host::open_suite_window}));
    app_->manage(std::make_shared<host::DoubleClick>(host::DoubleClick{shell::gtk::double_click_action}));
    app_->manage(std::make_shared<auth::Pending>());
    app_->manage(std::make_shared<inbox::Poke>());
    notify::init(*app_);
    app_->set_window_event_handler([this](const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
      host::handle_window_event(*app_, window, event);
    });
  }
  void TearDown() override {
    runtime_.reset();
    HostGuiTest::TearDown();
  }

  // A suite window as open_window builds it, with every URL its navigation hook sees recorded.
  std::shared_ptr<shell::Window> open(const std::string& label, const std::string& path,
                                      const std::function<void(shell::Window&)>& before_load = {}) {
    shell::WindowSettings settings = host::suite_settings(*app_, origin_, label);
    settings.on_navigation = [this, hook = settings.on_navigation](const std::string& url) {
      {
        std::lock_guard lock(seen_mutex_);
        seen_.push_back(url);
      }
      return hook(url);
    };
    auto built = app_->build_window(std::move(settings));
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built.ok()) return nullptr;
    EXPECT_TRUE(media::install(**built, origin_).ok());
    if (before_load) before_load(**built);
    EXPECT_TRUE((*built)->webview().load(server_.url(path)).ok());
    return *built;
  }
  // The relay loads the navigation hook saw for `host`.
  std::vector<std::string> relays(const std::string& host) {
    std::lock_guard lock(seen_mutex_);
    std::vector<std::string> found;
    for (const auto& url : seen_)
      if (url.starts_with("pintel-chrome://" + host)) found.push_back(url);
    return found;
  }
  std::string shown(const std::shared_ptr<shell::Window>& window) { return window->webview().url().value_or(""); }
  // Waits until the window shows `url`: it tells its page's address once its own main loop has heard of it,
  // which may be after the page and its frames have run and reported.
  ::testing::AssertionResult comes_to_show(const std::shared_ptr<shell::Window>& window,
                                           const std::string& url) {
    if (eventually([&] { return shown(window) == url; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window shows " << shown(window) << ", not " << url;
  }
  // A point of the page, on the screen.
  std::pair<int, int> screen(const std::shared_ptr<shell::Window>& window, int x, int y) {
    auto at = window->inner_position();
    EXPECT_TRUE(at.ok());
    return {at.value_or({}).x + x, at.value_or({}).y + y};
  }
  void press_at(const std::shared_ptr<shell::Window>& window, int x, int y, const std::string& what) {
    auto [sx, sy] = screen(window, x, y);
    xdotool("mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) + " " + what);
  }
  std::size_t count_in_bus(const std::string& text) {
    const std::string log = bus_log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>();
  nav::Origin origin_ = nav::builtin_origin();
  std::mutex seen_mutex_;
  std::vector<std::string> seen_;
};

TEST_F(SuiteGui, ScriptsOnlyOnTheServiceOriginTopFrameAndTheKeyStaysInTheirClosure) {
  server_.page("/frame", page("", "", "report('frame', { native: native(), click: typeof window.__corvinexNotificationClick });"));
  server_.page("/home", page("", "<iframe src='/frame'></iframe><h1>Suite</h1>", R"JS(
    report("top", { native: native(), click: typeof window.__corvinexNotificationClick,
                    permission: Notification.permission });
    const key = {KEY};
    const one = new Notification("First of two", { body: "one" });
    const two = new Notification("Second of two", { body: "two", data: { url: "/elsewhere" } });
    one.onclick = (event) => { event.preventDefault(); report("clicked", location.href); };
    one.data = { url: "/elsewhere" };
    let closes = 0;
    two.addEventListener("close", () => { closes += 1; });
    two.close();
    two.close();
    const attributes = [...document.querySelectorAll("*")].some((e) => [...e.attributes].some((a) => a.value.includes(key)));
    const globals = Object.getOwnPropertyNames(window).some((name) => {
      try { return String(window[name]).includes(key); } catch (e) { return false; }
    });
    const stored = JSON.stringify({ ...localStorage }).includes(key) || JSON.stringify({ ...sessionStorage }).includes(key);
    report("leak", { attributes, globals, stored, html: document.documentElement.outerHTML.includes(key), closes });
  )JS"));
  server_.page("/other", page("", "", "report('other', { native: native(), click: typeof window.__corvinexNotificationClick });"));
  run([&] {
    const std::string home = server_.url("/home");
    auto suite = open("suite-1", "/home");
    ASSERT_TRUE(suite);
    EXPECT_EQ(server_.reported("top").at(0), R"({"native":false,"click":"function","permission":"granted"})");
    EXPECT_EQ(server_.reported("frame").at(0), R"({"native":true,"click":"undefined"})");

    // Two notifications made in one task are two calls on the bus; the double close relays once.
    EXPECT_TRUE(bus_shows("string \"First of two\""));
    EXPECT_TRUE(bus_shows("string \"Second of two\""));
    EXPECT_EQ(count_in_bus("member=Notify"), 2u);
    EXPECT_TRUE(bus_shows("member=CloseNotification"));
    const auto leak = server_.reported("leak");
    ASSERT_EQ(leak.size(), 1u);
    EXPECT_EQ(leak[0], R"({"attributes":false,"globals":false,"stored":false,"html":false,"closes":1})");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count_in_bus("member=CloseNotification"), 1u);
    EXPECT_EQ(relays("notify").size(), 3u);

    // A click runs the page's handler; preventDefault() keeps the page where it is.
    ASSERT_TRUE(eventually([] { return dunstctl({"count", "displayed"}).out.starts_with("1"); }));
    EXPECT_EQ(dunstctl({"action", "0"}).exit_code, 0);
    EXPECT_EQ(server_.reported("clicked").at(0), home);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(shown(suite), home);

    // Another origin gets neither the replaced interface nor the click function.
    ASSERT_TRUE(suite->webview().load(server_.other_origin_url("/other")).ok());
    EXPECT_EQ(server_.reported("other").at(0), R"({"native":true,"click":"undefined"})");
  });
}

// A page whose header strip is the title bar, with a button in it, on a background given in oklch.
const std::string kChromeHead =
    "<style>html,body{margin:0;height:100%}body{background:oklch(0.62 0.16 150)}"
    "header{height:60px}#menu{position:absolute;left:300px;top:10px;width:120px;height:40px}</style>";
const std::string kChromeBody = "<header data-window-drag><button id=menu>Menu</button></header><p>Suite</p>";
const std::string kChromeScript = R"JS(
  const ups = [];
  for (const type of ["pointerup", "mouseup"]) {
    window.addEventListener(type, (e) => { ups.push(type + (e.isTrusted ? "" : "*")); report("ups", ups.join(",")); }, true);
  }
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const context = canvas.getContext("2d");
  context.fillStyle = getComputedStyle(document.body).backgroundColor;
  context.fillRect(0, 0, 1, 1);
  const pixel = context.getImageData(0, 0, 1, 1).data;
  report("expected", pixel[0] + "," + pixel[1] + "," + pixel[2]);
  window.reportFrames = () => report("frames", [...document.querySelectorAll("iframe")].map((f) => f.contentWindow.location.href).join(","));
)JS";

TEST_F(SuiteGui, RelaysColourTheWindowAndDragItWithOneSyntheticRelease) {
  server_.page("/chrome", page(kChromeHead, kChromeBody, kChromeScript));
  run([&] {
    auto suite = open("suite-1", "/chrome");
    ASSERT_TRUE(suite);
    const auto expected = server_.reported("expected");
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_NE(expected[0], "0,0,0");
    // The colour is reported once, as sRGB bytes, whatever syntax the page used.
    EXPECT_TRUE(eventually([&] { return relays("bg") == std::vector<std::string>{"pintel-chrome://bg?" + expected[0]}; }))
        << ::testing::PrintToString(relays("bg"));
    ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));

    // A press on a control in the strip sends nothing, by the time the page has taken its release.
    press_at(suite, 360, 30, "click 1");
    EXPECT_EQ(server_.reported("ups", 2).size(), 2u);
    EXPECT_TRUE(relays("drag").empty());

    // Dragging the strip moves the window; the page gets one synthetic pointerup and mouseup.
    const auto before = suite->inner_position();
    ASSERT_TRUE(before.ok());
    press_at(suite, 100, 30, "mousedown 1");
    ASSERT_TRUE(eventually([&] { return relays("drag").size() == 1; }));
    // The window manager takes the pointer only once the program's request has reached it, and moves the
    // window on the motions after that: the pointer moves on until the window has followed.
    auto moved = [&] {
      auto now = suite->inner_position();
      return now.ok() && now.value().x - before.value().x > 60 && now.value().y - before.value().y > 40;
    };
    xdotool("mousemove_relative --sync 60 40");
    xdotool("mousemove_relative --sync 60 40");
    for (int step = 0; step < 40 && !eventually(moved, std::chrono::seconds(1)); ++step)
      xdotool("mousemove_relative --sync 1 1");
    xdotool("mouseup 1");
    EXPECT_TRUE(eventually(moved));
    // The button's own click released for real; the drag's release is the synthetic pair alone. Reports
    // may arrive out of order: the longest one holds every release.
    const std::string releases = "pointerup,mouseup,pointerup*,mouseup*";
    EXPECT_EQ(server_.reported("ups", 4).size(), 4u);
    std::this_thread::sleep_for(1s);
    const auto ups = server_.reported("ups");
    ASSERT_FALSE(ups.empty());
    EXPECT_EQ(*std::max_element(ups.begin(), ups.end(), [](const std::string& a, const std::string& b) {
      return a.size() < b.size();
    }), releases);
    EXPECT_TRUE(relays("drag").at(0).starts_with("pintel-chrome://drag?k=" + kKey + "&n="));

    // No relay ever loaded: every frame still shows its first empty document.
    ASSERT_TRUE(suite->webview().evaluate_script("reportFrames()").ok());
    const auto frames = server_.reported("frames");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], "about:blank,about:blank");
  });
}

// A page script that patches, after the program's scripts have run, every built-in those scripts once called
// with the relay key, and notes each one that is handed the key.
constexpr const char* kPatches = R"JS(
  const key = {KEY};
  const handed = [];
  const look = (name, values) => {
    for (const value of values) {
      try { if (String(value).includes(key) && !handed.includes(name)) handed.push(name); } catch (e) {}
    }
  };
  const wrap = (object, name) => {
    const original = object[name];
    object[name] = function (...values) { look(name, values); return original.apply(this, values); };
  };
  wrap(URLSearchParams.prototype, "append");
  wrap(URLSearchParams.prototype, "set");
  wrap(window, "encodeURIComponent");
  wrap(Element.prototype, "setAttribute");
  wrap(Node.prototype, "appendChild");
  wrap(Function.prototype, "call");
  const text = URLSearchParams.prototype.toString;
  URLSearchParams.prototype.toString = function () { const t = text.apply(this); look("toString", [t]); return t; };
  const frameWindow = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "contentWindow");
  Object.defineProperty(HTMLIFrameElement.prototype, "contentWindow", { configurable: true, get() {
    const real = frameWindow.get.apply(this);
    return real && { location: { replace: (u) => { look("contentWindow", [u]); real.location.replace(u); } } };
  } });
  const src = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "src");
  Object.defineProperty(HTMLIFrameElement.prototype, "src", { configurable: true,
    get() { return src.get.apply(this); }, set(v) { look("src", [v]); src.set.apply(this, [v]); } });
  const connected = Object.getOwnPropertyDescriptor(Node.prototype, "isConnected");
  Object.defineProperty(Node.prototype, "isConnected", { configurable: true, get() { return connected.get.apply(this); } });
  window.check = () => report("handed", handed.join(",") || "none");
  new Notification("Patched page", { body: "after the patches" });
)JS";

TEST_F(SuiteGui, BuiltInsPatchedByThePageNeverSeeTheRelayKey) {
  server_.page("/patched", page(kChromeHead, kChromeBody, kChromeScript + std::string(kPatches)));
  run([&] {
    auto suite = open("suite-1", "/patched");
    ASSERT_TRUE(suite);
    ASSERT_EQ(server_.reported("expected").size(), 1u);
    ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
    // The relays still work: a notification, then a drag of the strip.
    EXPECT_TRUE(bus_shows("string \"Patched page\""));
    press_at(suite, 100, 30, "mousedown 1");
    ASSERT_TRUE(eventually([&] { return relays("drag").size() == 1; }));
    xdotool("mouseup 1");
    EXPECT_TRUE(relays("drag").at(0).starts_with("pintel-chrome://drag?k=" + kKey + "&n=1"));
    ASSERT_TRUE(suite->webview().evaluate_script("check()").ok());
    EXPECT_EQ(server_.reported("handed").at(0), "none");
  });
}

// A page that listens, through the Navigation API, to every frame it can reach from the moment each is
// inserted (an empty frame's load event fires within the insertion). Navigate events skip a frame's first
// empty document, so the page makes that document its own at once, and soon loads a page of its own in the
// frame, for the frames the program uses again. It counts what the events show.
constexpr const char* kNavigateWatch = R"JS(
  const key = {KEY};
  const seen = { frames: 0, owned: 0, events: 0, relays: 0, keyed: 0, control: 0 };
  const found = new WeakSet();
  const watched = new WeakSet();
  const owned = new WeakSet();
  const watch = (frame) => {
    try {
      const view = frame.contentWindow;
      if (!view) return;
      if (view.navigation && !watched.has(view.navigation)) {
        watched.add(view.navigation);
        view.navigation.addEventListener("navigate", (event) => {
          const address = event.destination.url;
          seen.events += 1;
          if (address.startsWith("pintel-chrome:")) seen.relays += 1;
          if (address.includes(key)) seen.keyed += 1;
          if (address.endsWith("?control")) seen.control += 1;
        });
      }
      if (view.location.search === "?own" && !owned.has(view.document)) {
        owned.add(view.document);
        report("owned" + location.search, (seen.owned += 1));
      }
      if (found.has(frame) || frame.id === "own") return;
      found.add(frame);
      seen.frames += 1;
      view.document.open();
      view.document.write("<p>the page's own</p>");
      view.document.close();
      setTimeout(() => { if (frame.isConnected) frame.contentWindow.location.replace("/blank?own"); }, 50);
    } catch (e) {}
  };
  const scan = () => document.querySelectorAll("iframe").forEach(watch);
  document.addEventListener("load", (event) => { if (event.target instanceof HTMLIFrameElement) watch(event.target); }, true);
  new MutationObserver(scan).observe(document.documentElement, { childList: true, subtree: true });
  setInterval(scan, 5);
  // The page's own frames: a relay load without a key, then, from a loaded page, a relay load and a page.
  window.control = () => {
    const relay = document.createElement("iframe");
    document.documentElement.appendChild(relay);
    relay.contentWindow.location.replace("pintel-chrome://inbox?page");
    const own = document.createElement("iframe");
    own.id = "own";
    own.onload = () => {
      own.onload = null;
      own.contentWindow.location.replace("pintel-chrome://inbox?own");
      setTimeout(() => own.contentWindow.location.replace("/blank?control"), 300);
    };
    own.src = "/blank";
    document.body.appendChild(own);
  };
  const ownAt = () => { try { return document.getElementById("own").contentWindow.location.search; } catch (e) { return ""; } };
  window.check = () => report("navigate", { api: typeof navigation, ...seen, own: ownAt() });
)JS";

// The relay frames' pending addresses carry the key. WebKitGTK ships the Navigation API switched off, and the
// shell leaves it so; a page must not read the key there even when a later release switches it on.
TEST_F(SuiteGui, NoNavigateEventShowsThePageTheRelayKey) {
  server_.page("/blank", "<!doctype html><p>blank</p>");
  server_.page("/watch", page(kChromeHead, kChromeBody, kChromeScript + std::string(kNavigateWatch)));
  run([&] {
    for (const bool switched_on : {false, true}) {
      SCOPED_TRACE(switched_on ? "the Navigation API switched on" : "as shipped");
      const std::string label = switched_on ? "suite-2" : "suite-1";
      auto suite = open(label, "/watch?" + label, [&](shell::Window& window) {
        if (!switched_on) return;
        ASSERT_TRUE(window.webview()
                        .with_platform_webview([](void* view) {
                          WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
                          WebKitFeatureList* features = webkit_settings_get_all_features();
                          for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
                            WebKitFeature* feature = webkit_feature_list_get(features, i);
                            if (std::string_view(webkit_feature_get_identifier(feature)) == "NavigationAPI")
                              webkit_settings_set_feature_enabled(settings, feature, TRUE);
                          }
                          webkit_feature_list_unref(features);
                        })
                        .ok());
      });
      ASSERT_TRUE(suite);
      const std::size_t round = switched_on ? 1 : 0;
      ASSERT_EQ(server_.reported("expected", round + 1).size(), round + 1);
      ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
      // Every keyed relay: two drags of the strip (the second once the page has loaded a page of its own in
      // the strip's frame and the colour's), a notification, a dictation start and its abort.
      for (int x : {100, 160}) {
        if (x == 160) {
          EXPECT_EQ(server_.reported("owned?" + label, 2).size(), 2u);
        }
        const std::size_t drags = relays("drag").size();
        press_at(suite, x, 30, "mousedown 1");
        ASSERT_TRUE(eventually([&] { return relays("drag").size() > drags; }));
        xdotool("mouseup 1");
      }
      ASSERT_TRUE(
          suite->webview().evaluate_script("new Notification('Watched', { body: 'by the page' })").ok());
      ASSERT_TRUE(eventually([&] { return count_in_bus("string \"Watched\"") == round + 1; }));
      const std::size_t speech = relays("speech").size();
      ASSERT_TRUE(suite->webview()
                      .evaluate_script("const r = new webkitSpeechRecognition(); r.start(); r.abort();")
                      .ok());
      EXPECT_TRUE(eventually([&] { return relays("speech").size() >= speech + 2; }));
      const std::size_t inbox = relays("inbox").size();
      ASSERT_TRUE(suite->webview().evaluate_script("control()").ok());
      EXPECT_TRUE(eventually([&] { return relays("inbox").size() >= inbox + 2; }));
      // What the page saw is all there is once its own frame has made its last move.
      std::string last;
      EXPECT_TRUE(eventually(
          [&] {
            const std::size_t checks = server_.reported("navigate", 0).size();
            if (!suite->webview().evaluate_script("check()").ok()) return false;
            const auto reports = server_.reported("navigate", checks + 1);
            if (reports.size() <= checks) return false;
            last = reports.back();
            auto now = json::parse_strict(last);
            return now.ok() && (*now)["own"] == "?control";
          },
          60s))
          << last;
      const auto seen = json::parse_strict(last);
      ASSERT_TRUE(seen.ok()) << last;
      // The page reached every relay frame before its load: the colour's, the strip's, the notification's,
      // the two of dictation and its own.
      EXPECT_GE((*seen)["frames"].get<int>(), 6) << last;
      EXPECT_EQ((*seen)["keyed"], 0) << last;
      if (switched_on) {
        // The check can see: the interface is there and shows the page the move of its own frame.
        EXPECT_EQ((*seen)["api"], "object") << last;
        EXPECT_EQ((*seen)["control"], 1) << last;
      }
      ASSERT_TRUE(suite->close().ok());
    }
  });
}

TEST_F(SuiteGui, AFrameOfAnotherOriginMovesTheWindowOnlyWithAGesture) {
  // The same site on another port: the web view's own guard, which stops frames of other sites, lets these
  // by.
  PageServer other;
  const std::string arrived =
      "<script>fetch('" + server_.url("/report") +
      "?what=arrived&value=' + encodeURIComponent(location.search), { mode: 'no-cors' });"
      "</script>";
  other.page("/away", "<!doctype html><p>Away</p>" + arrived);
  // The frame says it is about to move the window, then moves it; with a link over it for a real click.
  auto frame = [&](const std::string& head, const std::string& how) {
    return "<!doctype html><html><head>" + head +
           "</head><body style='margin:0'>"
           "<a target=_top href='/away?from=click' style='display:block;width:400px;height:300px'>away</a>"
           "<script>const how = '" +
           how + "'; if (how) fetch('" + server_.url("/report") +
           "?what=tried&value=' + how, { mode: 'no-cors' }).finally(() => "
           "{ top.location = 'http://127.0.0.1:{PORT}/away?from=' + how; });</script></body></html>";
  };
  other.page("/frame", frame("", "script"));
  other.page("/quiet", frame("<meta name=referrer content=no-referrer>", "quiet"));
  other.page("/still", frame("", ""));
  auto framed = [&](const std::string& path) {
    return page("<style>body{margin:0}iframe{border:0;width:400px;height:300px}</style>",
                "<iframe src='" + other.url(path) + "'></iframe>",
                "report('top', location.pathname);"
                "addEventListener('load', () => report('loaded', location.pathname));");
  };
  server_.page("/framed", framed("/frame"));
  server_.page("/framed-quiet", framed("/quiet"));
  server_.page("/framed-still", framed("/still"));
  server_.page("/leaves",
               page("", "<p>Leaves</p>",
                    "setTimeout(() => location.assign('" + other.url("/away?from=page") + "'), 200);"));
  // A load of the program's own that the service redirects to another site.
  FakeService redirector;
  redirector.script("GET", "/pages/go",
                    FakeService::Answer::text(302, "", {{"Location", other.url("/away?from=redirect")}}));
  run([&] {
    auto suite = open("suite-1", "/framed");
    ASSERT_TRUE(suite);
    // Without a gesture, whether or not the frame sends a Referer, the window stays.
    for (const std::string how : {"script", "quiet"}) {
      if (how == "quiet") {
        ASSERT_TRUE(suite->webview().load(server_.url("/framed-quiet")).ok());
      }
      EXPECT_EQ(server_.reported("tried", how == "script" ? 1 : 2).back(), how);
      const std::string framed = server_.url(how == "script" ? "/framed" : "/framed-quiet");
      EXPECT_TRUE(comes_to_show(suite, framed));
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(shown(suite), framed);
      EXPECT_TRUE(server_.reported("arrived", 1, 1s).empty());
    }
    // The page itself may leave without a gesture, and a load of the program's own may be redirected away.
    ASSERT_TRUE(suite->webview().load(server_.url("/leaves")).ok());
    EXPECT_EQ(server_.reported("arrived").at(0), "?from=page");
    ASSERT_TRUE(suite->webview().load(redirector.origin() + "/pages/go").ok());
    EXPECT_EQ(server_.reported("arrived", 2).back(), "?from=redirect");
    // A click in the frame is the user's own: the window follows it.
    ASSERT_TRUE(suite->webview().load(server_.url("/framed-still")).ok());
    EXPECT_EQ(server_.reported("top", 3).back(), "/framed-still");
    // The click goes once the frame's link is there: the window's load ends after its frame's.
    EXPECT_TRUE(eventually([&] {
      const auto loaded = server_.reported("loaded", 0);
      return std::find(loaded.begin(), loaded.end(), "/framed-still") != loaded.end();
    }));
    ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
    press_at(suite, 100, 100, "click 1");
    EXPECT_EQ(server_.reported("arrived", 3).back(), "?from=click");
    EXPECT_TRUE(comes_to_show(suite, other.url("/away?from=click")));
  });
}

// What vouches for a move of the frame's own never vouches for a move of the window to the same address
// later.
TEST_F(SuiteGui, AFramesOwnNavigationsNeverVouchForALaterMoveOfTheWindow) {
  PageServer other;
  // Every page of the other origin says where it arrived, as the top frame or in a frame.
  const std::string at = "<script>fetch('" + server_.url("/report") +
                         "?what=at&value=' + encodeURIComponent((top === window ? 'top:' : 'frame:') + "
                         "location.pathname + location.search), { mode: 'no-cors' });</script>";
  // Then, in a frame and when `when` holds, tries to move the window to `target` once it has said so.
  auto tries = [&](const std::string& when, const std::string& target) {
    return "<script>if (top !== window && " + when +
           ") addEventListener('load', () => setTimeout(() => fetch('" + server_.url("/report") +
           "?what=tried&value=' + encodeURIComponent(" + target +
           "), { mode: 'no-cors' }).finally(() => { top.location = " + target + "; }), 0));</script>";
  };
  // 1. Clicked once in the frame, the frame lands on a page that moves the frame on, and that page moves the
  //    window to where the click went.
  const std::string clicked = other.url("/landing?by=click");
  other.page("/clicked",
             "<!doctype html><body style='margin:0'><a href='/landing?by=click' "
             "style='display:block;width:400px;height:300px'>in the frame</a>" +
                 at);
  other.page("/landing", "<!doctype html><p>Landing</p>" + at +
                             "<script>if (top !== window) addEventListener('load', () => setTimeout(() => "
                             "location.assign('/moved'), 0));</script>");
  other.page("/moved", "<!doctype html><p>Moved</p>" + at + tries("true", "'" + clicked + "'"));
  // 2. The frame moves on by itself once the window's page has loaded (a move before would replace its
  //    history entry), goes back with history.back(), and, back, moves the window there.
  other.page("/first",
             "<!doctype html><p>First</p>" + at +
                 "<script>const back = window.name === 'went';"
                 "if (top !== window && !back) { window.name = 'went'; addEventListener('message', "
                 "(event) => { if (event.data === 'loaded') location.assign('/second'); }); }</script>" +
                 tries("back", "location.href"));
  other.page("/second",
             "<!doctype html><p>Second</p>" + at +
                 "<script>addEventListener('load', () => setTimeout(() => history.back(), 0));</script>");
  auto framed = [&](const std::string& path) {
    return page("<style>body{margin:0}iframe{border:0;width:400px;height:300px}</style>",
                "<iframe src='" + other.url(path) + "'></iframe>",
                "report('top', location.pathname);"
                "addEventListener('load', () => frames[0].postMessage('loaded', '*'));");
  };
  server_.page("/framed-clicked", framed("/clicked"));
  server_.page("/framed-first", framed("/first"));
  run([&] {
    struct Case {
      std::string page;
      std::vector<std::string> frame;  // where the frame arrives, in order
      std::string target;              // where it then tries to move the window
    };
    const Case cases[] = {
        {"/framed-clicked", {"frame:/clicked", "frame:/landing?by=click", "frame:/moved"}, clicked},
        {"/framed-first", {"frame:/first", "frame:/second", "frame:/first"}, other.url("/first")},
    };
    std::size_t tried = 0, tops = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.page);
      const std::size_t before = server_.reported("at", 0).size();
      auto suite = open("suite-" + std::to_string(++tops), c.page);
      ASSERT_TRUE(suite);
      EXPECT_EQ(server_.reported("top", tops).back(), c.page);
      if (c.page == "/framed-clicked") {
        ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
        ASSERT_EQ(server_.reported("at", before + 1).at(before), "frame:/clicked");
        press_at(suite, 100, 100, "click 1");
      }
      EXPECT_EQ(server_.reported("tried", ++tried).back(), c.target);
      // The frame's reports of where it arrived may reach the server after its report of the try.
      server_.reported("at", before + c.frame.size());
      EXPECT_TRUE(comes_to_show(suite, server_.url(c.page)));
      // The move is refused: the window stays, and no page arrives as the top frame.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(shown(suite), server_.url(c.page));
      auto arrived = server_.reported("at", 0);
      arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(arrived, c.frame);
      ASSERT_TRUE(suite->close().ok());
    }
  });
}

// The desktop's double-click action, set with gsettings in the test's own configuration folder.
class SuiteZoomGui : public SuiteGui {
 protected:
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    SuiteGui::SetUp();
  }
  void set_action(const std::string& action) {
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=keyfile",
                                       "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                       "HOME=" + home_.path().string()};
    auto set = run_process({"/usr/bin/gsettings", "set", "org.gnome.desktop.wm.preferences",
                            "action-double-click-titlebar", action},
                           "", env);
    ASSERT_EQ(set.exit_code, 0) << set.out;
  }
  void double_click_strip(const std::function<bool(shell::Window&)>& done) {
    server_.page("/chrome", page(kChromeHead, kChromeBody, kChromeScript));
    run([&] {
      auto suite = open("suite-1", "/chrome");
      ASSERT_TRUE(suite);
      ASSERT_EQ(server_.reported("expected").size(), 1u);
      ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
      press_at(suite, 100, 30, "click --repeat 2 --delay 120 1");
      EXPECT_TRUE(eventually([&] { return relays("zoom").size() == 1; })) << ::testing::PrintToString(seen_);
      EXPECT_TRUE(eventually([&] { return done(*suite); }));
    });
  }
};

TEST_F(SuiteZoomGui, ADoubleClickMinimisesUnderTheMinimizeAction) {
  set_action("minimize");
  double_click_strip([](shell::Window& window) { return window.is_minimized().value_or(false); });
}

TEST_F(SuiteGui, HooksRouteLinksSignInRootAndDownloads) {
  server_.page("/home", page("", "<h1>Home</h1>", "report('home', location.href);"));
  server_.page("/hooks", page("<style>body{margin:0}a{display:block;height:40px;margin:0 0 10px;width:400px}</style>",
                              "<a target=_blank href='/inbox?x=1#n'>in place</a>"
                              "<a target=_blank href='http://203.0.113.5/x'>web</a>"
                              "<a target=_blank href='mailto:a@b.example?subject=x&amp;attach=%2Fetc%2Fpasswd'>mail</a>"
                              "<a target=_blank href=\"javascript:report('js','ran')\">script</a>"
                              "<a target=_blank href='file:///etc/hostname'>file</a>"
                              "<a target=_blank href='/deck/present?view=audience'>present</a>",
                              "window.__corvinexNavigate = (path) => { report('routed', path); return true; };"
                              "report('hooks', location.href);"));
  server_.attachment("/api/suite/chat/messages/m1/files/f1/download", "chat bytes", "notes.txt");
  server_.attachment("/files/dl", "web-view bytes", ".bashrc");
  const auto downloads = home_ / "Downloads";
  std::filesystem::create_directories(downloads);
  write_text(downloads / "bashrc", "taken");
  run([&] {
    auto suite = open("suite-3", "/hooks");
    ASSERT_TRUE(suite);
    ASSERT_EQ(server_.reported("hooks").size(), 1u);
    ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
    auto click_link = [&](int index) { press_at(suite, 100, 50 * index + 20, "click 1"); };

    click_link(0);
    EXPECT_EQ(server_.reported("routed").at(0), "/inbox?x=1#n");
    click_link(1);
    click_link(2);
    EXPECT_TRUE(eventually([&] { return opened().size() == 2; }));
    click_link(3);
    click_link(4);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(opened(), (std::vector<std::string>{"http://203.0.113.5/x", "mailto:a@b.example?subject=x"}));
    EXPECT_TRUE(server_.reported("js", 1, 1s).empty());
    EXPECT_EQ(shown(suite), server_.url("/hooks"));

    click_link(5);
    EXPECT_TRUE(eventually([&] {
      auto presenter = app_->get_window("suite-1");
      return presenter && shown(presenter) == server_.url("/deck/present?view=audience");
    }));

    // The sign-in start goes to the browser with a challenge; the page stays.
    ASSERT_TRUE(suite->webview().evaluate_script("location.assign('/api/suite/auth/start?next=1')").ok());
    ASSERT_TRUE(eventually([&] { return opened().size() == 3; }));
    const std::string prefix = server_.url("/api/suite/auth/start?next=1&desktop=");
    ASSERT_TRUE(opened()[2].starts_with(prefix)) << opened()[2];
    EXPECT_EQ(opened()[2].size() - prefix.size(), 43u);
    EXPECT_EQ(shown(suite), server_.url("/hooks"));

    // A chat attachment is saved natively; a web-view download gets a safe, free name.
    ASSERT_TRUE(suite->webview().evaluate_script("location.assign('/api/suite/chat/messages/m1/files/f1/download')").ok());
    EXPECT_TRUE(eventually([&] { return read_text(downloads / "notes.txt") == "chat bytes"; }));
    ASSERT_TRUE(suite->webview().evaluate_script("location.assign('/files/dl')").ok());
    EXPECT_TRUE(eventually([&] { return read_text(downloads / "bashrc (1)") == "web-view bytes"; }));
    EXPECT_EQ(read_text(downloads / "bashrc"), "taken");
    EXPECT_FALSE(std::filesystem::exists(downloads / ".bashrc"));

    // The suite's root is its home page.
    ASSERT_TRUE(suite->webview().evaluate_script("location.assign('/?from=x')").ok());
    EXPECT_EQ(server_.reported("home").at(0), server_.url("/home"));
  });
}

TEST_F(SuiteGui, FullScreenIsPushedOnceOnEnteringAndOnceOnLeaving) {
  server_.page("/fs", page("", "<h1>Full</h1>", R"JS(
    const seen = [];
    window.addEventListener("corvinex:native-fullscreen", () => {
      seen.push(document.documentElement.dataset.nativeFullscreen + "/" + document.documentElement.dataset.titlebar);
      report("fs", seen.join(","));
    });
  )JS"));
  run([&] {
    auto suite = open("suite-1", "/fs");
    ASSERT_TRUE(suite);
    // A finished load always pushes.
    EXPECT_EQ(server_.reported("fs").at(0), "false/overlay");
    ASSERT_TRUE(app_->set_menu(app_->default_menu()).ok());
    ASSERT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
    xdotool("key F11");
    ASSERT_TRUE(eventually([&] { return suite->is_fullscreen().value_or(false); }));
    EXPECT_EQ(server_.reported("fs", 2).back(), "false/overlay,true/fullscreen");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(eventually([&] { return suite->is_focused().value_or(false); }));
    xdotool("key F11");
    ASSERT_TRUE(eventually([&] { return !suite->is_fullscreen().value_or(true); }));
    EXPECT_EQ(server_.reported("fs", 3).back(), "false/overlay,true/fullscreen,false/overlay");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server_.reported("fs").size(), 3u);
  });
}

TEST_F(SuiteGui, AnEmbedSitsOverItsOwnerFollowsItAndEndsWithItsPage) {
  server_.page("/owner", page("", "<h1>Owner</h1>", "report('owner', location.href);"));
  server_.page("/embedded", page("", "<p>Embedded</p>", "report('embedded', location.href);"));
  run([&] {
    auto owner = open("suite-2", "/owner");
    ASSERT_TRUE(owner);
    ASSERT_EQ(server_.reported("owner").size(), 1u);
    ASSERT_TRUE(eventually([&] { return owner->is_focused().value_or(false); }));
    const url::Url page_url = *url::Url::parse(server_.url("/embedded"));
    const host::Rect rect{40, 60, 300, 200};
    auto mounted = host::mount(*owner, *app_, origin_, "doc", page_url, rect);
    ASSERT_TRUE(mounted.ok()) << mounted.error();
    auto embed = app_->get_window("embed-suite-2-doc");
    ASSERT_TRUE(embed);
    EXPECT_EQ(server_.reported("embedded").size(), 1u);
    // Where the placement says: the rectangle over the owner's content.
    auto placed = [&] {
      auto base = owner->inner_position();
      auto at = embed->inner_position();
      auto size = embed->inner_size();
      return base.ok() && at.ok() && size.ok() && at.value().x == base.value().x + 40 &&
             at.value().y == base.value().y + 60 && size.value().width == 300 && size.value().height == 200;
    };
    EXPECT_TRUE(eventually(placed));

    // The same URL again does not reload it.
    ASSERT_TRUE(host::mount(*owner, *app_, origin_, "doc", page_url, rect).ok());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server_.reported("embedded").size(), 1u);

    // Moving the owner moves it.
    auto before = owner->inner_position();
    ASSERT_TRUE(before.ok());
    xdotool("mousemove 5 5");
    ASSERT_TRUE(owner->set_position({before.value().x + 90, before.value().y + 50}).ok());
    EXPECT_TRUE(eventually([&] {
      auto now = owner->inner_position();
      return now.ok() && now.value().x != before.value().x && placed();
    }));

    // A new page in the owner ends it.
    ASSERT_TRUE(owner->webview().load(server_.url("/owner")).ok());
    EXPECT_TRUE(eventually([&] { return app_->get_window("embed-suite-2-doc") == nullptr; }));
  });
}

// ---- Downloads a frame of another origin starts in a suite page ----

// A frame of another origin for `url`, put into the suite page by the test, as a page could do itself.
void frame(const std::shared_ptr<shell::Window>& suite, const std::string& url) {
  const std::string quoted = json::Json(url).dump();
  EXPECT_TRUE(suite->webview()
                  .evaluate_script("{ const f = document.createElement('iframe'); f.src = " + quoted +
                                   "; document.body.appendChild(f); }")
                  .ok());
}

// A name as a disposition's "filename*" carries it.
std::string extended_filename(const std::string& name) {
  std::string text = "attachment; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      text += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      text += hex;
    }
  }
  return text;
}

TEST_F(SuiteGui, AFramesDownloadWritesOnlyANewFileOfItsOwnInTheDownloadsFolder) {
  server_.page("/suite", page("", "<h1>Suite</h1>", "report('suite', location.href);"));
  server_.attachment("/frame/stage", "the frame's bytes\n", "stage-old.txt");
  const auto downloads = home_ / "Downloads";
  PlantedDownloads plants(downloads, home_ / "victims");
  // Each kind of plant, first at the name and at the web view's part names of the name and of the first
  // numbered name, then at the part names alone.
  struct Row {
    std::vector<std::string> planted;
    std::string saved;
  };
  const std::vector<Row> rows{
      {{"stage-old.txt", "stage-old.txt.wkdownload", "stage-old.txt.wkdownload~", "stage-old (1).txt.wkdownload",
        "stage-old (1).txt.wkdownload~"},
       "stage-old (1).txt"},
      {{"stage-old.txt.wkdownload", "stage-old.txt.wkdownload~"}, "stage-old.txt"},
  };
  run([&] {
    auto suite = open("suite-1", "/suite");
    ASSERT_TRUE(suite);
    ASSERT_EQ(server_.reported("suite").size(), 1u);
    int n = 0;
    for (auto kind : PlantedDownloads::kKinds) {
      for (const auto& row : rows) {
        const std::string what = PlantedDownloads::describe(kind) + " at " + row.planted.front();
        plants.plant(kind, row.planted);
        const std::size_t before = count_in_bus("Download finished");
        frame(suite, server_.other_origin_url("/frame/stage?" + std::to_string(++n)));
        ASSERT_TRUE(eventually([&] { return count_in_bus("Download finished") > before; })) << what;
        EXPECT_EQ(plants.changes(), "") << what;
        EXPECT_EQ(plants.others(), std::vector<std::string>{row.saved}) << what;
        struct stat info {};
        ASSERT_EQ(::lstat((downloads / row.saved).c_str(), &info), 0) << what;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << what;
        EXPECT_EQ(info.st_nlink, 1u) << what;
        EXPECT_EQ(read_text(downloads / row.saved), "the frame's bytes\n") << what;
        std::filesystem::remove(downloads / row.saved);
      }
    }
  });
}

// A tmpfs of `size` bytes over a folder until this goes; none where this test may not mount one.
class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path folder, std::size_t size) : folder_(std::move(folder)) {
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// The lowest free space of a file system, read every millisecond or so until this goes.
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(std::filesystem::path folder)
      : folder_(std::move(folder)), thread_([this] {
          while (!stop_) {
            struct statvfs info {};
            if (::statvfs(folder_.c_str(), &info) == 0)
              lowest_ = std::min<std::uint64_t>(lowest_, std::uint64_t{info.f_bavail} * info.f_frsize);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  ~FreeSpaceWatch() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t lowest() const { return lowest_; }

 private:
  std::filesystem::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lowest_{UINT64_MAX};
  std::thread thread_;
};

TEST_F(SuiteGui, AFramesDownloadNeverTakesTheReserveOfTheDownloadsFileSystem) {
  const auto downloads = home_ / "Downloads";
  std::filesystem::create_directories(downloads);
  SmallFileSystem small(downloads, std::size_t{96} << 20);
  if (!small.mounted()) GTEST_SKIP() << "No small file system can be mounted here: " << small.why();
  auto options = std::make_shared<download::Options>();
  options->reserve = std::uint64_t{32} << 20;
  app_->manage(options);
  server_.page("/suite", page("", "<h1>Suite</h1>", "report('suite', location.href);"));
  server_.stream("/frame/announced", std::size_t{1} << 30, true);
  server_.stream("/frame/endless", std::size_t{512} << 20, false);
  server_.attachment("/frame/fits", std::string(std::size_t{4} << 20, 'f'), "fits.bin");
  const std::string no_space = "There is not enough free space in your Downloads folder.";
  FreeSpaceWatch watch(downloads);
  run([&] {
    auto suite = open("suite-1", "/suite");
    ASSERT_TRUE(suite);
    ASSERT_EQ(server_.reported("suite").size(), 1u);
    // Too long by its announced length, refused at the start; too long as it comes, stopped on the way.
    for (const std::string path : {"/frame/announced", "/frame/endless"}) {
      const std::size_t before = count_in_bus(no_space);
      frame(suite, server_.other_origin_url(path));
      ASSERT_TRUE(eventually([&] { return count_in_bus(no_space) > before; })) << path;
      EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(downloads); })) << path;
      EXPECT_GE(watch.lowest(), options->reserve) << path;
    }
    // One that fits is saved.
    const std::size_t before = count_in_bus("Download finished");
    frame(suite, server_.other_origin_url("/frame/fits"));
    ASSERT_TRUE(eventually([&] { return count_in_bus("Download finished") > before; }));
    EXPECT_EQ(std::filesystem::file_size(downloads / "fits.bin"), std::size_t{4} << 20);
  });
  EXPECT_GE(watch.lowest(), options->reserve);
}

TEST_F(SuiteGui, BothDownloadPathsNameFilesByOneRule) {
  server_.page("/suite", page("", "<h1>Suite</h1>", "report('suite', location.href);"));
  const auto& cases = download_name_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string disposition = extended_filename(cases[i].offered);
    server_.download("/api/suite/chat/messages/m" + std::to_string(i) + "/files/f/download", "chat", disposition);
    server_.download("/frame/name/" + std::to_string(i), "frame", disposition);
  }
  const auto downloads = home_ / "Downloads";
  std::filesystem::create_directories(downloads);
  run([&] {
    auto suite = open("suite-1", "/suite");
    ASSERT_TRUE(suite);
    ASSERT_EQ(server_.reported("suite").size(), 1u);
    auto saved_as = [&](const std::string& bytes) {
      std::string name;
      eventually([&] {
        for (const auto& entry : std::filesystem::directory_iterator(downloads))
          if (entry.is_regular_file() && read_text(entry.path()) == bytes) name = entry.path().filename();
        return !name.empty();
      });
      if (!name.empty()) std::filesystem::remove(downloads / name);
      return name;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string chat = "/api/suite/chat/messages/m" + std::to_string(i) + "/files/f/download";
      ASSERT_TRUE(suite->webview().evaluate_script("location.assign('" + chat + "')").ok());
      EXPECT_EQ(saved_as("chat"), cases[i].saved) << "the program's own download";
      frame(suite, server_.other_origin_url("/frame/name/" + std::to_string(i)));
      EXPECT_EQ(saved_as("frame"), cases[i].saved) << "the web view's download";
    }
  });
}

}  // namespace
}  // namespace corvinex::testing
