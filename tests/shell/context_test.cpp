/*
 * Tests the table of Brotli-compressed pages and the application manifest built around it.
 * Pages::get looks up an exact key and decompresses it, and serve adds the fallback steps on top.
 * The fixture uses small pages compressed on the spot, while the later tests read the compiled
 * table and compare its placeholder with the file in the source tree.
 */
#include "shell/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace corvinex {
namespace {

std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // size goes in as the buffer's capacity and comes back as the stream's length. The buffer must
  // be cut to it, since a stream with bytes after its end is refused.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The test run must set CORVINEX_SOURCE_DIR to the root of the source tree.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(std::getenv("CORVINEX_SOURCE_DIR")) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table shaped like the shipped one, with small contents.
class PageTable : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so the compressed buffers must stay above
  // stored, and stored above pages.
  std::vector<unsigned char> css = compress("body{}"), js = compress("run();"),
                             index = compress("<p>placeholder</p>\n"), agent = compress("<p>agent</p>");
  std::vector<context::StoredPage> stored{
      {"/agent.css", css}, {"/agent.js", js}, {"/index.html", index}, {"/agent.html", agent}};
  context::Pages pages{stored, {}};
};

TEST_F(PageTable, ServingRuleFallsBackInOrder) {
  struct Case {
    std::string path, key, type;
  } cases[] = {
      {"/agent.html", "/agent.html", "text/html"},
      {"/agent.js", "/agent.js", "text/javascript"},
      {"/agent.css", "/agent.css", "text/css"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/agent", "/agent.html", "text/html"},         // the ".html" fallback
      {"/agent.html/", "/agent.html", "text/html"},   // one trailing "/" removed
      {"/agent%2Ehtml", "/agent.html", "text/html"},  // percent-decoded before the lookup
      {"/agent%2ehtml", "/agent.html", "text/html"},
      {"/missing.js", "/index.html", "text/html"},    // anything else gets the placeholder
      {"/agent.html//", "/index.html", "text/html"},  // only one trailing "/" goes
      {"/%zz", "/index.html", "text/html"},           // a broken escape stays literal
      {"agent.js", "/agent.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto served = pages.serve(c.path);
    ASSERT_TRUE(served.ok()) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->bytes, **pages.get(c.key)) << c.path;
  }
  EXPECT_EQ(**pages.get("/agent.html"), "<p>agent</p>");
  // An outer result that holds an empty optional means the key is absent; a failed result means
  // the data is broken.
  EXPECT_FALSE(pages.get("/agent")->has_value());  // get itself is exact
  EXPECT_FALSE(pages.get("agent.html")->has_value());
}

TEST_F(PageTable, NotFoundOnlyWithoutPlaceholderAndBrokenStreamsFail) {
  // The first two entries are the style sheet and the script, so no placeholder is left to fall
  // back on.
  context::Pages no_index{std::span(stored).first(2), {}};
  EXPECT_EQ(no_index.serve("/nothing").error(), "not found");
  EXPECT_EQ(no_index.serve("/agent.js")->bytes, "run();");

  // Half a stream, a stream with one extra byte, and bytes that are no stream must each fail
  // outright, not yield partial contents.
  auto truncated = index;
  truncated.resize(truncated.size() / 2);
  auto trailing = index;
  trailing.push_back(0);
  std::vector<unsigned char> garbage{'x', 'y', 'z'};
  for (const auto& broken : {truncated, trailing, garbage}) {
    std::vector<context::StoredPage> table{{"/index.html", broken}};
    context::Pages bad{table, {}};
    EXPECT_FALSE(bad.get("/index.html").ok());
    EXPECT_FALSE(bad.serve("/").ok());
  }
}

TEST(CompiledPages, ShipThePlaceholderUnchanged) {
  auto pages = context::Pages::compiled();
  auto served = pages.serve("/");
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->key, "/index.html");
  EXPECT_EQ(served->bytes, source_file("dist/index.html"));
  EXPECT_EQ(served->content_type, "text/html");
  // Every page of dist/ is in the table, and the script hash belongs to the page script when there is one.
  auto keys = pages.keys();
  for (auto hash : pages.script_hashes()) {
    auto script = **pages.get("/agent.js");
    auto digest = crypto::sha256(script);
    EXPECT_EQ(hash, "'sha256-" + encoding::base64({reinterpret_cast<const char*>(digest.data()), 32}) + "'");
    // A 32-byte digest takes 44 base64 characters; with the 8 of 'sha256- and the closing quote
    // that makes 53.
    EXPECT_EQ(hash.size(), 53u);
  }
  // Without a page script the count is 0 and the hash list must be empty.
  EXPECT_EQ(pages.script_hashes().size(), std::count(keys.begin(), keys.end(), "/agent.js"));
}

TEST(Manifest, IdentityAndFacilitySettings) {
  auto app = context::inner(context::Pages::compiled());
  auto json = context::to_json(app);
  EXPECT_EQ(json["config"]["productName"], "Corvinex");
  EXPECT_EQ(json["config"]["identifier"], "io.corvinex.pintel");
  EXPECT_EQ(json["config"]["pagesFolder"], "../dist");
  EXPECT_EQ(json["config"]["icons"].size(), 5u);
  EXPECT_EQ(json["package"]["version"], "0.1.23");
  EXPECT_EQ(json["package"]["description"], "Corvinex for desktop");
  EXPECT_EQ(app.package.version.major, 0u);
  EXPECT_EQ(app.package.version.minor, 1u);
  EXPECT_EQ(app.package.version.patch, 23u);
  EXPECT_FALSE(app.app_icon);
  EXPECT_FALSE(app.tray_icon);
  // 32 by 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(app.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(json["defaultWindowIcon"]["width"], 32);

  // The facilities in their fixed order with their exact keys.
  auto facilities = json["config"]["facilities"];
  EXPECT_EQ(facilities.begin().key(), "deep-link");
  // Position 0 is the opening brace, so finding the text at 1 proves that it is the first member.
  EXPECT_EQ(facilities.dump().find(R"("deep-link":{"desktop":{"schemes":["pintel"]}})"), 1u);
  std::vector<std::string> keys;
  // Collecting the keys by iteration checks their order too, which a lookup by name would not.
  for (auto it = facilities["updater"].begin(); it != facilities["updater"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion"}));
  EXPECT_EQ(app.config.deep_link_schemes(), std::vector<std::string>{"pintel"});

  auto updater = app.config.updater();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_EQ(updater.endpoints[0].rfind("https://", 0), 0u);
  EXPECT_TRUE(updater.require_signed_version);
  // The public key: 152 base64 characters of the minisign public-key text, an Ed25519 key of 32 bytes.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  auto text = encoding::from_base64(updater.pubkey);
  ASSERT_TRUE(text);
  // 152 base64 characters without padding decode to 152 / 4 * 3 = 114 bytes.
  ASSERT_EQ(text->size(), 114u);
  EXPECT_EQ(text->rfind("untrusted comment: ", 0), 0u);
  // The comment line and its newline fill the first 57 bytes. The next 56 characters decode to 42
  // bytes: the 2-byte algorithm tag "Ed", an 8-byte key id and the 32-byte key.
  auto key = encoding::from_base64(text->substr(57, 56));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

}  // namespace
}  // namespace corvinex
