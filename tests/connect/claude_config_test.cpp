#include "connect/claude_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "support/temp_dir.hpp"

namespace corvinex::claude_trust {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kKey = "/Users/me/Corvinex/Terminals";
constexpr const char* kNotJson = "Claude's config is not valid JSON; nothing was written";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Every entry of a folder: a temporary file left behind shows up here.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteTrust, WorkedExampleKeepsModeUnderStrictUmask) {
  TempDir home;
  auto config = home / ".claude.json";
  write_text(config, "{\"a\": [1, 2],   \"projects\": {\"/x\": {\"b\": 1}}}\n");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  UmaskScope mask(077);

  auto wrote = write_trust(config, kKey);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(config),
            "{\n"
            "  \"a\": [1, 2],\n"
            "  \"projects\": {\n"
            "    \"/x\": {\"b\": 1},\n"
            "    \"/Users/me/Corvinex/Terminals\": {\n"
            "      \"hasTrustDialogAccepted\": true\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(config), 0644u);
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{".claude.json"});
}

TEST(WriteTrust, MissingFileAndFoldersAreCreatedWithoutFinalLineFeed) {
  TempDir home;
  auto config = home / "a" / "b" / ".claude.json";
  UmaskScope mask(027);
  auto wrote = write_trust(config, kKey);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_EQ(read_text(config),
            "{\n  \"projects\": {\n    \"/Users/me/Corvinex/Terminals\": {\n"
            "      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
  EXPECT_EQ(mode_of(config), 0600u);
}

TEST(WriteTrust, FinalLineFeedAndFlagPosition) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {R"({"projects":{"/Users/me/Corvinex/Terminals":{"x":1,"hasTrustDialogAccepted":false,"y":[ ]}}})",
       "{\n  \"projects\": {\n    \"/Users/me/Corvinex/Terminals\": {\n      \"x\": 1,\n"
       "      \"hasTrustDialogAccepted\": true,\n      \"y\": [ ]\n    }\n  }\n}"},
      {"{}\n\n",
       "{\n  \"projects\": {\n    \"/Users/me/Corvinex/Terminals\": {\n"
       "      \"hasTrustDialogAccepted\": true\n    }\n  }\n}\n"},
      // Trust through an ancestor is not trust of the folder itself.
      {"{\"z\":0,\"projects\":{\"/Users/me\":{\"hasTrustDialogAccepted\":true}},\"w\":null}\n",
       "{\n  \"z\": 0,\n  \"projects\": {\n    \"/Users/me\": {\"hasTrustDialogAccepted\":true},\n"
       "    \"/Users/me/Corvinex/Terminals\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  },\n"
       "  \"w\": null\n}\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, c.before);
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_EQ(read_text(config), c.after) << c.before;
  }
}

TEST(WriteTrust, AlreadyTrustedWritesNothing) {
  // The last of repeated keys decides, as in Claude's own reading.
  for (const char* text :
       {R"({"projects":{"/Users/me/Corvinex/Terminals":{"hasTrustDialogAccepted":true}}})",
        R"({"projects":null,"projects":{"/Users/me/Corvinex/Terminals":{"hasTrustDialogAccepted":true}}})",
        // The edit keeps a lone surrogate escape as written, so the check must read it the same way.
        R"({"name":"\ud800","projects":{"/Users/me/Corvinex/Terminals":{"hasTrustDialogAccepted":true}}})"}) {
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, text);
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old_times, 0), 0);
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(read_text(config), text);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  }
}

