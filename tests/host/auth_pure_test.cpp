// The service answers that sign-in, connect and the inbox read: Set-Cookie headers and their dates, the
// redemption answer, the inbox answer.
#include <gtest/gtest.h>

#include "host/auth.hpp"
#include "host/inbox.hpp"

namespace corvinex::auth {
namespace {

// The accepted texts cover the three classic HTTP date forms and a loose one with a lower-case
// full month name and a one-digit hour. The two-digit year 94 reads as 1994.
TEST(AuthCookie, Dates) {
  struct Case {
    std::string text;
    // Empty means the text must be refused. It has to stay distinct from 0, which is a real
    // answer: the epoch itself. As an example of a value, 29 Feb 2020 is day 18321, and 18321 *
    // 86400 = 1582934400.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"6 november 2069 8:49:37", 3150953377},
      {"Wed, 21 Oct 2015", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      // Days their month does not have fail instead of rolling into the next month.
      {"31 Feb 2020 00:00:00", std::nullopt},
      {"30 Feb 2020 00:00:00", std::nullopt},
      {"29 Feb 2021 00:00:00", std::nullopt},
      {"29 Feb 1900 00:00:00", std::nullopt},
      {"Thu, 31 Apr 2015 07:28:00 GMT", std::nullopt},
      {"31 Nov 99 00:00:00", std::nullopt},
      {"29 Feb 2020 00:00:00", 1582934400},
      {"29 Feb 2000 12:00:00", 951825600},
      {"Thu, 30 Apr 2015 07:28:00 GMT", 1430378880},
  };
  // Leap years follow the Gregorian rule: 2000 has a 29 February, 1900 does not.
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.seconds) << c.text;
}

// Unknown or unreadable attributes do not cost the cookie: a garbage Expires is dropped and the
// rest is kept. Domain loses its leading dot and its capitals, and "strict" comes out as "Strict".
TEST(AuthCookie, SetCookieHeaders) {
  struct Case {
    std::string header;
    std::string name, value, domain, path;
    bool secure, http_only;
    std::string same_site;
    // Empty when the header gives no usable value, which differs from 0. In "Max-Age=-5;
    // Max-Age=1x" the malformed second value does not replace the first, so -5 stays.
    std::optional<std::int64_t> max_age, expires;
  } cases[] = {
      {"sid=abc; Path=/; HttpOnly; SameSite=Lax", "sid", "abc", "", "/", false, true, "Lax", {}, {}},
      {" sid = a b ; secure", "sid", "a b", "", "/api/suite/auth", true, false, "", {}, {}},
      {"sid=x; Domain=.Other.Example; Path=rel", "sid", "x", "other.example", "/api/suite/auth", false, false, "", {}, {}},
      {"sid=x; Max-Age=0", "sid", "x", "", "/api/suite/auth", false, false, "", 0, {}},
      {"sid=x; Max-Age=-5; Max-Age=1x", "sid", "x", "", "/api/suite/auth", false, false, "", -5, {}},
      {"sid=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT; samesite=strict", "sid", "x", "", "/api/suite/auth", false, false, "Strict", {}, 0},
      {"sid=x; Expires=garbage", "sid", "x", "", "/api/suite/auth", false, false, "", {}, {}},
      {"sid=x; Expires=Mon, 31 Feb 2020 00:00:00 GMT", "sid", "x", "", "/api/suite/auth", false, false, "", {}, {}},
      {"sid=", "sid", "", "", "/api/suite/auth", false, false, "", {}, {}},
  };
  // An empty name, a missing equals sign, a byte outside ASCII and a line break each refuse the
  // whole header.
  for (const char* refused : {"=x", "novalue", "sid=caf\xc3\xa9", "sid=a\r\nx"})
    EXPECT_FALSE(parse_set_cookie(refused, "/")) << refused;
  for (const auto& c : cases) {
    // The second argument is the request path. Without a Path, or with one that does not start
    // with a slash such as "rel", the cookie gets that path up to its last slash:
    // "/api/suite/auth".
    auto parsed = parse_set_cookie(c.header, "/api/suite/auth/desktop");
    ASSERT_TRUE(parsed) << c.header;
    EXPECT_EQ(parsed->cookie.name, c.name) << c.header;
    EXPECT_EQ(parsed->cookie.value, c.value) << c.header;
    EXPECT_EQ(parsed->cookie.domain, c.domain) << c.header;
    EXPECT_EQ(parsed->cookie.path, c.path) << c.header;
    EXPECT_EQ(parsed->cookie.secure, c.secure) << c.header;
    EXPECT_EQ(parsed->cookie.http_only, c.http_only) << c.header;
    EXPECT_EQ(parsed->cookie.same_site, c.same_site) << c.header;
    EXPECT_EQ(parsed->max_age, c.max_age) << c.header;
    EXPECT_EQ(parsed->expires, c.expires) << c.header;
  }
}

// The answer may be an object or an array of exactly one element, read by position. Other keys are
// ignored, but a repeated redirectTo is refused rather than letting one of the two win.
TEST(AuthAnswers, Redeemed) {
  struct Case {
    std::string body;
    std::optional<std::string> redirect;
  } cases[] = {
      {R"({"redirectTo":"/home","other":1})", "/home"},
      {R"(["/x"])", "/x"},
      {R"(["/x","/y"])", std::nullopt},
      {R"({"redirectTo":"/a","redirectTo":"/b"})", std::nullopt},
      {R"({"redirectTo":null})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_redeemed(c.body), c.redirect) << c.body;
}

TEST(AuthAttempts, OperationsAndLimits) {
  using namespace std::chrono_literals;
  // Every time is passed in, so the test covers ten minutes of ageing without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point(10000s);
  Attempts attempts;
  for (int i = 0; i < 8; ++i)
    attempts.insert("a" + std::to_string(i), Attempt{"v" + std::to_string(i), {}, {}, t0 + std::chrono::seconds(i)},
                    t0 + std::chrono::seconds(i));
  attempts.insert("a8", Attempt{"v8", {}, {}, t0 + 10s}, t0 + 10s);  // the ninth removes the oldest
  EXPECT_EQ(attempts.size(), 8u);
  EXPECT_FALSE(attempts.find("a0"));
  EXPECT_TRUE(attempts.find("a1"));

  // "p1" names the confirmation now awaited; an answer counts only when it brings the same name.
  attempts.awaiting("a1", "code", "p1");
  attempts.answered("a1", "other", ConnectAnswer::Connect);  // another confirmation: ignored
  EXPECT_FALSE(attempts.find("a1")->awaited->answer);
  attempts.answered("a1", "p1", ConnectAnswer::Cancel);
  EXPECT_EQ(attempts.find("a1")->awaited->answer, ConnectAnswer::Cancel);

  // find() gives access to the stored attempt itself, so this write is seen by the calls below.
  attempts.find("a2")->code = "c";
  // A code is released only by a caller that names it, so "d" leaves "c" in place.
  attempts.release_code("a2", "d");
  EXPECT_EQ(attempts.find("a2")->code, "c");
  attempts.release_code("a2", "c");
  EXPECT_FALSE(attempts.find("a2")->code);

  // Removal needs the value the attempt was stored with, here "v3"; a wrong one leaves the attempt
  // as it was.
  attempts.done("a3", "wrong");
  EXPECT_TRUE(attempts.find("a3"));
  attempts.done("a3", "v3");
  EXPECT_FALSE(attempts.find("a3"));

  // The clock stands at t0 + 602 s: a1 is 601 s old and goes, while a4 is 598 s old and stays.
  attempts.prune(t0 + 601s + 1s);  // a1 (t0+1 s) and a2 (t0+2 s) are older than 600 s now
  EXPECT_FALSE(attempts.find("a1"));
  EXPECT_TRUE(attempts.find("a4"));
  // Even the youngest, a8 from t0 + 10 s, is 690 s old now, so nothing is left.
  attempts.prune(t0 + 700s);
  EXPECT_EQ(attempts.size(), 0u);
  attempts.insert("only", Attempt{"v", {}, {}, t0}, t0);
  // With a single attempt stored, only() answers its key.
  EXPECT_EQ(attempts.only(), "only");
}

}  // namespace
}  // namespace corvinex::auth

namespace corvinex::inbox {
namespace {

// One bad part refuses the whole answer, such as a notification without an id or with a repeated
// one. `counts` is required, while `waiting` and `notifications` may be missing, and unknown keys
// are ignored.
TEST(InboxAnswer, StrictReader) {
  struct Case {
    std::string body;
    bool readable;
    std::size_t notes = 0;
    // Must be a whole number in the JSON: 1.5 and "1" are refused, but a negative count is passed
    // on as it is.
    std::int64_t waiting = 0;
  } cases[] = {
      {R"({"counts":{"waiting":3},"notifications":[{"id":"n1","title":"T","body":null,"href":"/x","readAt":null,"extra":1}]})", true, 1, 3},
      {R"({"counts":{}})", true, 0, 0},
      {R"({"counts":{"waiting":-2},"notifications":[]})", true, 0, -2},
      {R"({"notifications":[]})", false, 0, 0},
      {R"({"counts":{"waiting":1.5}})", false, 0, 0},
      {R"({"counts":{"waiting":"1"}})", false, 0, 0},
      {R"({"counts":{},"notifications":[{"title":"T"}]})", false, 0, 0},
      {R"({"counts":{},"notifications":[{"id":"n","title":"T","href":5}]})", false, 0, 0},
      {R"({"counts":{},"notifications":[{"id":"n","id":"m","title":"T"}]})", false, 0, 0},
      {R"({"counts":{},"notifications":{}})", false, 0, 0},
      {R"([])", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto inbox = read_inbox(c.body);
    ASSERT_EQ(inbox.has_value(), c.readable) << c.body;
    // A refused body has nothing more to compare; the assertion above has already checked that it
    // was meant to be refused.
    if (!inbox) continue;
    EXPECT_EQ(inbox->notifications.size(), c.notes);
    EXPECT_EQ(inbox->counts.waiting, c.waiting);
  }
  // `unread` is derived from readAt: a date makes the notification read, and a missing one leaves
  // it unread.
  auto read = read_inbox(R"({"counts":{},"notifications":[{"id":"a","title":"A","readAt":"2026-01-01"},{"id":"b","title":"B"}]})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->notifications[0].unread);
  EXPECT_TRUE(read->notifications[1].unread);
}

}  // namespace
}  // namespace corvinex::inbox
