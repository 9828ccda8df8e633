// The Claude CLI's credential file: a table of fixture files judged against a fixed clock, and the
// folders, links and special files the read must cope with.
#include "sandbox/credential.hpp"
#include "workspace/tovra_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::int64_t kNowMs = 1'900'000'000'000;

class FixedClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
  }
};

std::string oauth(const std::string& members) {
  return R"({"claudeAiOauth":{)" + members + "}}";
}
std::string expiring(std::int64_t offset_ms) {
  return oauth(R"("accessToken":"sk-ant-oat01-abc","expiresAt":)" + std::to_string(kNowMs + offset_ms));
}

struct Case {
  const char* name;
  std::string content;
  const char* token;  // nullptr: the not-signed-in message
};

TEST(ClaudeCredential, FixtureFilesGiveATokenOrTheMessage) {
  const Case cases[] = {
      {"no expiry, however old", oauth(R"("accessToken":"tok-1")"), "tok-1"},
      {"null expiry", oauth(R"("accessToken":"tok-2","expiresAt":null)"), "tok-2"},
      {"61 s left", expiring(61'000), "sk-ant-oat01-abc"},
      {"60.001 s left", expiring(60'001), "sk-ant-oat01-abc"},
      {"exactly 60 s left", expiring(60'000), nullptr},
      {"30 s left", expiring(30'000), nullptr},
      {"expired", expiring(-1), nullptr},
      {"expiry at the top of the range", oauth(R"("accessToken":"t","expiresAt":18446744073709551615)"), "t"},
      {"extra keys at both levels",
       R"({"other":1,"claudeAiOauth":{"refreshToken":"r","accessToken":"tok-3","scopes":["a"]},"x":null})",
       "tok-3"},
      {"trailing line break", oauth(R"("accessToken":"tok-4")") + "\n", "tok-4"},
      {"no claudeAiOauth", R"({"mcpOAuth":{}})", nullptr},
      {"claudeAiOauth null", R"({"claudeAiOauth":null})", nullptr},
      {"no access token", oauth(R"("expiresAt":null)"), nullptr},
      {"empty token", oauth(R"("accessToken":"")"), nullptr},
      {"token with a space", oauth(R"("accessToken":"a b")"), nullptr},
      {"token with a line break", oauth(R"("accessToken":"a\nb")"), nullptr},
      {"token beyond ASCII", oauth(R"("accessToken":"a\u00e9")"), nullptr},
      {"token not a string", oauth(R"("accessToken":42)"), nullptr},
      {"negative expiry", oauth(R"("accessToken":"t","expiresAt":-5)"), nullptr},
      {"fractional expiry", oauth(R"("accessToken":"t","expiresAt":1.5e15)"), nullptr},
      {"expiry as text", oauth(R"("accessToken":"t","expiresAt":"soon")"), nullptr},
      {"not JSON", "claudeAiOauth", nullptr},
      {"a JSON array", "[]", nullptr},
      {"empty file", "", nullptr},
  };
  FixedClock clock;
  for (const auto& c : cases) {
    TempDir folder;
    write_text(folder / ".credentials.json", c.content);
    auto got = claude_credential(folder.path(), clock);
    if (!c.token) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), kNotSignedIn) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->text(), c.token) << c.name;
  }
}

TEST(ClaudeCredential, MissingFileOrFolderIsAbsentOtherFilesAnswerAtOnce) {
  FixedClock clock;
  TempDir folder;
  auto missing_file = claude_credential(folder.path(), clock);
  ASSERT_TRUE(missing_file.ok());
  EXPECT_FALSE(missing_file->has_value());
  auto missing_folder = claude_credential(folder / "no-such-folder", clock);
  ASSERT_TRUE(missing_folder.ok());
  EXPECT_FALSE(missing_folder->has_value());

  // A FIFO nobody writes would block a plain open; it must answer the message at once.
  TempDir fifo_folder;
  ASSERT_EQ(::mkfifo((fifo_folder / ".credentials.json").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto fifo = claude_credential(fifo_folder.path(), clock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), kNotSignedIn);

  TempDir dir_folder;
  fs::create_directory(dir_folder / ".credentials.json");
  EXPECT_FALSE(claude_credential(dir_folder.path(), clock).ok());

  TempDir big_folder;
  write_text(big_folder / ".credentials.json",
             oauth(R"("accessToken":"t","pad":")" + std::string(kCredentialLimit, 'x') + "\""));
  EXPECT_FALSE(claude_credential(big_folder.path(), clock).ok());

  // A link to a real credential file is the CLI's own business and is read through.
  TempDir linked;
  write_text(linked / "real.json", oauth(R"("accessToken":"linked")"));
  fs::create_symlink(linked / "real.json", linked / ".credentials.json");
  auto through = claude_credential(linked.path(), clock);
  ASSERT_TRUE(through.ok() && through->has_value());
  EXPECT_EQ((*through)->text(), "linked");
}

TEST(ClaudeCredential, TheConfiguredFolderIsPreferredOverTheHomeFolder) {
  testing::TempHome home;
  write_text(home / ".claude/.credentials.json", oauth(R"("accessToken":"home-token")"));
  TempDir configured;
  write_text(configured / ".credentials.json", oauth(R"("accessToken":"configured-token")"));

  // The Claude folder comes from the harness installation, which reads CLAUDE_CONFIG_DIR once per process;
  // the folder it names is what the credential read uses.
  auto folder = tovra_install::resolve_dir(home.path(), configured.path().string());
  ASSERT_TRUE(folder.ok());
  auto got = claude_credential(*folder);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->text(), "configured-token");

  auto fallback = tovra_install::resolve_dir(home.path(), std::nullopt);
  ASSERT_TRUE(fallback.ok());
  auto from_home = claude_credential(*fallback);
  ASSERT_TRUE(from_home.ok() && from_home->has_value());
  EXPECT_EQ((*from_home)->text(), "home-token");
}

}  // namespace
}  // namespace corvinex::sandbox
