// The version gate and the sign-in probe against the stand-in vendor CLI, run as real processes.
#include <sys/stat.h>

#include "connect/version_gate.hpp"
#include "connect_fixture.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;
using GateTest = ConnectFixture;

// Stamps a file with a fixed time, so a changed file state doesn't depend on how fast the test
// runs: two rewrites within one clock tick could otherwise look alike. A failed ASSERT here only
// leaves this helper; the calling test goes on.
void touch(const fs::path& path, std::int64_t seconds) {
  // The first element is the access time and the second the modification time, both whole seconds.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(GateTest, ReadsTheVersionOncePerFileState) {
  testing::StandInVendor cli(home / "install/bin", "claude");
  struct Case {
    std::string script;
    Gate gate;
  };
  // The cases sit on both sides of the limit: 2.1.311 passes and 2.1.310, one patch lower, fails.
  // 1.99.999 fails because the major number decides before the larger minor and patch are looked
  // at. A refused version is handed back for the message; output without a version gives a refusal
  // with nothing to name.
  const Case cases[] = {
      {"echo '2.1.311 (Claude Code)'", {true, std::nullopt}},
      {"echo '2.2.0 (Claude Code)'", {true, std::nullopt}},
      {"echo '2.1.310 (Claude Code)'", {false, "2.1.310"}},
      {"echo '1.99.999'", {false, "1.99.999"}},
      {"echo 'Claude Code'", {false, std::nullopt}},
  };
  // Only the difference between passes counts: the first case is stamped 1000001, the next
  // 1000002, so no case can be answered from the memory of the one before.
  std::int64_t second = 1000000;
  for (const auto& c : cases) {
    cli.on("version", c.script);
    touch(cli.path(), ++second);  // a new file state: probed again
    // The call log grows over all cases, so each case compares with its own starting count.
    auto before = cli.count("--version");
    EXPECT_EQ(supported(app, Vendor::Claude, cli.path()), c.gate) << c.script;
    EXPECT_EQ(supported(app, Vendor::Claude, cli.path()), c.gate) << c.script;
    EXPECT_EQ(cli.count("--version"), before + 1) << c.script;  // the second check is answered from memory
  }

  // The companion in node_modules/.bin is part of the file state.
  fs::create_directories(cli.path().parent_path() / "node_modules/.bin");
  // Creating the companion must be enough to cause a new probe. The last case left a remembered
  // refusal, which would otherwise come back here instead of 2.1.400.
  testing::write_text(cli.path().parent_path() / "node_modules/.bin/claude", "");
  cli.on("version", "echo 2.1.400");
  EXPECT_TRUE(supported(app, Vendor::Claude, cli.path()).supported);
  EXPECT_TRUE(supported(app, Vendor::Claude, cli.path()).supported);
  // Five seconds after the epoch is older than the time the file just got. The state must count as
  // changed when a time moves backwards too, or the remembered 2.1.400 would hide 2.1.1.
  touch(cli.path().parent_path() / "node_modules/.bin/claude", 5);
  cli.on("version", "echo 2.1.1");
  EXPECT_EQ(supported(app, Vendor::Claude, cli.path()), (Gate{false, "2.1.1"}));
}

TEST_F(GateTest, FailedProbesAreNotRemembered) {
  testing::StandInVendor cli(home / "bin", "claude");
  links->limits.version_probe =
      std::chrono::milliseconds(3000);  // generous: a loaded machine starts shells slowly
  // Four ways to fail: a good version with a failing exit status, a run past the time limit, a
  // byte (octal 377, 0xFF) that can't occur in UTF-8, and death by a signal. The printed 2.1.400
  // must not count in any of them.
  for (const char* script : {"echo 2.1.400; exit 1", "sleep 30", "printf '2.1.400 \\377'", "kill -9 $$"}) {
    cli.on("version", script);
    auto before = cli.count("--version");
    EXPECT_EQ(supported(app, Vendor::Claude, cli.path()), (Gate{false, std::nullopt})) << script;
    EXPECT_EQ(supported(app, Vendor::Claude, cli.path()), (Gate{false, std::nullopt})) << script;
    // Two checks mean two runs; a remembered failure would have added only one.
    EXPECT_EQ(cli.count("--version"), before + 2) << script;
  }
  EXPECT_EQ(supported(app, Vendor::Claude, home / "bin/missing"), (Gate{false, std::nullopt}));

  // A probe whose launch failed leaves the version unknown, with the launch's message, not too old.
  const std::string refused = "Cannot create launch folder: /tmp/x is owned by another account";
  doubles->launch_failure = refused;
  cli.on("version", "echo 2.1.400");
  auto before = cli.count("--version");
  EXPECT_EQ(supported(app, Vendor::Claude, cli.path()), (Gate{false, std::nullopt, refused}));
  // sign_in_status passes the launch's message on, while signed_in reduces the same failure to
  // "not known".
  EXPECT_EQ(sign_in_status(app, Vendor::Codex, cli.path()).error(), refused);
  EXPECT_EQ(signed_in(app, Vendor::Codex, cli.path()), std::nullopt);
  EXPECT_EQ(cli.count("--version"), before);
  doubles->launch_failure.reset();
  // The same file now passes, which shows that the failed launch left nothing in memory.
  EXPECT_TRUE(supported(app, Vendor::Claude, cli.path()).supported);
}

