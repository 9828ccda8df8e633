// The suite host's units in the real desktop: WebKitGTK windows, dunst on the session bus, the recording
// opener and the stand-in service.
#include "agent/agent.hpp"
#include "cli/cli_path.hpp"
#include "grants/grants.hpp"
#include "host/auth.hpp"
#include "host/download.hpp"
#include "host/inbox.hpp"
#include "host/notify.hpp"
#include "host_gui_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/host_app.hpp"
#include "support/planted_path.hpp"
#include "support/scoped_env.hpp"

namespace corvinex::testing {
namespace {

using namespace std::chrono_literals;

// On load the page reports "ready". It also defines the hook for notification clicks, which turns
// a click into a "clicked" report carrying the id and URL, so a test can wait for either through
// reports_.
constexpr const char* SUITE_PAGE = R"HTML(<!doctype html><html><body><h1>Suite</h1><script>
const shell = window.__corvinexShell;
const report = (what, value) => shell.invoke("report", { what, value });
window.__corvinexNotificationClick = (id, url) => report("clicked", { id, url });
report("ready", location.href);
</script></body></html>)HTML";

const std::string kKey(64, 'k');

// Tests choose an origin and manage their extra state first, then call run, whose body works on a
// worker thread while the event loop runs on the test thread.
class HostGui : public HostGuiTest {
 protected:
  void SetUp() override {
    HostGuiTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below could use a null app_.
    if (HasFatalFailure()) return;
    server_.page("/suite", SUITE_PAGE);
    // The default label pattern "t*" would match neither "main" nor "suite-1", so the pages'
    // reports need the wider one.
    grant({"report"}, "*");
    // The fixture keeps ownership through runtime_. The empty deleter stops the application's
    // shared pointer from freeing the same object a second time.
    app_->manage(std::shared_ptr<runtime::Runtime>(runtime_.get(), [](runtime::Runtime*) {}));
    app_->manage(std::make_shared<notify::Notices>(kKey, system_clock()));
    notify::init(*app_);
  }
  void TearDown() override {
    // The runtime ends here while the application, the page server and dunst still exist; the base
    // TearDown then stops dunst and the bus monitor.
    runtime_.reset();
    HostGuiTest::TearDown();
  }
  // Keeps the origin twice: origin_ for calls that take it as an argument, and a managed copy for
  // code that asks the application. Setting just one would let the two disagree.
  void use_origin(const nav::Origin& origin) {
    origin_ = origin;
    app_->manage(std::make_shared<nav::Origin>(origin));
  }
  std::shared_ptr<shell::Window> suite_window(const std::string& label, const std::string& url) {
    shell::WindowSettings settings;
    settings.label = label;
    settings.url = url;
    return window(std::move(settings));
  }

