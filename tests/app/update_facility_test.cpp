/*
 * Exercises the update code from plain values, with no network and no real signature. The parts
 * build on one another: version text is parsed and compared, a feed body is read into a release
 * for one platform, and a Facility is made from endpoints, a public key and the running version.
 * Results carry either a value or an error text, so each test checks ok() before it looks inside.
 * Refusals of feeds and settings are compared by their exact message, so rewording one breaks
 * these tests.
 */
#include "app/update_facility.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace corvinex::updater {
namespace {

TEST(UpdateVersions, PrecedenceFollowsSemVer) {
  struct Case {
    const char* candidate;
    const char* running;
    bool newer;
  };
  // The last pair sits at the top of the unsigned 64-bit range and differs by one. A comparison
  // through double would round both numbers to the same value and report no update.
  const Case cases[] = {
      {"0.1.23", "0.1.23", false},           // same
      {"0.1.22", "0.1.23", false},           // older
      {"0.1.9", "0.1.23", false},            // greater only as text
      {"0.1.23-beta.1", "0.1.23", false},    // a pre-release of the running version
      {"0.1.23+build.7", "0.1.23", false},   // build metadata is ignored
      {"0.1.24-beta.1", "0.1.23", true},
      {"0.10.0", "0.1.23", true},
      {"1.0.0", "0.99.99", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},     // longer identifier list above its prefix
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // alphanumeric above numeric
      {"1.0.0-beta.11", "1.0.0-beta.2", true},    // numeric identifiers compare as numbers
      {"1.0.0-rc.1", "1.0.0-beta.11", true},
      {"1.0.0", "1.0.0-rc.1", true},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", true},
  };
  for (const auto& c : cases) {
    auto newer = is_newer(c.candidate, c.running);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // value after a failure.
    ASSERT_TRUE(newer.ok()) << c.candidate << ": " << newer.error();
    EXPECT_EQ(*newer, c.newer) << c.candidate << " against " << c.running;
  }
}

TEST(UpdateVersions, MalformedVersionsFailTheCheck) {
  // 18446744073709551616 is 2^64, one more than the largest number accepted in the precedence
  // test, so it must be refused and not wrap to 0.
  for (const char* text : {"", "0.1", "0.1.2.3", "v0.1.24", "01.1.2", "0.1.02", "0.1.2-", "0.1.2-01",
                           "0.1.2-a..b", "0.1.2+", "0.1.2+a_b", " 0.1.2", "0.1.2 ", "18446744073709551616.0.0",
                           "0.1.2-é"}) {
    EXPECT_FALSE(parse_version(text)) << text;
    auto newer = is_newer(text, "0.1.23");
    // A malformed version has to surface as a failure. An answer of "not newer" would also be
    // false, but would hide a broken feed as being up to date.
    EXPECT_FALSE(newer.ok()) << text;
  }
  auto parsed = parse_version("1.2.3-rc.1+sha.5114f85");
  ASSERT_TRUE(parsed);
  // Build metadata plays no part in precedence, yet text() must still give it back unchanged.
  EXPECT_EQ(parsed->text(), "1.2.3-rc.1+sha.5114f85");
}

TEST(UpdateFeed, ReadsStrictly) {
  const std::string key(platform_key());
  // The unknown members "notes" and "x" and the empty entry for "other" are there to show that
  // strict reading still ignores what it does not need.
  auto feed = read_feed(R"({"version":"0.1.24","notes":"x","platforms":{")" + key +
                            R"(":{"url":"https://example.test/c.tar.gz","size":42,"signature":"sig","x":1},)"
                            R"("other":{}}})",
                        key);
  ASSERT_TRUE(feed.ok()) << feed.error();
  // Two layers: the outer result tells whether the feed was valid, the inner optional whether it
  // has an entry for this platform.
  ASSERT_TRUE(feed->has_value());
  EXPECT_EQ((*feed)->version, "0.1.24");
  EXPECT_EQ((*feed)->url, "https://example.test/c.tar.gz");
  EXPECT_EQ((*feed)->size, 42u);
  EXPECT_EQ((*feed)->signature, "sig");

  // The empty object would be refused as the entry for key, but it belongs to another platform and
  // so is not examined.
  auto elsewhere = read_feed(R"({"version":"0.1.24","platforms":{"darwin-aarch64":{}}})", key);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(elsewhere->has_value()) << "no entry for this platform means no update";

  auto entry = [&](const std::string& inner) {
    return R"({"version":"0.1.24","platforms":{")" + key + R"(":)" + inner + "}}";
  };
  // The bodies with an empty "platforms" object would otherwise read as "no update", so their
  // refusal comes from the version, the repeated member or the trailing text.
  const std::string refused[] = {
      "",
      "[]",
      R"({"version":"0.1.24"})",
      R"({"version":"0.1.24","platforms":[]})",
      R"({"version":"v0.1.24","platforms":{}})",
      R"({"version":24,"platforms":{}})",
      R"({"version":"0.1.24","version":"0.1.25","platforms":{}})",
      R"({"version":"0.1.24","platforms":{}} x)",
      entry(R"("x")"),
      entry(R"({"url":"http://example.test/c.tar.gz","size":1,"signature":"s"})"),
      entry(R"({"url":"not a url","size":1,"signature":"s"})"),
      entry(R"({"url":"https://example.test/c","size":"1","signature":"s"})"),
      entry(R"({"url":"https://example.test/c","size":1.5,"signature":"s"})"),
      entry(R"({"url":"https://example.test/c","size":-1,"signature":"s"})"),
      entry(R"({"url":"https://example.test/c","size":0,"signature":"s"})"),
      entry(R"({"url":"https://example.test/c","size":1})"),
      entry(R"({"size":1,"signature":"s"})"),
  };
  for (const auto& body : refused) {
    auto read = read_feed(body, key);
    ASSERT_FALSE(read.ok()) << body;
    EXPECT_EQ(read.error(), "The update feed is not valid.");
  }
}

TEST(UpdateFacility, MakeRefusesWhatItCannotTrust) {
  // A well-formed public key text; make does not need its private half.
  const std::string key_line = encoding::base64(std::string("Ed") + std::string(8, '\x11') + std::string(32, '\x22'));
  // The setting is base64 of the whole two-line key text, so the key itself is encoded twice.
  // Passing key_line encoded once, without its comment line, is one of the refused cases below.
  const std::string pubkey = encoding::base64("untrusted comment: minisign public key: 1111111111111111\n" +
                                              key_line + "\n");
  const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string version;
    std::string error;  // empty: made
  };
  // The pair of endpoints has its insecure one second, which fails if only the first is checked.
  // An empty list gets the same message as an insecure endpoint.
  const Case cases[] = {
      {{"https://releases.example.test/latest.json"}, pubkey, "0.1.23", ""},
      {{"http://releases.example.test/latest.json"}, pubkey, "0.1.23", insecure},
      {{"https://a.example.test/latest.json", "http://b.example.test/latest.json"}, pubkey, "0.1.23", insecure},
      {{"file:///tmp/latest.json"}, pubkey, "0.1.23", insecure},
      {{}, pubkey, "0.1.23", insecure},
      {{"https://releases.example.test/latest.json"}, "not base64!", "0.1.23", "The updater public key is not valid."},
      {{"https://releases.example.test/latest.json"}, encoding::base64(key_line), "0.1.23",
       "The updater public key is not valid."},
      {{"https://releases.example.test/latest.json"}, pubkey, "0.1", "The running version \"0.1\" is not a valid version."},
  };
  for (const auto& c : cases) {
    auto made = Facility::make({c.endpoints, c.pubkey, true}, c.version);
    if (c.error.empty()) {
      ASSERT_TRUE(made.ok()) << made.error();
      EXPECT_EQ(made->endpoint(), c.endpoints.front());
      // Byte 0x11 shows that the id is read after the two algorithm letters: an offset of 0 would
      // give 'E', and one of 10 would give 0x22.
      EXPECT_EQ(made->key().key_id[0], 0x11);
    } else {
      // The guard is needed because front() on an empty vector is undefined, and one case has no
      // endpoints.
      ASSERT_FALSE(made.ok()) << (c.endpoints.empty() ? "" : c.endpoints.front());
      EXPECT_EQ(made.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvinex::updater
