// The pure parts of Connect: version reading, the card state machine and its JSON, the sign-in URL search and
// the sign-in status reader.
#include <gtest/gtest.h>

#include "connect/cards.hpp"
#include "connect/sign_in.hpp"
#include "connect/version_gate.hpp"

namespace corvinex::connect {
namespace {

using S = CardState;
using E = Event;

// Checks the functions that turn CLI output and page input into decisions, without an app or a
// runtime. Text from a vendor's CLI becomes a version, a sign-in status or a sign-in URL; events
// move a card from state to state; and the cards come out as JSON for the page. Most tests are
// tables, so a new rule is usually one more row, and a failure prints the text or state that
// caused it.
TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::optional<Version> version;
  };
  // The first word that starts with three dotted numbers wins, and what follows them, such as a
  // fourth number or a beta tag, is dropped. A number too large for 64 bits spoils just its own
  // word: in "99999999999999999999.0.1 then 1.2.3" the search moves on and gives 1.2.3.
  const Case cases[] = {
      {"2.1.311 (Claude Code)\n", Version{2, 1, 311}},
      {"codex-cli 0.46.0", Version{0, 46, 0}},
      {"v2.1.311", Version{2, 1, 311}},
      {"version 2.1.311", Version{2, 1, 311}},  // "ersion" and "2.1.311" after the split at "v"
      {"2.1.311-beta.2", Version{2, 1, 311}},
      {"2.1.311+build", Version{2, 1, 311}},
      {"2.1.311.7", Version{2, 1, 311}},
      {"(2.0.5 beta)", Version{2, 0, 5}},
      {"2.1", std::nullopt},
      {"2..1", std::nullopt},
      {"+2.1.3", std::nullopt},
      {"2.1.x", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615.0.1", Version{UINT64_MAX, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},  // one past 64 bits
      {"99999999999999999999.0.1 then 1.2.3", Version{1, 2, 3}},
      {"\u00a02.1.311\u2028", Version{2, 1, 311}},  // Unicode white space splits words
      {"build\u20092.1.4", Version{2, 1, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
  EXPECT_EQ((Version{2, 1, 310}).text(), "2.1.310");
}

TEST(StatusSaysSignedIn, Table) {
  struct Case {
    std::string text;
    std::optional<std::optional<bool>> said;  // none: unreadable
  };
  // An empty inner optional means the text was readable but did not say, as with a null or absent
  // loggedIn. A repeated loggedIn is refused even when both values agree, while repeats of other
  // members are ignored.
  const Case cases[] = {
      {R"({"loggedIn":true,"authMethod":"claude.ai"})", std::optional<bool>(true)},
      {R"({"loggedIn":false})", std::optional<bool>(false)},
      {R"({"loggedIn":null})", std::optional<bool>()},
      {R"({"other":1,"other":2})", std::optional<bool>()},
      {R"({})", std::optional<bool>()},
      {R"({"loggedIn":true,"loggedIn":true})", std::nullopt},
      {R"({"loggedIn":"yes"})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"loggedIn":true} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto said = status_says_signed_in(c.text);
    // The outer optional must be tested first, since reading the inner one is valid only when the
    // outer holds a value.
    if (!c.said) {
      EXPECT_FALSE(said.ok()) << c.text;
    } else {
      ASSERT_TRUE(said.ok()) << c.text;
      EXPECT_EQ(*said, *c.said) << c.text;
    }
  }
}

TEST(Step, WholeTable) {
  const S not_connected{S::NotConnected{}};
  const S not_installed{S::NotInstalled{}};
  const S update{S::UpdateRequired{"2.0.1"}};
  const S signing{S::SigningIn{}};
  // Signing in appears twice, without and with a URL, because SignInUrl is accepted only while no
  // URL is known.
  const S signing_url{S::SigningIn{"https://claude.ai/a"}};
  const S subscription{S::Connected{Via::Subscription}};
  const S api_key{S::Connected{Via::ApiKey}};
  const S error{S::Error{"x"}};
  // The order matters: the rows list their results by position here, and with_signing relies on
  // the two signing-in states being at 3 and 4. A new state means changing the 8 in same and the
  // handwritten rows too.
  const std::vector<S> all{not_connected, not_installed, update,  signing,
                           signing_url,   subscription,  api_key, error};
  const S unfinished{S::Error{"Sign-in did not finish. Try again."}};
  const S check_failed{S::Error{"Could not check sign-in status. Try again."}};

  // For each event, the new state from each of the states in `all`, none for a refusal.
  struct Row {
    const char* name;
    Event event;
    std::vector<std::optional<S>> next;
  };
  auto same = [](const S& s) { return std::vector<std::optional<S>>(8, s); };
  // Takes a row that gives one result everywhere and replaces it for the two signing-in states.
  // Passing no makes the event refused during a sign-in, so a late check cannot overwrite one in
  // progress.
  auto with_signing = [](std::vector<std::optional<S>> next, std::optional<S> at_signing) {
    next[3] = at_signing;
    next[4] = at_signing;
    return next;
  };
  const std::nullopt_t no = std::nullopt;
  // Checked carries installed, signed in and has a key, in that order of weight. {false, true,
  // true} gives not installed despite the other two, and {true, true, true} gives the subscription
  // over the key. KeySaved is refused where the CLI is missing or too old, and during a sign-in.
  const Row rows[] = {
      {"Connect", {E::Connect{}}, with_signing(same(signing), no)},
      {"SignInUrl", {E::SignInUrl{"https://u"}}, {no, no, no, S{S::SigningIn{"https://u"}}, no, no, no, no}},
      {"LoginExited ok", {E::LoginExited{true}}, {no, no, no, subscription, subscription, no, no, no}},
      {"LoginExited failed", {E::LoginExited{false}}, {no, no, no, unfinished, unfinished, no, no, no}},
      {"Cancel", {E::Cancel{}}, {no, no, no, not_connected, not_connected, no, no, no}},
      {"Checked not installed", {E::Checked{false, true, true}}, with_signing(same(not_installed), no)},
      {"Checked signed in", {E::Checked{true, true, true}}, with_signing(same(subscription), no)},
      {"Checked key", {E::Checked{true, false, true}}, with_signing(same(api_key), no)},
      {"Checked nothing", {E::Checked{true, false, false}}, with_signing(same(not_connected), no)},
      {"CheckFailed", {E::CheckFailed{}}, with_signing(same(check_failed), no)},
      {"UpdateRequired",
       {E::UpdateRequired{std::nullopt}},
       with_signing(same(S{S::UpdateRequired{std::nullopt}}), no)},
      {"KeySaved", {E::KeySaved{}}, {api_key, no, no, no, no, api_key, api_key, api_key}},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto next = step(all[i], row.event);
      // An empty entry stands for a refusal, which must be an error with this exact message and
      // not an unchanged state.
      if (!row.next[i]) {
        ASSERT_FALSE(next.ok()) << row.name << " from state " << i;
        EXPECT_EQ(next.error(), "That step doesn't apply to this card right now");
      } else {
        ASSERT_TRUE(next.ok()) << row.name << " from state " << i;
        EXPECT_EQ(*next, *row.next[i]) << row.name << " from state " << i;
      }
    }
  }
}

TEST(Cards, BothVendorsInOrderWithTheirMembers) {
  // Nothing has been set for either vendor, yet both cards appear, as not connected.
  Inner inner;
  EXPECT_EQ(json::dump(cards(inner)), R"([{"vendor":"claude","name":"Claude","state":"not_connected"},)"
                                      R"({"vendor":"codex","name":"Codex","state":"not_connected"}])");
  struct Case {
    CardState state;
    std::string json;
  };
  // Each text is the end of the card's JSON, after the vendor and name that the loop adds. A
  // missing version or URL is written as null rather than left out, so the page finds the member
  // either way.
  const Case cases[] = {
      {{S::NotInstalled{}}, R"("state":"not_installed"})"},
      {{S::UpdateRequired{"2.1.310"}}, R"("state":"update_required","version":"2.1.310"})"},
      {{S::UpdateRequired{}}, R"("state":"update_required","version":null})"},
      {{S::SigningIn{}}, R"("state":"signing_in","url":null})"},
      {{S::SigningIn{"https://claude.ai/x"}}, R"("state":"signing_in","url":"https://claude.ai/x"})"},
      {{S::Connected{Via::ApiKey}}, R"("state":"connected","via":"api_key"})"},
      {{S::Connected{Via::Subscription}}, R"("state":"connected","via":"subscription"})"},
      {{S::Error{"Sign-in did not finish. Try again."}},
       R"("state":"error","message":"Sign-in did not finish. Try again."})"},
  };
  for (const auto& c : cases) {
    inner.cards[Vendor::Codex] = c.state;
    EXPECT_EQ(json::dump(cards(inner)[1]), R"({"vendor":"codex","name":"Codex",)" + c.json);
  }
}

TEST(SignInUrl, Table) {
  struct Case {
    Vendor vendor;
    std::string text;
    std::optional<std::string> url;
    // True means the CLI has finished its output, so a URL at the very end is complete.
    bool ended = true;
  };
  const std::string esc = "\x1b";
  // The host must equal the vendor's own once case and the default port are normalised, so
  // claude.ai.evil.com fails. A URL with another port or a user name is passed over and the search
  // goes on, as the row ending in /ok shows. The scheme must be lower case and not follow a letter
  // or digit. Escape sequences are removed first, including a terminal hyperlink's target: that
  // row gives /b, not the hidden /x.
  const Case cases[] = {
      {Vendor::Claude, "Visit https://claude.ai/oauth?code=1.", "https://claude.ai/oauth?code=1"},
      {Vendor::Claude, "(see https://claude.ai/a),", "https://claude.ai/a"},
      {Vendor::Claude, esc + "[1;34mhttps://claude.ai/a" + esc + "[0m to go", "https://claude.ai/a"},
      {Vendor::Claude, esc + "]8;;https://claude.ai/x" + esc + "\\link" + esc + "]8;;\a https://claude.ai/b",
       "https://claude.ai/b"},
      {Vendor::Claude, "https://CLAUDE.AI/a", "https://claude.ai/a"},
      {Vendor::Claude, "https://claude.ai:443/a", "https://claude.ai/a"},
      {Vendor::Claude, "https://evilclaude.ai/a https://claude.ai.evil.com/a", std::nullopt},
      {Vendor::Claude, "https://claude.ai:8443/a https://user@claude.ai/a https://claude.ai/ok",
       "https://claude.ai/ok"},
      {Vendor::Claude, "xhttps://claude.ai/a 1https://claude.ai/b", std::nullopt},
      {Vendor::Claude, "http://claude.ai/a HTTPS://claude.ai/b", std::nullopt},
      {Vendor::Claude, "'https://claude.ai/q'", "https://claude.ai/q"},
      {Vendor::Codex, "https://claude.ai/a https://auth.openai.com/oauth/authorize?x=1",
       "https://auth.openai.com/oauth/authorize?x=1"},
      // While output still comes, a URL at its very end may be cut short.
      {Vendor::Claude, "Open https://claude.ai/oauth?code=1", std::nullopt, false},
      {Vendor::Claude, "Open https://claude.ai/oauth?code=12\r\n", "https://claude.ai/oauth?code=12", false},
      {Vendor::Claude, "Open https://claude.ai/oauth?code=1" + esc + "[0", std::nullopt, false},
      {Vendor::Claude, "ends " + esc, std::nullopt},
  };
  // With more output to come, "code=1" at the end is held back because the next chunk might make
  // it "code=12". The line break in the following row proves the URL complete, while a
  // half-received escape sequence does not.
  for (const auto& c : cases) EXPECT_EQ(sign_in_url(c.vendor, c.text, c.ended), c.url) << c.text;
}

TEST(Requests, ObjectOrArrayWithExactlyTheFields) {
  EXPECT_EQ(read_vendor_request(json::Json::parse(R"({"vendor":"codex"})"))->vendor, Vendor::Codex);
  EXPECT_EQ(read_vendor_request(json::Json::parse(R"(["claude"])"))->vendor, Vendor::Claude);
  // Unknown members, unknown vendors, missing fields and surplus array items are refused rather
  // than ignored, unlike the CLI status above, where extra members are allowed.
  for (const char* bad :
       {R"({"vendor":"codex","x":1})", R"({"vendor":"gemini"})", R"({})", R"(["claude",1])", R"("claude")"})
    EXPECT_FALSE(read_vendor_request(json::Json::parse(bad)).ok()) << bad;
  auto key = read_key_request(json::Json::parse(R"(["codex","sk-abc"])"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->key, "sk-abc");
  // The key must be a string, so the number 1 is refused and not converted to text.
  for (const char* bad :
       {R"({"vendor":"codex","key":1})", R"({"key":"k","vendor":"codex","v":1})", R"(["codex"])"})
    EXPECT_FALSE(read_key_request(json::Json::parse(bad)).ok()) << bad;
}

}  // namespace
}  // namespace corvinex::connect