TEST(WriteTrust, RefusesFilesItCannotEditSafely) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", kNotJson},
      {"[1]", kNotJson},
      {R"({"projects":null})", kNotJson},
      {R"({"a":1,"a":2})", kNotJson},
      {R"({"projects":{"/Users/me/Corvinex/Terminals":[]}})", kNotJson},
      {R"({"projects":{"/Users/me/Corvinex/Terminals":{"b":1,"b":2}}})", kNotJson},
      {"{} {}", kNotJson},
      {"{\"a\":\"\xff\"}", "Claude's config could not be read; nothing was written"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, c.text);
    auto wrote = write_trust(config, kKey);
    ASSERT_FALSE(wrote.ok()) << c.text;
    EXPECT_EQ(wrote.error(), c.message) << c.text;
    EXPECT_EQ(read_text(config), c.text);
    EXPECT_EQ(entries(home.path()).size(), 1u);
  }

  TempDir home;
  fs::create_directories(home / "folder");
  EXPECT_EQ(write_trust(home / "folder", kKey).error(), "Claude's config is not a file; nothing was written");
  fs::create_symlink(home / "nowhere", home / "dangling");
  EXPECT_EQ(write_trust(home / "dangling", kKey).error(),
            "Claude's config is a broken link; nothing was written");
  auto big = home / "big.json";
  write_text(big, "{}");
  fs::resize_file(big, kConfigLimit + 1);  // sparse: costs no disk
  EXPECT_EQ(write_trust(big, kKey).error(), "Claude's config is too large to change; nothing was written");
  EXPECT_EQ(read_config(home / "absent")->has_value(), false);
}

TEST(WriteTrust, LinkedConfigStaysALink) {
  TempDir home;
  auto real = home / "dotfiles" / "claude.json";
  write_text(real, "{\"k\": 1}\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink("dotfiles/claude.json", home / ".claude.json");
  auto wrote = write_trust(home / ".claude.json", kKey);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
  EXPECT_NE(read_text(real).find("\"hasTrustDialogAccepted\": true"), std::string::npos);
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(entries(home / "dotfiles"), std::vector<std::string>{"claude.json"});
}

TEST(WriteTrust, ConcurrentWriterIsNeverOverwritten) {
  TempDir home;
  auto config = home / ".claude.json";
  write_text(config, "{\"n\": 0}");
  int writes = 0;
  auto rewrite = [&] { write_text(config, "{\"n\": " + std::to_string(++writes) + "}"); };
  auto wrote = write_trust(config, kKey, {.before_change_check = rewrite});
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), "Claude's config kept changing; nothing was written. Try again.");
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(read_text(config), "{\"n\": 3}");
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{".claude.json"});

  // One change only: the next attempt edits the other writer's text.
  writes = 0;
  auto once = [&] {
    if (writes == 0) rewrite();
  };
  wrote = write_trust(config, kKey, {.before_change_check = once});
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(config).substr(0, 15), "{\n  \"n\": 1,\n  \"");

  // A write that lands after the check, just before the new file goes in, is swapped back and edited.
  write_text(config, "{\"n\": 0}");
  writes = 0;
  auto late = [&] {
    if (writes == 0) rewrite();
  };
  wrote = write_trust(config, kKey, {.before_replace = late});
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(config).substr(0, 15), "{\n  \"n\": 1,\n  \"");
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{".claude.json"});
}