  std::unique_ptr<runtime::Runtime> runtime_ = std::make_unique<runtime::Runtime>();
  nav::Origin origin_ = nav::builtin_origin();
};

TEST_F(HostGui, APageNotificationReachesTheBusAndItsClickRunsThePageScript) {
  use_origin(nav::origin_from(server_.url("/")));
  run([&] {
    auto w = suite_window("suite-1", server_.url("/suite"));
    ASSERT_TRUE(reports_.wait("ready"));
    // The tab and the length are both deliberate: 11 characters plus 120 make 131, more than the
    // notification is expected to show.
    const std::string title = "Build\tdone " + std::string(120, 'x');
    // form_serialize yields "t=" and the encoded title; substr(2) drops that prefix because the
    // URL already spells out "&t=".
    auto relay = url::Url::parse("pintel-chrome://notify?k=" + kKey + "&t=" + url::form_serialize({{"t", title}}).substr(2) +
                                 "&b=All%20green&i=abc-1&u=%2Fsuite%3Fx%3D1");
    ASSERT_TRUE(relay);
    auto request = notify::request(origin_, kKey, *relay);
    ASSERT_TRUE(request);
    notify::from_page(*app_, origin_, "suite-1", *request);
    EXPECT_TRUE(bus_shows("member=Notify"));
    // The tab has become a space and the title is cut to 120 characters, counting the ellipsis: 11
    // for "Build done ", 108 x's and 1 for the ellipsis.
    EXPECT_TRUE(bus_shows("string \"Build done " + std::string(108, 'x') + "\u2026\""));
    EXPECT_TRUE(bus_shows("string \"All green\""));
    EXPECT_TRUE(bus_shows("string \"open\""));
    EXPECT_TRUE(bus_shows("string \"default\""));

    // The monitor can log the Notify call before dunst has put the notification up, and the action
    // below needs one on display.
    ASSERT_TRUE(eventually([] { return dunstctl({"count", "displayed"}).out.starts_with("1"); }));
    EXPECT_EQ(dunstctl({"action", "0"}).exit_code, 0);
    auto clicked = reports_.wait("clicked");
    ASSERT_TRUE(clicked);
    EXPECT_EQ((*clicked)["id"], "abc-1");
    // The relay carried the relative "/suite?x=1"; the page gets it back resolved against the
    // origin.
    EXPECT_EQ((*clicked)["url"], server_.url("/suite?x=1"));
  });
}

TEST_F(HostGui, AClickNavigatesAWindowOnAnotherSiteAndACloseWithdrawsOnlyItsOwn) {
  use_origin(nav::origin_from(server_.url("/")));
  run([&] {
    auto one = suite_window("suite-1", server_.url("/suite"));
    auto two = suite_window("suite-2", server_.url("/suite"));
    ASSERT_TRUE(reports_.wait("ready"));
    // Both windows report under the same name, so "ready" may have come from either one. The
    // second window's URL is therefore checked on its own.
    ASSERT_TRUE(eventually([&] { return two->webview().url().value_or("") == server_.url("/suite"); }));
    auto show = [&](const std::string& label, const std::string& id) {
      notify::from_page(*app_, origin_, label,
                        notify::Show{"From " + label, "", *url::Url::parse(server_.url("/suite")), std::nullopt, id});
    };
    show("suite-1", "same-1");
    // The same id from another window must not replace the first notification, hence the count of
    // 2 below.
    show("suite-2", "same-1");
    ASSERT_TRUE(eventually([] { return dunstctl({"count", "displayed"}).out.starts_with("2"); }));
    notify::from_page(*app_, origin_, "suite-2", notify::Close{"same-1"});
    EXPECT_TRUE(bus_shows("member=CloseNotification"));
    ASSERT_TRUE(eventually([] { return dunstctl({"count", "displayed"}).out.starts_with("1"); }));

    // The remaining notification is suite-1's; that window now shows another site, so the click loads it.
    ASSERT_TRUE(one->webview().load(server_.other_origin_url("/suite")).ok());
    ASSERT_TRUE(eventually([&] { return one->webview().url().value_or("") == server_.other_origin_url("/suite"); }));
    EXPECT_EQ(dunstctl({"action", "0"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return one->webview().url().value_or("") == server_.url("/suite"); }));
  });
}

TEST_F(HostGui, DownloadNoticeAndInboxBadgeReachTheBus) {
  FakeService service;
  use_origin(service.origin_url());
  std::filesystem::create_directories(home_ / "Downloads");
  service.edit([](FakeService::Data& data) {
    // The key "m1/f1" matches messages/m1/files/f1 in the download URL, and the header's filename
    // gives the saved file its name.
    data.attachments["m1/f1"] = {"attached bytes", "attachment; filename=\"report.pdf\""};
    data.waiting = 3;
  });
  auto limits = std::make_shared<inbox::Limits>();
  // Kept short because bus_shows gives up after WAIT, 20 seconds.
  limits->first_wait = 200ms;
  app_->manage(limits);
  app_->manage(std::make_shared<inbox::Poke>());
  run([&] {
    auto main = suite_window("main", service.origin());
    // The session goes into the web view's cookie store; download is handed just the application,
    // a window label and a URL.
    ASSERT_TRUE(main->webview().set_cookie(service.session_cookie()).ok());
    download::download(*app_, "main", *url::Url::parse(service.origin() + "/api/suite/chat/messages/m1/files/f1/download"));
    EXPECT_TRUE(bus_shows("string \"Download finished\""));
    EXPECT_TRUE(bus_shows("string \"Saved to your Downloads folder\""));
    // Read once without polling, since the notice seen above must not come before the file is
    // complete.
    EXPECT_EQ(read_text(home_ / "Downloads" / "report.pdf"), "attached bytes");

    inbox::start(*app_, origin_, agent::propose);
    EXPECT_TRUE(bus_shows("member=Update"));
    // This is the waiting count of 3 set in the service's data.
    EXPECT_TRUE(bus_shows("int64 3"));
  });
}

TEST_F(HostGui, SignInOpensTheBrowserAndLandsTheCookieInTheWebView) {
  FakeService service;
  use_origin(service.origin_url());
  auto pending = std::make_shared<auth::Pending>();
  app_->manage(pending);
  run([&] {
    auto main = suite_window("main", service.origin() + "/start");
    // Planted so that the Max-Age=0 header in the sign-in answer has a cookie to delete.
    ASSERT_TRUE(main->webview().set_cookie(jar_cookie("stale", "1")).ok());
    ASSERT_TRUE(auth::start_in_browser(*app_, *url::Url::parse(service.origin() + "/api/suite/auth/start?next=1")).ok());
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    // The link already has a query, so the challenge is expected after "&desktop=", and whatever
    // follows this prefix is the challenge itself.
    const std::string prefix = service.origin() + "/api/suite/auth/start?next=1&desktop=";
    ASSERT_TRUE(opened()[0].starts_with(prefix)) << opened()[0];
    const std::string challenge = opened()[0].substr(prefix.size());
    EXPECT_EQ(challenge.size(), 43u);

    service.edit([&](FakeService::Data& data) {
      // Ties the code to the challenge the browser link carried, before finish presents that code.
      data.auth_codes["code-g"] = challenge;
      data.landing = "/welcome";
    });
    FakeService::Answer answer = FakeService::Answer::json(200, json::Json{{"redirectTo", "/welcome"}});
    answer.headers = {{"Set-Cookie", "corvinex_session=signed-in; Path=/; HttpOnly; SameSite=Lax"},
                      {"Set-Cookie", "stale=; Path=/; Max-Age=0"},
                      {"Set-Cookie", "foreign=f; Domain=tracker.example; Path=/"}};
    service.script_once("POST", "/api/suite/auth/desktop", answer);
    auth::finish(*app_, origin_, "code-g");
    ASSERT_TRUE(eventually([&] { return main->webview().url().value_or("") == service.origin() + "/welcome"; }));

    auto cookies = main->webview().cookies_for_url(service.origin() + "/");
    ASSERT_TRUE(cookies.ok()) << cookies.error();
    std::map<std::string, shell::Cookie> by_name;
    for (const auto& c : *cookies) by_name[c.name] = c;
    ASSERT_TRUE(by_name.contains("corvinex_session"));
    EXPECT_TRUE(by_name["corvinex_session"].http_only);
    EXPECT_FALSE(by_name.contains("stale"));
    ASSERT_TRUE(by_name.contains("foreign"));
    // The answer named tracker.example as the domain, yet the cookie must be stored for the host
    // that sent it.
    EXPECT_EQ(by_name["foreign"].domain, "127.0.0.1");
  });
}

// The desktop's handler for a link runs outside the sandbox with the program's own PATH through the filter
// that start-up hands the shell: nothing planted relative to the folder it starts in, in an empty entry or
// below a "readwrite" grant runs; a program in an ungranted folder does.
TEST_F(HostGui, TheLinkHandlerRunsNothingFromFoldersAgentsCanWrite) {
  app_->manage(std::make_shared<shell::ChildPath>(shell::ChildPath{connect::path_outside_now}));
  const auto granted = home_ / "project";
  std::filesystem::create_directories(granted);
  // The grant is saved before the link is opened, so the PATH filter can take the project folder
  // into account.
  ASSERT_TRUE(sandbox::save(*app_->data_dir(), Vendor::Claude, {{granted, GrantMode::ReadWrite}}).ok());
  PlantedPath planted(home_ / "planted", home_ / "planted/start", granted);
  // Replaces the recording script that SetUp registered as the default handler, so opening a link
  // now runs the planted one.
  write_text(home_ / "opener.sh", planted.script());
  // Declared outside run, so the start folder and PATH last until the worker has been joined.
  InFolder start(home_ / "planted/start");
  ScopedEnv env;
  env.set("PATH", planted.path());
  run([&] {
    ASSERT_TRUE(app_->open_url("https://example.com/").ok());
    ASSERT_TRUE(eventually([&] { return planted.runs().has_value(); }));
    EXPECT_EQ(planted.runs(), planted.expected());
  });
}

TEST_F(HostGui, TheConnectChallengeCookieIsStoredAsArmed) {
  FakeService service;
  use_origin(service.origin_url());
  app_->manage(std::make_shared<auth::Connecting>());
  run([&] {
    auto main = suite_window("main", service.origin());
    ASSERT_TRUE(auth::arm_connect(*app_, origin_).ok());
    // A failed cookie query counts as not found, which lets the polling below simply try again.
    auto find = [&](const std::string& url, const std::string& name) -> std::optional<shell::Cookie> {
      for (const auto& c : main->webview().cookies_for_url(url).value_or({}))
        if (c.name == name) return c;
      return std::nullopt;
    };
    std::optional<shell::Cookie> armed;
    // The assignment inside the condition keeps the cookie that ended the polling for the checks
    // that follow.
    ASSERT_TRUE(eventually([&] { return (armed = find(service.origin() + "/api/suite/integrations", "pintel_connect_challenge")).has_value(); }));
    EXPECT_EQ(armed->value.size(), 43u);
    EXPECT_TRUE(armed->http_only);
    EXPECT_FALSE(armed->secure);
    EXPECT_EQ(armed->path, "/api/suite");
    // The path "/api/suite" does not cover "/", so the cookie must not show up for the root URL.
    EXPECT_FALSE(find(service.origin() + "/", "pintel_connect_challenge"));

    // Over https the challenge is a host-only, Secure "__Host-" cookie on path "/".
    const nav::Origin secure = nav::origin_from("https://127.0.0.1:" + std::to_string(service.port()));
    // Nothing is loaded over https here; the origin shapes the cookie, which is then looked up by
    // URL.
    ASSERT_TRUE(auth::arm_connect(*app_, secure).ok());
    std::optional<shell::Cookie> host_cookie;
    ASSERT_TRUE(eventually([&] { return (host_cookie = find(secure.href(), "__Host-pintel_connect_challenge")).has_value(); }));
    EXPECT_TRUE(host_cookie->secure);
    EXPECT_TRUE(host_cookie->http_only);
    EXPECT_EQ(host_cookie->path, "/");
    EXPECT_EQ(host_cookie->domain, "127.0.0.1");
  });
}

}  // namespace
}  // namespace corvinex::testing
