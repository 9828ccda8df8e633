// The sign-in and connect URL rules, PKCE, the finish answer and the confirmation text.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "service/nav.hpp"
#include "nav_cases.hpp"

namespace corvinex::nav {
namespace {

using cases::kOrigin;
using cases::parse;

// The verifier is the unpadded base64url form of the 32 bytes: 256 bits at 6 per character give 43
// characters. The challenge is the same encoding of the SHA-256 of the verifier's text, not of the
// raw bytes.
TEST(NavAuth, PkceMatchesTheRfcExample) {
  // RFC 7636, appendix B.
  const std::uint8_t bytes[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The span has a fixed length, so an array of another size does not compile.
  const Pkce pair = pkce(std::span<const std::uint8_t, 32>(bytes));
  EXPECT_EQ(pair.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pair.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The parameter is joined with "?" if there is no query and with "&" if there is one. The existing
// query must stay byte for byte: rewriting it could turn %2F into "/" or change how a+b is
// spelled.
TEST(NavAuth, ChallengeGoesAfterTheQuery) {
  struct Case {
    std::string url;
    std::string out;
  } cases[] = {
      {"http://127.0.0.1:8080/api/suite/auth/start", "http://127.0.0.1:8080/api/suite/auth/start?desktop=C-1_x"},
      {"http://127.0.0.1:8080/api/suite/auth/start?next=%2Fhome&b=a+b",
       "http://127.0.0.1:8080/api/suite/auth/start?next=%2Fhome&b=a+b&desktop=C-1_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_challenge(parse(c.url), "C-1_x").href(), c.out);
}

TEST(NavAuth, Starts) {
  struct Case {
    std::string url;
    bool sign_in;
    bool connect;
  } cases[] = {
      {"http://127.0.0.1:8080/api/suite/auth/start", true, false},
      {"http://127.0.0.1:8080/api/suite/auth/start?next=/x", true, false},
      {"http://u:p@127.0.0.1:8080/api/suite/auth/start", true, false},
      {"http://127.0.0.1:8080/api/suite/auth/start?desktop=abc", false, false},
      {"http://127.0.0.1:8080/api/suite/auth/start?%64esktop=abc", false, false},
      {"http://127.0.0.1:8080/api/suite/auth/start/", false, false},
      {"http://localhost:8080/api/suite/auth/start", false, false},
      {"http://127.0.0.1:8080/api/suite/integrations/desktop?ticket=t1", false, true},
      {"http://127.0.0.1:8080/api/suite/integrations/desktop?x=1&ticket=&ticket=t2", false, true},
      {"http://127.0.0.1:8080/api/suite/integrations/desktop?ticket=", false, false},
      {"http://127.0.0.1:8080/api/suite/integrations/desktop?ticket=t1&desktop=c", false, false},
      {"http://u@127.0.0.1:8080/api/suite/integrations/desktop?ticket=t1", false, false},
      {"http://127.0.0.1:8080/api/suite/integrations/desktop", false, false},
      {"http://127.0.0.1:9999/api/suite/integrations/desktop?ticket=t1", false, false},
  };
  for (const auto& c : cases) {
    // Both checks run on every address, so a row also proves that one kind of start is not taken
    // for the other.
    EXPECT_EQ(is_sign_in_start(kOrigin, parse(c.url)), c.sign_in) << c.url;
    EXPECT_EQ(is_connect_start(kOrigin, parse(c.url)), c.connect) << c.url;
  }
}

// The code is returned decoded, so a%2Bb becomes a+b. The first code parameter decides: if it is
// empty, a later one is not used. A code of 2000 characters passes whole and one of 2001 is
// refused, not cut. The path after the host is ignored.
TEST(NavAuth, SignInCodes) {
  struct Case {
    std::string link;
    std::optional<std::string> code;
  } cases[] = {
      {"pintel://auth?code=abc", "abc"},
      {"pintel://auth/any/path?code=a%2Bb", "a+b"},
      {"pintel://auth?code=&code=later", std::nullopt},
      {"pintel://auth?state=1", std::nullopt},
      {"pintel://connect?code=abc", std::nullopt},
      {"https://auth?code=abc", std::nullopt},
      {"pintel://auth?code=" + std::string(2000, 'c'), std::string(2000, 'c')},
      {"pintel://auth?code=" + std::string(2001, 'c'), std::nullopt},
  };
  // Only the start of the link is printed, since two of the rows run to over 2000 characters.
  for (const auto& c : cases) EXPECT_EQ(auth_code(parse(c.link)), c.code) << c.link.substr(0, 40);
}

// The outer optional says whether the link is a connect link at all; inside it, code and attempt
// are each optional. A bad attempt therefore leaves the code usable, and an empty or over-long
// code still gives a result, with that field unset.
TEST(NavAuth, ConnectReturns) {
  // An attempt must have exactly 43 characters from the base64url alphabet, the length that 32
  // bytes encode to. The rows with 42 and 44 test the length; those ending in %2B and "/" have the
  // right length but a wrong last character.
  const std::string a43(43, 'A');
  struct Case {
    std::string link;
    std::optional<ConnectReturn> out;
  } cases[] = {
      {"pintel://connect?code=c1&attempt=" + a43, ConnectReturn{"c1", a43}},
      {"pintel://connect/x?attempt=" + a43, ConnectReturn{std::nullopt, a43}},
      {"pintel://connect?code=c1&attempt=" + std::string(42, 'A'), ConnectReturn{"c1", std::nullopt}},
      {"pintel://connect?code=c1&attempt=" + std::string(44, 'A'), ConnectReturn{"c1", std::nullopt}},
      {"pintel://connect?code=c1&attempt=" + std::string(42, 'A') + "%2B", ConnectReturn{"c1", std::nullopt}},
      {"pintel://connect?code=c1&attempt=" + std::string(42, 'A') + "/", ConnectReturn{"c1", std::nullopt}},
      {"pintel://connect?attempt=-_" + std::string(41, '9'), ConnectReturn{std::nullopt, "-_" + std::string(41, '9')}},
      {"pintel://connect?code=&code=c2", ConnectReturn{}},
      {"pintel://connect?code=" + std::string(8001, 'c'), ConnectReturn{}},
      {"pintel://auth?code=c1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_return(parse(c.link)), c.out) << c.link.substr(0, 60);
}

// A confirm key decides the outcome as soon as it is present. If it is null or has an empty or
// missing field, the answer is refused and does not fall back to redirectTo. A redirect only has
// to be text, and the empty string is passed on as it is.
TEST(NavAuth, FinishAnswers) {
  struct Case {
    std::string body;
    std::optional<Finished> out;
  } cases[] = {
      {R"({"redirectTo":"/settings"})", Redirect{"/settings"}},
      {R"({"redirectTo":""})", Redirect{""}},
      {R"({"redirectTo":5})", std::nullopt},
      {R"({"confirm":{"pending":"p","provider":"Git","account":"me"},"redirectTo":"/x"})", Confirm{"p", "Git", "me"}},
      {R"({"confirm":{"pending":"p","provider":"","account":"me"},"redirectTo":"/x"})", std::nullopt},
      {R"({"confirm":null,"redirectTo":"/x"})", std::nullopt},
      {R"({"confirm":{"pending":"p","provider":"Git"}})", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(finished(json::Json::parse(c.body)), c.out) << c.body;
}

// The provider is limited to 40 characters and the account to 120, and an ellipsis is added only
// when something was cut. Control and format characters are removed before the text is shown,
// since a direction override such as U+202E could reorder the question on screen. Trimming comes
// before counting: 40 letters with two spaces on each side are not cut.
TEST(NavAuth, ConfirmText) {
  struct Case {
    std::string provider;
    std::string account;
    std::string text;
  } cases[] = {
      {"Git", "me@example.com", "Connect Git account me@example.com to Corvinex?"},
      {std::string(41, 'p'), "a", "Connect " + std::string(40, 'p') + "\u2026 account a to Corvinex?"},
      {std::string(40, 'p'), "a", "Connect " + std::string(40, 'p') + " account a to Corvinex?"},
      {"  Ev\u202eil\u200b  ", "x\u2028y\ttab", "Connect Evil account xytab to Corvinex?"},
      {"  " + std::string(40, 'p') + "  ", "a", "Connect " + std::string(40, 'p') + " account a to Corvinex?"},
      {"G", std::string(121, 'a'), "Connect G account " + std::string(120, 'a') + "\u2026 to Corvinex?"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_confirm_text(c.provider, c.account), c.text);
}

// No cookies give an empty string. A cookie with an empty value keeps its "=", and a value that
// contains "=" is written as it is.
TEST(NavAuth, CookieHeader) {
  EXPECT_EQ(cookie_header({}), "");
  auto cookie = [](std::string name, std::string value) {
    shell::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
  };
  EXPECT_EQ(cookie_header({cookie("a", "1"), cookie("b", ""), cookie("c", "x=y")}), "a=1; b=; c=x=y");
}

}  // namespace
}  // namespace corvinex::nav
