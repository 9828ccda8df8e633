// Browser sign-in against the stand-in service in a headless application: the opener, the redemption with
// the verifier, the cookies and the landing page, repeats, failures and the age of a flow.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "host/auth.hpp"
#include "support/host_app.hpp"

namespace corvinex::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// A monotonic clock the test moves by hand.
struct ManualClock : Clock {
  // Atomic, so that the test can move the clock while another thread reads it.
  std::atomic<std::int64_t> offset{0};  // seconds added to the real clock
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset.load());
  }
};

// A test runs a flow in two halves: begin opens the browser address and registers a code for its
// challenge, and finish hands that code back to the host. The redemption goes on in the
// background, so its outcome is read from the last load of "main", the cookies there and the
// number of POSTs the service counted.
struct BrowserSignIn : ::testing::Test, testing::HostApp {
  ManualClock clock;
  std::shared_ptr<Pending> pending;

  BrowserSignIn() {
    PostLimits limits;
    // Wide enough for the 1.5 s stall that the repeat test puts on one answer.
    limits.idle = 5s;
    limits.total = 10s;
    pending = std::make_shared<Pending>(clock, system_entropy, limits);
    app.manage(pending);
  }

  url::Url start_url(const std::string& query = "") {
    return *url::Url::parse(service.origin() + "/api/suite/auth/start" + query);
  }
  // Starts a flow and issues a code for the challenge the browser was sent.
  std::string begin(const std::string& code, const std::string& query = "") {
    EXPECT_TRUE(start_in_browser(app, start_url(query)).ok());
    auto opened = url::Url::parse(app.opened_urls().back());
    std::string challenge;
    // Without a "desktop" field the challenge stays empty.
    for (const auto& [name, value] : url::form_parse(opened->query().value_or("")))
      if (name == "desktop") challenge = value;
    // The code can be registered only now, because the challenge comes into being when the flow
    // starts.
    service.edit([&](FakeService::Data& data) { data.auth_codes[code] = challenge; });
    return challenge;
  }
  std::size_t redemptions() const { return service.count("POST", "/api/suite/auth/desktop"); }
  bool landed(const std::string& path) {
    // Looks at the latest load alone, so landing on the same path twice in a row cannot be told
    // apart. The repeat test has a landing on "/home" between its two failures for that reason to
    // hold.
    return testing::comes_true([&] { return !main->loads().empty() && main->loads().back() == service.origin() + path; });
  }
  std::optional<shell::Cookie> cookie(const std::string& name) {
    for (const auto& c : main->cookies())
      if (c.name == name) return c;
    return std::nullopt;
  }
};

TEST_F(BrowserSignIn, TheBrowserGetsTheChallengeAndTheRedemptionLandsWithItsCookie) {
  (void)main->webview().delete_cookie(service.session_cookie());
  const std::string challenge = begin("code-1", "?next=%2Fx");
  // The query the page asked for is kept as written and the challenge is added behind it.
  EXPECT_EQ(app.opened_urls().back(),
            service.origin() + "/api/suite/auth/start?next=%2Fx&desktop=" + challenge);
  // 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 a character,
  // rounded up.
  EXPECT_EQ(challenge.size(), 43u);
  service.edit([](FakeService::Data& data) { data.landing = "/projects?tab=1"; });

  finish(app, origin, "code-1");
  ASSERT_TRUE(landed("/projects?tab=1"));
  auto calls = main->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_focus"), calls.end());
  // The stand-in checked the verifier against the challenge before it answered with the cookie.
  auto session = cookie("corvinex_session");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->value, "signed-in");
  EXPECT_EQ(session->domain, "127.0.0.1");
  EXPECT_TRUE(session->http_only);
  auto request = service.requests().back();
  EXPECT_EQ(request.header("x-pintel-desktop"), "1");
  EXPECT_EQ(request.header("User-Agent"), "PintelDesktop/0.1.23");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The redemption goes out without the window's cookies and without an Origin header.
  EXPECT_FALSE(request.header("Origin"));
  EXPECT_FALSE(request.header("Cookie"));
}

