/*
 * Drives the HTTP calls to the suite's service through a headless app and checks either the JSON
 * that comes back or the exact message a user would see. Most tests go through one fixture: it
 * manages the origin, opens a window labelled "main" and puts a session cookie in that window's
 * web view, and the session code takes its address and cookies from there. A scripted fake service
 * supplies the answers and records the requests, so a test can also prove that nothing was sent.
 * The last two tests do without the fixture: one compares the raw request text, the other resolves
 * paths against an origin with no network at all.
 */
#include "service/initiative_api.hpp"

#include <gtest/gtest.h>

#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/fake_service.hpp"
#include "support/raw_server.hpp"

namespace corvinex::initiative {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// The fixture scripts its answers under this exact path, so a test that calls another path does
// not meet them.
constexpr std::string_view kPath = "/api/suite/task/initiatives";

// Puts cookies for 127.0.0.1 into a window's web view, in this order.
void set_cookies(shell::Window& window, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [name, value] : pairs) {
    shell::Cookie cookie;
    cookie.name = name;
    cookie.value = value;
    cookie.domain = "127.0.0.1";
    // A fatal assertion in a helper returns from the helper only. The calling test runs on with
    // fewer cookies and is still marked as failed.
    ASSERT_TRUE(window.webview().set_cookie(cookie).ok());
  }
}

// Signed in by default: tests of the signed-out state have to delete the session cookie
// themselves. Members are destroyed in reverse order, so the window handle and the app go before
// the service they talk to.
class ServiceCall : public ::testing::Test {
 protected:
  void SetUp() override {
    use_origin(service_.origin_url());
    main_ = app_.add_window("main", service_.origin() + "/home");
    ASSERT_TRUE(main_->webview().set_cookie(service_.session_cookie()).ok());
  }

  // The origin is app state, found by its type, which is why the calls under test take only the
  // app and a path.
  void use_origin(const url::Url& origin) { app_.manage(std::make_shared<nav::Origin>(origin)); }

  // Takes the two steps, session and then request, by hand so that a test can choose the method
  // and a short time limit. The path is used twice because both steps check it.
  Result<json::Json> call(http::Method method, std::string_view path = kPath,
                          std::optional<json::Json> body = std::nullopt,
                          std::chrono::milliseconds limit = kRequestLimit) {
    // TRY returns the error of a failed create at once, so the caller sees a refused session and a
    // failed request in the same form.
    auto session = TRY(ApiSession::create(app_, path, limit));
    return session.request(method, path, body);
  }

  void answer(FakeService::Answer answer, const std::string& method = "GET") {
    service_.script(method, std::string(kPath), std::move(answer));
  }

  FakeService service_;
  shell::headless::HeadlessApp app_;
  std::shared_ptr<shell::headless::HeadlessWindow> main_;
};

// The default body is valid JSON. A test that expects an error for a status therefore can't pass
// merely because the body failed to parse.
FakeService::Answer status(int code, std::string body = "{}") {
  FakeService::Answer answer;
  answer.status = code;
  answer.body = std::move(body);
  return answer;
}

TEST_F(ServiceCall, AnAddressOffTheOriginIsRefusedBeforeAnyCookieIsRead) {
  // A cookie read would fail and answer "Sign in to Corvinex first" instead.
  main_->set_failing("cookies");
  std::string port = std::to_string(service_.port());
  // Port 65535 has no successor, so it wraps to 1. With 65536 the address would fail to parse and
  // no longer test a differing port.
  std::string other_port = std::to_string(service_.port() == 65535 ? 1 : service_.port() + 1);
  // Each address breaks a different part: host without a scheme, host, port, scheme, and an
  // unclosed IPv6 bracket that does not parse at all. All five must give the same message.
  for (const std::string& path : {std::string("//evil/x"), std::string("http://evil.example/x"),
                                  "http://127.0.0.1:" + other_port + "/x", "https://127.0.0.1:" + port + "/x",
                                  std::string("http://[::1")}) {
    auto session = ApiSession::create(app_, path);
    ASSERT_FALSE(session.ok()) << path;
    EXPECT_EQ(session.error(), "Invalid address") << path;
  }
  // Cookie reads must work again here, or creating the session below would fail before its request
  // is tried.
  main_->set_failing("cookies", false);

  // Each request of a session checks its own path again.
  auto session = ApiSession::create(app_, kPath);
  ASSERT_TRUE(session.ok());
  auto away = session->request(http::Method::Get, "//evil/x");
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error(), "Invalid address");
  // Covers the whole test: neither the refused sessions nor the refused request reached the
  // service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ServiceCall, SendsTheCookiesOfTheMainWebViewAndKeepsTheQuery) {
  // The fixture's session cookie would otherwise appear in the Cookie header, which is compared as
  // a whole below.
  ASSERT_TRUE(main_->webview().delete_cookie(service_.session_cookie()).ok());
  // The fake's session becomes a=1, matching the first cookie set below, so the call still counts
  // as signed in.
  service_.edit([](FakeService::Data& data) {
    data.session_name = "a";
    data.session_value = "1";
  });
  set_cookies(*main_, {{"a", "1"}, {"b", "2"}});
  auto answer = call(http::Method::Get, "/api/suite/task/initiatives?filter=open");
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto sent = service_.requests().at(0);
  EXPECT_EQ(sent.target, "/api/suite/task/initiatives?filter=open");
  // Pairs are joined by "; " in the order they were set, with no trailing separator.
  EXPECT_EQ(sent.header("Cookie"), "a=1; b=2");
}

