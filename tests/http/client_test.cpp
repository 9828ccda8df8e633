#include "http/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/cpu_time.hpp"
#include "support/fake_service.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// A client with the default settings changed by `change`.
Client client(const std::function<void(Settings&)>& change = {}) {
  Settings settings;
  if (change) change(settings);
  auto built = Client::build(settings);
  EXPECT_TRUE(built.ok());
  return std::move(*built);
}

Request get(const FakeService& service, const std::string& path, Headers headers = {}) {
  Request request;
  request.url = service.origin() + path;
  request.headers = std::move(headers);
  return request;
}

Headers signed_in(const FakeService& service) {
  auto cookie = service.session_cookie();
  return {{"Cookie", cookie.name + "=" + cookie.value}};
}

FakeService::Answer plain(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeService::Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = "text/plain";
  answer.headers = std::move(headers);
  return answer;
}

TEST(HttpClient, SendsHeadersInTheGivenOrderAndNothingElse) {
  testing::RawServer server;
  Request request;
  request.method = Method::Put;
  request.url = server.origin() + "/a/b?c=d#frag";
  request.headers = {
      {"Zeta", "1"}, {"alpha", "two words"}, {"Content-Type", "application/json"}, {"Empty", ""}};
  request.body = std::string(2000, 'x');  // large enough for libcurl to think of "Expect: 100-continue"
  auto answer = client().fetch(request);
  ASSERT_TRUE(answer.ok()) << answer.error().detail;
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "{}");
  EXPECT_EQ(server.request(),
            "PUT /a/b?c=d HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "Accept: */*\r\n"
                "Zeta: 1\r\n"
                "alpha: two words\r\n"
                "Content-Type: application/json\r\n"
                "Empty:\r\n"
                "Content-Length: 2000\r\n"
                "\r\n" +
                std::string(2000, 'x'));
}

TEST(HttpClient, NeverInventsAContentType) {
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::string rest;  // what follows the Host line
  };
  const Case cases[] = {
      {Method::Post, "k=v", "Accept: */*\r\nContent-Length: 3\r\n\r\nk=v"},
      {Method::Post, std::nullopt, "Accept: */*\r\nContent-Length: 0\r\n\r\n"},
      {Method::Put, std::nullopt, "Accept: */*\r\nContent-Length: 0\r\n\r\n"},
      {Method::Delete, "x", "Accept: */*\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    testing::RawServer server;
    Request request;
    request.method = c.method;
    request.url = server.origin() + "/";
    request.body = c.body;
    ASSERT_TRUE(client().fetch(request).ok());
    EXPECT_EQ(server.request(), std::string(method_name(c.method)) + " / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\n" + c.rest);
  }
}

TEST(HttpClient, RefusesHeaderInjectionAndCredentialsBeforeSending) {
  FakeService service;
  struct Case {
    std::string url;
    Header header;
  };
  for (const auto& c : std::vector<Case>{
           {service.origin() + "/", {"X", "a\r\nInjected: 1"}},
           {service.origin() + "/", {"Bad Name", "1"}},
           {"http://user:secret@127.0.0.1:" + std::to_string(service.port()) + "/", {"X", "1"}},
           {"ftp://127.0.0.1/", {"X", "1"}},
       }) {
    Request request;
    request.url = c.url;
    request.headers = {c.header};
    auto answer = client().fetch(request);
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().kind, ErrorKind::Setup) << c.url;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpClient, RedirectsAreAnswersUnlessFollowed) {
  FakeService service;
  service.script("GET", "/from", plain(302, "moved", {{"Location", "/to"}}));
  service.script("GET", "/to", plain(200, "arrived"));

  auto unfollowed = client().fetch(get(service, "/from", signed_in(service)));
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->head.status, 302);
  EXPECT_EQ(find_header(unfollowed->head.headers, "location"), "/to");
  EXPECT_EQ(service.count("GET", "/to"), 0u);

  auto followed =
      client([](Settings& s) { s.redirects = 10; }).fetch(get(service, "/from", signed_in(service)));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->head.url, service.origin() + "/to");
}

TEST(HttpClient, RedirectChainsAreCappedAndPostTurnsIntoGet) {
  FakeService service;
  service.script("GET", "/loop", plain(302, "", {{"Location", "/loop"}}));
  auto looping =
      client([](Settings& s) { s.redirects = 50; }).fetch(get(service, "/loop", signed_in(service)));
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().kind, ErrorKind::Redirects);
  EXPECT_EQ(service.count("GET", "/loop"), kMaxRedirects + 1);

  service.script("POST", "/form", plain(303, "", {{"Location", "/done"}}));
  service.script("GET", "/done", plain(200, "ok"));
  Request post = get(service, "/form", signed_in(service));
  post.method = Method::Post;
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = "{}";
  auto answer = client([](Settings& s) { s.redirects = 1; }).fetch(post);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->body, "ok");
  auto done = service.requests().back();
  EXPECT_EQ(done.method, "GET");
  EXPECT_EQ(done.body, "");
  EXPECT_FALSE(done.header("Content-Type"));
}

