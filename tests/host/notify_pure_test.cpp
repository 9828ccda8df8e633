// The notify relay reader, the text cleaning and the gate on an injected clock.
#include <gtest/gtest.h>

#include "host/notify.hpp"

namespace corvinex::notify {
namespace {

using namespace std::chrono_literals;

// Checks the parts of the notifications that need neither a window nor a service. A relay is an
// address whose query carries the key and the fields; request turns it into a Close, a Show or
// nothing. Gate decides from a time passed in, so a minute goes by without waiting, and Notices
// links the number of a posted notification to the window and page it came from.
const nav::Origin kOrigin = nav::origin_from("http://127.0.0.1:8080");
const std::string kKey(64, 'a');

// The query is appended as it stands, so a test writes its own percent escapes.
std::optional<Request> relay(const std::string& query, std::string_view key = kKey) {
  auto url = url::Url::parse("pintel-chrome://notify?" + query);
  EXPECT_TRUE(url);
  return request(kOrigin, key, *url);
}

TEST(NotifyClip, CleansAndCuts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {std::string(120, 't'), 120, std::string(120, 't')},
      {std::string(121, 't'), 120, std::string(119, 't') + "\u2026"},
      {std::string(118, 't') + "  tail", 120, std::string(118, 't') + "\u2026"},
      {"a\tb\nc\u2028d\u0085e", 50, "a b c d e"},
      {"\x01\x02\x7f", 50, ""},
      {"zero\u200bwidth \u202eright", 50, "zerowidth right"},
      {"no\u00a0break", 50, "no\u00a0break"},
      {"  \u3000 padded \u00a0 ", 50, "padded"},
      {"tag\U000E0041s", 50, "tags"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
  };
  // The limit counts characters, not bytes, and includes the ellipsis: 121 letters at 120 become
  // 119 and the ellipsis. In the "tail" case the two spaces become one, the cut to 119 leaves 118
  // letters and that space, and the space is trimmed before the ellipsis goes on.
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.max), c.out) << c.in;
}

TEST(NotifyRelay, KeyAndShape) {
  std::string key_one_off = std::string(63, 'a') + "b";
  EXPECT_FALSE(relay("k=" + key_one_off + "&t=x"));
  EXPECT_FALSE(relay("k=" + kKey.substr(1) + "&t=x"));
  EXPECT_FALSE(relay("t=x"));
  // An empty expected key matches nothing, not even an empty "k".
  EXPECT_FALSE(relay("k=&t=x", ""));
  EXPECT_FALSE(relay("", kKey));
  EXPECT_FALSE(request(kOrigin, kKey, *url::Url::parse("pintel-chrome://inbox?k=" + kKey)));
  // The last "k" counts.
  EXPECT_TRUE(relay("k=wrong&k=" + kKey + "&t=x"));
  EXPECT_FALSE(relay("k=" + kKey + "&k=wrong&t=x"));
}

TEST(NotifyRelay, CloseRequests) {
  // A relay with both "c" and "t" is a close; the title is ignored.
  auto both = relay("k=" + kKey + "&c=abc-1&t=title");
  ASSERT_TRUE(both);
  ASSERT_TRUE(std::holds_alternative<Close>(*both));
  EXPECT_EQ(std::get<Close>(*both).id, "abc-1");
  EXPECT_FALSE(relay("k=" + kKey + "&c=" + std::string(41, 'x')));
  EXPECT_FALSE(relay("k=" + kKey + "&c=a_b"));
  EXPECT_FALSE(relay("k=" + kKey + "&c="));
}

TEST(NotifyRelay, ShowRequests) {
  // A blank tag or a malformed id is dropped and the notification still shows, whereas a malformed
  // "c" refuses the whole relay.
  auto shown = relay("k=" + kKey + "&t=Hi%09there&b=body&g=%20&i=bad_id&u=%2Finbox%3Fx%3D1");
  ASSERT_TRUE(shown && std::holds_alternative<Show>(*shown));
  const auto& show = std::get<Show>(*shown);
  EXPECT_EQ(show.title, "Hi there");
  EXPECT_EQ(show.body, "body");
  EXPECT_FALSE(show.tag);
  EXPECT_FALSE(show.id);
  EXPECT_EQ(show.url.href(), "http://127.0.0.1:8080/inbox?x=1");

  // An address on another site is replaced by the service's own root, and a missing title is left
  // empty.
  auto other = relay("k=" + kKey + "&g=t1&i=ab12cd34-7&u=https%3A%2F%2Fevil.example%2F");
  ASSERT_TRUE(other && std::holds_alternative<Show>(*other));
  EXPECT_EQ(std::get<Show>(*other).tag, "t1");
  EXPECT_EQ(std::get<Show>(*other).id, "ab12cd34-7");
  EXPECT_EQ(std::get<Show>(*other).title, "");
  EXPECT_EQ(std::get<Show>(*other).url.href(), "http://127.0.0.1:8080/");
}

TEST(NotifyGate, RateAndTags) {
  Gate gate;
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.allow(std::nullopt, t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(gate.allow(std::nullopt, t0 + 10s));  // sixth
  EXPECT_FALSE(gate.allow(std::nullopt, t0 + 59s));  // seventh
  // The entries from 1 to 4 s still count, so this one makes five again.
  EXPECT_TRUE(gate.allow(std::nullopt, t0 + 60s));   // the oldest is 60 s old

  Gate tags;
  EXPECT_TRUE(tags.allow("t", t0));
  EXPECT_FALSE(tags.allow("t", t0 + 30s));  // a drop that does not refresh the tag
  EXPECT_TRUE(tags.allow("u", t0 + 30s));
  EXPECT_TRUE(tags.allow("t", t0 + 60s));
  // A refused tagged request records nothing towards the rate either.
  Gate full;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(full.allow(std::nullopt, t0));
  // Had the refusal recorded the tag at 1 s, the request at 60 s would come 59 s later and be
  // refused too.
  EXPECT_FALSE(full.allow("x", t0 + 1s));
  EXPECT_TRUE(full.allow("x", t0 + 60s));
}

TEST(NotifyTargets, QueueKeepsFiftyAndCloseMatchesWindowAndId) {
  Notices notices("k", system_clock());
  auto url = *url::Url::parse("http://127.0.0.1:8080/");
  std::int32_t first = notices.record({"main", url, "p1"});
  for (int i = 0; i < 50; ++i) notices.record({"main", url, std::nullopt});
  EXPECT_FALSE(notices.take(first));  // pushed out as the 51st

  std::int32_t mine = notices.record({"suite-1", url, "same"});
  std::int32_t other = notices.record({"suite-2", url, "same"});
  // Page ids may repeat between windows, so the window label is part of the match, and the entry
  // of suite-1 can still be taken below.
  EXPECT_EQ(notices.forget("suite-2", "same"), other);
  EXPECT_FALSE(notices.forget("suite-2", "same"));
  EXPECT_TRUE(notices.take(mine));
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace corvinex::notify