TEST_F(GateTest, CodexRunsNothing) {
  testing::StandInVendor cli(home / "bin", "codex");
  EXPECT_TRUE(supported(app, Vendor::Codex, cli.path()).supported);
  EXPECT_TRUE(cli.calls().empty());
}

TEST_F(GateTest, SignInProbeTable) {
  links->limits.sign_in_probe =
      std::chrono::milliseconds(3000);  // generous: a loaded machine starts shells slowly
  testing::StandInVendor claude(home / "claude-bin", "claude");
  testing::StandInVendor codex(home / "codex-bin", "codex");
  // The answer has three states: signed in, signed out, and empty when the probe can't tell.
  struct Case {
    Vendor vendor;
    std::string script;
    std::optional<bool> answer;
  };
  // For Claude the JSON and the exit status must agree: true goes with 0 and false with 1, and the
  // crossed pairs give no answer. A repeated key is refused even when both values are the same.
  // For Codex, exit 1 without output already means signed out, but a signal or a timeout doesn't.
  const Case cases[] = {
      {Vendor::Claude, R"(echo '{"loggedIn":true,"authMethod":"x"}')", true},
      {Vendor::Claude, R"(echo ' {"loggedIn":false} '; exit 1)", false},
      {Vendor::Claude, R"(echo '{"loggedIn":false}')", std::nullopt},
      {Vendor::Claude, R"(echo '{"loggedIn":true}'; exit 1)", std::nullopt},
      {Vendor::Claude, R"(echo '{"loggedIn":false}'; exit 2)", std::nullopt},
      {Vendor::Claude, R"(echo '{"loggedIn":null}')", std::nullopt},
      {Vendor::Claude, R"(echo '{}')", std::nullopt},
      {Vendor::Claude, R"(echo '{"loggedIn":true,"loggedIn":true}')", std::nullopt},
      {Vendor::Claude, R"(echo '{"loggedIn":true}'; kill -9 $$)", std::nullopt},
      {Vendor::Claude, R"(echo 'Logged in')", std::nullopt},
      {Vendor::Claude, "sleep 30", std::nullopt},
      {Vendor::Codex, "echo 'Logged in using ChatGPT'", true},
      {Vendor::Codex, "exit 1", false},
      {Vendor::Codex, "kill -9 $$", std::nullopt},
      {Vendor::Codex, "sleep 30", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto& cli = c.vendor == Vendor::Claude ? claude : codex;
    cli.on("status", c.script);
    EXPECT_EQ(signed_in(app, c.vendor, cli.path()), c.answer) << c.script;
  }
  // The whole argument text is compared, so the double space counts.
  EXPECT_EQ(claude.calls().back(), "--setting-sources  auth status --json");
  EXPECT_EQ(codex.calls().back(), "login status");
}

TEST_F(GateTest, ClaudeTokenReachesTheProbeAndAnUnusableOneRunsNothing) {
  testing::StandInVendor cli(home / "bin", "claude");
  cli.on("status", R"(echo '{"loggedIn":true}')");
  doubles->credential = std::optional<std::string>("token-1");
  EXPECT_EQ(signed_in(app, Vendor::Claude, cli.path()), true);
  doubles->credential = fail("Claude sign-in expired");
  EXPECT_EQ(signed_in(app, Vendor::Claude, cli.path()), std::nullopt);
  // Still one call after the second probe: a credential that can't be used ends it before the CLI
  // starts, and is not treated as having no token.
  EXPECT_EQ(cli.calls().size(), 1u);
  EXPECT_EQ(doubles->probe_tokens, std::vector<std::string>{"token-1"});
}

}  // namespace
}  // namespace corvinex::connect
