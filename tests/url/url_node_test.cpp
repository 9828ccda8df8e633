// Differential test: our parser against Node's URL over a corpus of absolute and relative inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "url/url.hpp"

namespace corvinex::url {
namespace {

std::filesystem::path source_dir() {
  const char* dir = std::getenv("CORVINEX_SOURCE_DIR");
  return dir != nullptr ? std::filesystem::path(dir)
                        : std::filesystem::path(CORVINEX_TEST_SUPPORT_DIR) / "../..";
}

std::string find_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

std::string run_node(const std::string& node, const std::filesystem::path& script,
                     const std::filesystem::path& corpus) {
  const std::string command = "'" + node + "' '" + script.string() + "' '" + corpus.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char chunk[65536];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  pclose(pipe);
  return out;
}

std::string printable(const std::string& text) {
  return nlohmann::json(text).dump();
}

// Inputs where Node's parser departs from the URL Standard (and from web views): there we hold our
// parser to the standard's answer instead. An empty href means the standard fails the input.
struct Deviation {
  std::string_view input;
  std::string_view base;
  std::string_view href;
};
constexpr Deviation kNodeDeviations[] = {
    // A relative reference against a URL with an opaque path fails unless it is a fragment alone.
    {"g#s", "data:text/plain,hello", ""},
    {"g?y#s", "data:text/plain,hello", ""},
    {"?#", "data:text/plain,hello", ""},
    {"g?a b#c d", "data:text/plain,hello", ""},
    {"g#s", "about:blank", ""},
    {"g?y#s", "about:blank", ""},
    {"?#", "about:blank", ""},
    {"g?a b#c d", "about:blank", ""},
    // ".." at the end of a path leaves an empty segment, for non-special schemes too.
    {"../..", "pintel://task/42/sub?x", "pintel://task/"},
    {"../..", "sc://host/a/b", "sc://host/"},
    {"../..", "sc:/a/b", "sc:/"},
    // A label that starts with an Arabic-Indic digit breaks the Bidi rule of UTS #46.
    {"http://\u0661.com/", "", ""},
    {"http://a\u0661.com/", "", ""},
};

const Deviation* deviation_for(const std::string& input, const std::string& base) {
  for (const auto& d : kNodeDeviations) {
    if (d.input == input && d.base == base) return &d;
  }
  return nullptr;
}

TEST(UrlAgainstNode, CorpusAgrees) {
  const std::string node = find_node();
  if (node.empty()) GTEST_SKIP() << "node is not installed; the URL differential test cannot run";
  const auto corpus = source_dir() / "tests/url/corpus.jsonl";
  const auto script = source_dir() / "tests/url/node_url.js";
  const auto expected = nlohmann::json::parse(run_node(node, script, corpus));

  std::ifstream in(corpus);
  std::string line;
  std::size_t index = 0;
  std::size_t compared = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto input = nlohmann::json::parse(line);
    ASSERT_LT(index, expected.size());
    const auto& want = expected[index++];
    const std::string text = input[0].get<std::string>();
    std::optional<Url> got;
    if (input.size() == 2) {
      const auto base = Url::parse(input[1].get<std::string>());
      if (base) got = Url::parse(text, &*base);
    } else {
      got = Url::parse(text);
    }
    const std::string label = printable(text) + (input.size() == 2 ? " against " + input[1].dump() : "");
    ++compared;
    if (const auto* d = deviation_for(text, input.size() == 2 ? input[1].get<std::string>() : "")) {
      EXPECT_EQ(got ? got->href() : "", d->href) << label << " (where Node departs from the standard)";
      continue;
    }
    if (want.is_null()) {
      EXPECT_FALSE(got.has_value()) << label << " parsed as " << got->href();
      continue;
    }
    if (!got) {
      ADD_FAILURE() << label << " failed; expected " << want["href"];
      continue;
    }
    EXPECT_EQ(got->href(), want["href"]) << label;
    EXPECT_EQ(got->origin().ascii_serialization(), want["origin"]) << label;
    EXPECT_EQ(got->host(), want["hostname"]) << label;
    EXPECT_EQ(got->port() ? std::to_string(*got->port()) : "", want["port"]) << label;
    EXPECT_EQ(got->pathname(), want["pathname"]) << label;
    EXPECT_EQ(got->search(), want["search"]) << label;
    EXPECT_EQ(got->hash(), want["hash"]) << label;
  }
  EXPECT_EQ(index, expected.size());
  EXPECT_GE(compared, 500u);
}

}  // namespace
}  // namespace corvinex::url