TEST_F(ServiceCall, NoCookiesOrNoMainWindowMeansSignInAndNothingIsSent) {
  // First stage: the window exists but holds no cookies. The second stage destroys the window, and
  // both must read as signed out rather than as an internal error.
  ASSERT_TRUE(main_->webview().delete_cookie(service_.session_cookie()).ok());
  auto signed_out = api(app_, kPath);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error(), "Sign in to Corvinex first");

  ASSERT_TRUE(main_->destroy().ok());
  auto no_window = api(app_, kPath);
  ASSERT_FALSE(no_window.ok());
  EXPECT_EQ(no_window.error(), "Sign in to Corvinex first");
  EXPECT_TRUE(service_.requests().empty());
}

// Only 401 and 403 have messages of their own. The other failing statuses here share one text, so
// 404 and 409 look the same to the user as 500.
TEST_F(ServiceCall, StatusesBecomeTheirMessages) {
  struct Case {
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{401, "Sign in to Corvinex first"},
                                         {403, "Your Corvinex account can't do that here"},
                                         {404, "Corvinex could not do that right now"},
                                         {409, "Corvinex could not do that right now"},
                                         {500, "Corvinex could not do that right now"}}) {
    answer(status(c.status));
    auto result = api(app_, kPath);
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error(), c.message) << c.status;
  }
}

// The 302 is treated as a failed status, and the count of zero shows that its Location was never
// requested.
TEST_F(ServiceCall, ARedirectIsNotFollowed) {
  FakeService::Answer moved = status(302, "");
  moved.headers = {{"Location", "/api/suite/elsewhere"}};
  answer(moved);
  auto result = api(app_, kPath);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Corvinex could not do that right now");
  EXPECT_EQ(service_.count("GET", "/api/suite/elsewhere"), 0u);
}

TEST_F(ServiceCall, AnyJsonValueIsAnAnswerAndAnythingElseIsUnexpected) {
  // The top level need not be an object: null and bare scalars count as successful answers too.
  for (std::string body : {"null", "[]", "42", "\"text\"", "{\"a\":[1,2]}"}) {
    answer(status(200, body));
    auto result = api(app_, kPath);
    ASSERT_TRUE(result.ok()) << body;
    EXPECT_EQ(*result, json::parse_strict(body).value()) << body;
  }
  // These all come with status 200, so the parser alone rejects them: no text, a sign-in page in
  // HTML, a repeated key, and a second value after the first.
  for (std::string body : {"", "<html><body>Sign in</body></html>", "{\"a\":1,\"a\":2}", "{} {}"}) {
    answer(status(200, body));
    auto result = api(app_, kPath);
    ASSERT_FALSE(result.ok()) << body;
    EXPECT_EQ(result.error(), "Unexpected answer from Corvinex") << body;
  }
}

TEST_F(ServiceCall, NoContentIsNullOnlyForAPut) {
  // The same empty 204 is scripted for three methods, so the method is the only thing that can
  // change the outcome.
  for (const char* method : {"GET", "POST", "PUT"}) answer(status(204, ""), method);
  auto put = call(http::Method::Put, kPath, json::Json{{"mode", json::Json::object()}});
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_TRUE(put->is_null());
  for (auto method : {http::Method::Get, http::Method::Post}) {
    // The POST carries an empty object while the GET carries no body.
    auto result = call(method, kPath,
                       method == http::Method::Post ? std::optional(json::Json::object()) : std::nullopt);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Unexpected answer from Corvinex");
  }
}