// "stale" and "expired" are put in the jar beforehand, so that their absence at the end shows a
// deletion and not merely a cookie that was never set.
TEST_F(BrowserSignIn, CookiesAreSetDeletedAndKeptOnTheOriginHost) {
  (void)main->webview().set_cookie(testing::jar_cookie("stale", "1"));
  (void)main->webview().set_cookie(testing::jar_cookie("expired", "1"));
  begin("code-c");
  FakeService::Answer answer = FakeService::Answer::json(200, json::Json{{"redirectTo", "/home"}});
  // Max-Age=0 and an Expires in the past both delete. A foreign Domain is not honoured: the cookie
  // is kept on the service's own host. The last header has no name and value, and must not stop
  // the landing.
  answer.headers = {{"Set-Cookie", "fresh=v; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=3600"},
                    {"Set-Cookie", "stale=; Path=/; Max-Age=0"},
                    {"Set-Cookie", "expired=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
                    {"Set-Cookie", "foreign=f; Domain=tracker.example; Path=/"},
                    {"Set-Cookie", "nameless"}};
  service.script_once("POST", "/api/suite/auth/desktop", answer);
  finish(app, origin, "code-c");
  ASSERT_TRUE(landed("/home"));
  EXPECT_FALSE(cookie("stale"));
  EXPECT_FALSE(cookie("expired"));
  auto fresh = cookie("fresh");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->http_only && fresh->secure);
  EXPECT_EQ(fresh->same_site, "Strict");
  // Comes from the Max-Age of 3600; its presence is checked, not the exact time.
  ASSERT_TRUE(fresh->expires);
  auto foreign = cookie("foreign");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->domain, "127.0.0.1");
}

TEST_F(BrowserSignIn, RepeatsFailuresAndUnreadableAnswers) {
  begin("code-r");
  FakeService::Answer slow = FakeService::Answer::json(200, json::Json{{"redirectTo", "/slow"}});
  // Holds the first redemption open long enough for the second finish to arrive in the middle of
  // it.
  slow.stall_before_status = 1500ms;
  service.script_once("POST", "/api/suite/auth/desktop", slow);
  finish(app, origin, "code-r");
  finish(app, origin, "code-r");  // the same code during the redemption: one POST only
  ASSERT_TRUE(landed("/slow"));
  EXPECT_EQ(redemptions(), 1u);

  // A failure sends the window to the sign-in page; the same code then works.
  service.script_once("POST", "/api/suite/auth/desktop", FakeService::Answer::text(500, "{}"));
  begin("code-f");
  finish(app, origin, "code-f");
  ASSERT_TRUE(landed("/signin?error=signin_failed"));
  // The failed flow is still pending with its verifier, and the scripted 500 is used up, so the
  // service's own answer now leads to "/home".
  finish(app, origin, "code-f");
  ASSERT_TRUE(landed("/home"));

  // A 2xx without "redirectTo" fails and sets none of its cookies.
  begin("code-u");
  FakeService::Answer unreadable = FakeService::Answer::json(200, json::Json{{"other", 1}});
  unreadable.headers = {{"Set-Cookie", "planted=1; Path=/"}};
  service.script_once("POST", "/api/suite/auth/desktop", unreadable);
  finish(app, origin, "code-u");
  ASSERT_TRUE(landed("/signin?error=signin_failed"));
  // The cookies must wait until "redirectTo" has been read; applying them as the headers arrive
  // would leave this one behind.
  EXPECT_FALSE(cookie("planted"));
}

TEST_F(BrowserSignIn, AFlowIsAcceptedForSixHundredSeconds) {
  begin("code-t");
  clock.offset = 599;  // within the limit, with a second to spare for a loaded machine
  finish(app, origin, "code-t");
  ASSERT_TRUE(landed("/home"));
  begin("code-late");
  // The second flow started with the offset at 599, so the offset of 1201 makes it 602 s old, not
  // 1201.
  clock.offset = 599 + 602;
  finish(app, origin, "code-late");
  // A refused code loads nothing that could be waited for, hence the fixed pause. The one
  // redemption counted is that of "code-t".
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(redemptions(), 1u);
}

TEST_F(BrowserSignIn, ARedirectToAnotherOriginGetsNothing) {
  // A second service with an origin of its own, whose request log shows whether the redirect was
  // followed. A 307 repeats the POST with its body, so following it would hand over the code and
  // the verifier.
  FakeService elsewhere;
  begin("code-x");
  service.script_once("POST", "/api/suite/auth/desktop",
                      FakeService::Answer::text(307, "", {{"Location", elsewhere.origin() + "/steal"}}));
  finish(app, origin, "code-x");
  ASSERT_TRUE(landed("/signin?error=signin_failed"));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(BrowserSignIn, NothingPendingOrNoRandomSource) {
  finish(app, origin, "never-started");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(redemptions(), 0u);

  // A separate application, because the fixture's own already holds a Pending. With a random
  // source that reports failure the start must fail before the browser is opened, since there is
  // no verifier to make a challenge from.
  HostApp other;
  other.app.manage(std::make_shared<Pending>(clock, [](std::span<std::uint8_t, 32>) { return false; }));
  EXPECT_FALSE(start_in_browser(other.app, start_url()).ok());
  EXPECT_TRUE(other.app.opened_urls().empty());
}

}  // namespace
}  // namespace corvinex::auth