TEST(HttpClient, CookiesDoNotFollowARedirectToAnotherOrigin) {
  FakeService first, second;
  first.script("GET", "/away", plain(307, "", {{"Location", second.origin() + "/here"}}));
  second.edit([](FakeService::Data& data) { data.session_name = "other"; });
  second.script_once("GET", "/here", plain(200, "x"));
  auto answer = client([](Settings& s) { s.redirects = 3; }).fetch(get(first, "/away", signed_in(first)));
  ASSERT_TRUE(answer.ok());
  // Without its cookie the second service refuses, which shows the cookie was dropped.
  EXPECT_EQ(answer->head.status, 401);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_FALSE(second.requests()[0].header("Cookie"));
}

TEST(HttpClient, TimeLimitsSeparateNoAnswerFromABrokenBody) {
  FakeService service;
  FakeService::Answer before = plain(200, "late");
  before.stall_before_status = 5s;
  service.script("GET", "/before", before);
  FakeService::Answer during = plain(200, std::string(100, 'b'));
  during.stall_after_bytes = 10;
  during.stall_in_body = 5s;
  service.script("GET", "/during", during);

  auto total = client([](Settings& s) { s.total_limit = 300ms; });
  auto silent = total.fetch(get(service, "/before", signed_in(service)));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().kind, ErrorKind::NoAnswer);
  EXPECT_FALSE(silent.error().head);

  auto cut = total.fetch(get(service, "/during", signed_in(service)));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, ErrorKind::Body);
  ASSERT_TRUE(cut.error().head);
  EXPECT_EQ(cut.error().head->status, 200);

  auto idle =
      client([](Settings& s) { s.idle_limit = 200ms; }).fetch(get(service, "/during", signed_in(service)));
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind, ErrorKind::Body);
}

TEST(HttpClient, IdleLimitCountsBytesNotLines) {
  // Every line of this head takes about three seconds to arrive, a byte every 50 ms.
  const std::string reason(55, 'r');
  testing::RawServer server("HTTP/1.1 200 " + reason + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
                            50ms);
  Request request;
  request.url = server.origin() + "/";
  auto answer = client([](Settings& s) { s.idle_limit = 1500ms; }).fetch(request);
  ASSERT_TRUE(answer.ok()) << answer.error().detail;
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "{}");
}

TEST(HttpClient, NoServerIsNoAnswer) {
  int port;
  { port = testing::RawServer().port(); }  // a port that nothing listens on any more
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto answer = client([](Settings& s) { s.connect_limit = 2s; }).fetch(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ErrorKind::NoAnswer);
}

TEST(HttpClient, BodyLimitAndDecliningTheBody) {
  FakeService service;
  service.script("GET", "/big", plain(200, std::string(1000, 'z')));
  auto limited =
      client([](Settings& s) { s.body_limit = 999; }).fetch(get(service, "/big", signed_in(service)));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().kind, ErrorKind::TooLarge);
  EXPECT_TRUE(
      client([](Settings& s) { s.body_limit = 1000; }).fetch(get(service, "/big", signed_in(service))).ok());

  auto declined = client().fetch(get(service, "/big", signed_in(service)),
                                 [](const Head& head) { return head.status != 200; });
  ASSERT_TRUE(declined.ok());
  EXPECT_EQ(declined->head.status, 200);
  EXPECT_EQ(declined->body, "");
}

TEST(HttpClient, StreamsABodyIntoAFile) {
  FakeService service;
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i % 251);
  service.script("GET", "/file", plain(200, bytes));
  testing::TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto head = client().download(get(service, "/file", signed_in(service)), fd);
  ::close(fd);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(testing::read_text(dir / "out"), bytes);
}

// Clients are built on the program's start-up path, so building one opens nothing: libcurl and the libraries
// below it are opened by the first request, on the thread that sends it. The death-test child is started
// afresh (threadsafe style), so nothing in it sent a request before.
TEST(HttpClientFreshProcess, LibcurlIsOpenedByTheFirstRequestNotByBuildingAClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::RawServer server;
        Request request;
        request.url = server.origin() + "/first";
        const bool at_start = testing::maps_library("libcurl.so.");
        Client built = client();
        const bool after_build = testing::maps_library("libcurl.so.");
        auto answer = built.fetch(request);
        const bool answered = answer.ok() && answer->head.status == 200;
        const bool after_request = testing::maps_library("libcurl.so.");
        std::fprintf(stderr, "at start %d, after the build %d, after the request %d, answered %d\n", at_start,
                     after_build, after_request, answered);
        std::_Exit(!at_start && !after_build && after_request && answered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvinex::http