// The 300 ms limit runs out well inside both 5 s stalls. What differs is how far the answer got:
// with no status line the service counts as unreachable, with a status but a cut body the answer
// counts as unreadable.
TEST_F(ServiceCall, SilenceBeforeTheStatusIsNoAnswerAndAStallInTheBodyIsUnexpected) {
  FakeService::Answer silent = status(200);
  silent.stall_before_status = 5s;
  answer(silent);
  auto before = call(http::Method::Get, kPath, std::nullopt, 300ms);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "Cannot reach Corvinex");

  FakeService::Answer stalled = status(200, "{\"initiatives\":[]}");
  // The body is 18 bytes long, so stopping after 5 leaves the JSON unfinished.
  stalled.stall_after_bytes = 5;
  stalled.stall_in_body = 5s;
  answer(stalled);
  auto during = call(http::Method::Get, kPath, std::nullopt, 300ms);
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), "Unexpected answer from Corvinex");
}

TEST_F(ServiceCall, NoServiceIsCannotReach) {
  // The temporary server lives only to the end of this statement. It yields a port number that was
  // just free and that nothing should be listening on afterwards.
  int port;
  { port = testing::RawServer().port(); }
  shell::headless::HeadlessApp app;
  app.manage(
      std::make_shared<nav::Origin>(*url::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/")));
  auto main = app.add_window("main");
  // Without a cookie the call would end at "Sign in to Corvinex first" and never try to connect.
  shell::Cookie cookie = service_.session_cookie();
  ASSERT_TRUE(main->webview().set_cookie(cookie).ok());
  auto result = api(app, kPath);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Cannot reach Corvinex");
}

TEST(ServiceCallHeaders, AreSentInTheDesignedOrderByteForByte) {
  // Content-Length 11 is the ten bytes of {"id":"x"} plus the newline, so white space after the
  // value has to be accepted. The 201 shows that success is not limited to 200.
  testing::RawServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"id\":\"x\"}\n");
  shell::headless::HeadlessApp app;
  app.manage(std::make_shared<nav::Origin>(*url::Url::parse(server.origin() + "/")));
  auto main = app.add_window("main");
  // The second value contains "=" itself and must go out unchanged, neither quoted nor escaped.
  set_cookies(*main, {{"s", "abc"}, {"t", "d=e"}});
  // Passing a body makes this a POST; the calls without one in the tests above are answered from
  // the GET script.
  auto result = api(app, kPath, json::Json{{"name", "Q3 launch"}});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["id"], "x");
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Compares the whole request, so a header that is added, renamed or moved fails here.
  // Content-Length 20 counts the compact body {"name":"Q3 launch"}; a space after the colon would
  // make it 21.
  EXPECT_EQ(server.request(),
            "POST /api/suite/task/initiatives HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "Accept: */*\r\n"
                "Cookie: s=abc; t=d=e\r\n"
                "Origin: http://" +
                host +
                "\r\n"
                "x-pintel-desktop: 1\r\n"
                "User-Agent: PintelDesktop/0.1.23\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: 20\r\n"
                "\r\n"
                "{\"name\":\"Q3 launch\"}");
}

// A full address is accepted if scheme, host and port all match. Port 443 is the https default, so
// it matches and disappears from the result, while http to the same host is refused.
TEST(ServiceCallOrigin, ResolvesOnlyOntoTheSameOrigin) {
  auto origin = *url::Url::parse("https://corvinex.io/");
  EXPECT_EQ(resolve(origin, "/api/suite/inbox?limit=20")->href(),
            "https://corvinex.io/api/suite/inbox?limit=20");
  EXPECT_EQ(resolve(origin, "https://corvinex.io:443/x")->href(), "https://corvinex.io/x");
  EXPECT_FALSE(resolve(origin, "http://corvinex.io/x").ok());
  EXPECT_FALSE(resolve(origin, "data:text/plain,x").ok());
  // The Origin header's value: no default port, no trailing "/".
  EXPECT_EQ(origin.origin().ascii_serialization(), "https://corvinex.io");
}

}  // namespace
}  // namespace corvinex::initiative