// Random documents with every kind of value text that a generic JSON writer would change: each value that is
// not one of the three edited levels must come back byte for byte.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : rng_(seed) {}

  std::string space() {
    static const char* spaces[] = {"", " ", "  ", "\n", "\t", "\r\n  "};
    return spaces[pick(6)];
  }

  std::string value(int depth) {
    static const char* atoms[] = {"1.10",
                                  "1e5",
                                  "-0",
                                  "18446744073709551616",
                                  "-1.5E-7",
                                  "0.0",
                                  "true",
                                  "false",
                                  "null",
                                  R"("\u00e9\"\\\/\b\f\n\r\t")",
                                  R"("\ud83d\ude00")",
                                  "\"caf\xc3\xa9\"",
                                  R"({"k":1,"k" : [2]})",
                                  "[]",
                                  "{}"};
    if (depth > 2 || pick(3) == 0) return atoms[pick(15)];
    std::string out;
    bool object = pick(2) == 0;
    out += object ? "{" : "[";
    int n = static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      if (i) out += space() + "," + space();
      if (object) out += "\"k" + std::to_string(pick(3)) + "\"" + space() + ":" + space();
      out += value(depth + 1);
    }
    out += space() + (object ? "}" : "]");
    return out;
  }

  // An object of `n` members with distinct keys, some written with escapes; `forced` members go first.
  std::string object(int n, std::vector<std::pair<std::string, std::string>> forced = {}) {
    std::vector<std::pair<std::string, std::string>> members = std::move(forced);
    for (int i = 0; i < n; ++i) members.emplace_back("\"m" + std::to_string(i) + "\\u0021\"", value(0));
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{" + space();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += space() + "," + space();
      out += members[i].first + space() + ":" + space() + members[i].second;
    }
    return out + space() + "}";
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

void expect_same_members_except(const Ordered& before, const Ordered& after, const std::string& edited) {
  std::size_t j = 0;
  for (const auto& m : before.members()) {
    ASSERT_LT(j, after.members().size());
    EXPECT_EQ(after.members()[j].key, m.key);
    if (m.key != edited) {
      EXPECT_EQ(after.members()[j].raw, m.raw) << m.key;
    }
    ++j;
  }
}

TEST(WriteTrust, GeneratedDocumentsKeepEveryUneditedValueByteForByte) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    DocumentMaker make(seed);
    std::vector<std::pair<std::string, std::string>> projects;
    if (seed % 2) {
      projects.emplace_back(std::string("\"") + kKey + "\"",
                            make.object(3, {{"\"hasTrustDialogAccepted\"", "false"}}));
    }
    std::string text = make.object(6, {{"\"projects\"", make.object(3, projects)}}) + (seed % 3 ? "\n" : "");

    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, text);
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error() << "\n" << text;
    std::string out = read_text(config);

    // The edit means exactly one flag to a generic reader (where nested repeats take their last value).
    auto expected = nlohmann::json::parse(text);
    expected["projects"][kKey]["hasTrustDialogAccepted"] = true;
    EXPECT_EQ(nlohmann::json::parse(out), expected) << out;
    EXPECT_EQ(out.ends_with('\n'), text.ends_with('\n'));

    auto root_before = *Ordered::parse(text);
    auto root_after = *Ordered::parse(out);
    expect_same_members_except(root_before, root_after, "projects");
    auto projects_before = *Ordered::parse(*root_before.find("projects"));
    auto projects_after = *Ordered::parse(*root_after.find("projects"));
    expect_same_members_except(projects_before, projects_after, kKey);
    if (const std::string* entry = projects_before.find(kKey)) {
      expect_same_members_except(*Ordered::parse(*entry), *Ordered::parse(*projects_after.find(kKey)),
                                 "hasTrustDialogAccepted");
    }
  }
}

TEST(ReplaceFile, KeepsModeAndWritesNewFilesPrivate) {
  TempDir dir;
  auto record = dir / "claude-trust.json";
  UmaskScope mask(0);
  ASSERT_TRUE(*replace_file(record, "{}"));
  EXPECT_EQ(mode_of(record), 0600u);
  ASSERT_EQ(::chmod(record.c_str(), 0604), 0);
  ASSERT_TRUE(*replace_file(record, "{\"a\":1}"));
  EXPECT_EQ(mode_of(record), 0604u);
  EXPECT_EQ(read_text(record), "{\"a\":1}");
  EXPECT_EQ(replace_file(dir / "missing-folder" / "x", "{}").error(), "Cannot write beside Claude's config");
  EXPECT_EQ(replace_file("relative.json", "{}").error(), "No folder for Claude's config");
  EXPECT_EQ(replace_file("/", "{}").error(), "No folder for Claude's config");
  fs::create_directories(dir / "occupied" / "inner");
  EXPECT_EQ(replace_file(dir / "occupied", "{}").error(), "Cannot replace Claude's config");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"claude-trust.json", "occupied"}));
}

}  // namespace
}  // namespace corvinex::claude_trust
