// Finding the installed CLI with real login shells (bash, zsh, fish), the found-CLI cache and the launchable
// CLI's messages.
#include "connect/lookup.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "connect/version_gate.hpp"
#include "connect_fixture.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;
using LookupTest = ConnectFixture;

// A shell that notes each run in `marker` and then is `real`.
fs::path recording_shell(const fs::path& folder, const std::string& real, const fs::path& marker) {
  // The wrapper keeps the real shell's file name, because the lookup treats shells differently, as
  // the /bin/sh case below shows.
  fs::path shell = folder / "recording" / fs::path(real).filename();
  fs::create_directories(shell.parent_path());
  // With exec the real shell takes over the wrapper's process, so its exit status and any signal
  // are the real shell's own. The marker path stands in single quotes and must not contain one
  // itself.
  testing::write_text(shell, "#!/bin/sh\necho run >>'" + marker.string() + "'\nexec " + real + " \"$@\"\n");
  ::chmod(shell.c_str(), 0755);
  return shell;
}

// A file that doesn't exist counts as 0 lines, since the first read on the unopened stream fails.
std::size_t lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ResolveWhy, CandidatesInOrder) {
  testing::TempDir dir;
  testing::StandInVendor first(dir / "a", "codex");
  testing::StandInVendor second(dir / "b", "codex");
  // This file exists but is never made executable. Even with a check that accepts everything it
  // must not be chosen.
  testing::write_text(dir / "plain/codex", "");
  auto accept_all = [](const fs::path&, const std::string&, const std::vector<fs::path>&) { return true; };
  auto refuse_a = [&](const fs::path& cli, const std::string&, const std::vector<fs::path>&) {
    return cli != first.path();
  };
  auto refuse_all = [](const fs::path&, const std::string&, const std::vector<fs::path>&) { return false; };
  // The shell's answer is framed by the 0x1e character: CLI path, then PATH, with the mark before,
  // between and after them. A hex escape takes in every hex digit that follows it; here the slash
  // ends it.
  std::string answer = "\x1e" + first.path().string() + "\x1e/usr/bin\x1e";
  // The order matters: a search that moves past the shell's answer has to step over an unusable
  // file and a missing one before it gets to the second CLI.
  std::vector<fs::path> fallbacks{dir / "plain/codex", dir / "missing/codex", second.path()};

  auto found = resolve_why(answer, fallbacks, std::nullopt, {}, accept_all);
  ASSERT_TRUE(std::holds_alternative<Cli>(found));
  // The CLI's own folder goes in front of the shell's PATH, so /usr/bin becomes <dir>/a:/usr/bin.
  EXPECT_EQ(std::get<Cli>(found), (Cli{first.path(), (dir / "a").string() + ":/usr/bin"}));
  found = resolve_why(answer, fallbacks, std::nullopt, {}, refuse_a);
  ASSERT_TRUE(std::holds_alternative<Cli>(found));
  EXPECT_EQ(std::get<Cli>(found).path, second.path());
  // Refused means that usable candidates existed and the check turned them all down. Unavailable,
  // below, means that there was none to check.
  EXPECT_EQ(std::get<Why>(resolve_why(answer, fallbacks, std::nullopt, {}, refuse_all)), Why::Refused);
  EXPECT_EQ(std::get<Why>(resolve_why(std::nullopt, {dir / "plain/codex"}, std::nullopt, {}, accept_all)),
            Why::Unavailable);
}

TEST_F(LookupTest, PathOnlyInTheInteractiveRcFile) {
  testing::StandInVendor cli(home / "tools", "codex");
  const std::string dir = (home / "tools").string();
  struct Case {
    std::string shell;
    std::string rc_file;
    std::string rc;
  };
  // Each rc file adds the folder for an interactive shell only: bash tests for i in $-, zsh reads
  // .zshrc just when interactive, and fish asks status is-interactive. A plain login shell
  // therefore finds nothing, and the interactive question has to.
  const Case cases[] = {
      {"/usr/bin/bash", ".bash_profile", "case $- in *i*) PATH=" + dir + ":$PATH ;; esac\n"},
      {"/usr/bin/zsh", ".zshrc", "PATH=" + dir + ":$PATH\n"},
      {"/usr/bin/fish", ".config/fish/config.fish",
       "if status is-interactive\n set -gx PATH " + dir + " $PATH\nend\n"},
  };
  for (const auto& c : cases) {
    // All cases find the same path, so a cache entry from the previous shell would answer without
    // the current one being asked. The old rc files go for the same reason.
    clear_found();
    fs::remove_all(home / ".config/fish");
    fs::remove(home / ".bash_profile");
    fs::remove(home / ".zshrc");
    testing::write_text(home / c.rc_file, c.rc);
    home.env().set("SHELL", c.shell);
    auto lookup = find_installed_cli(app, Vendor::Codex);
    ASSERT_TRUE(lookup.path()) << c.shell << ": " << (lookup.why() ? message(*lookup.why()) : "");
    EXPECT_EQ(*lookup.path(), cli.path()) << c.shell;
    EXPECT_EQ(launchable_cli(app, Vendor::Codex).value(), cli.path()) << c.shell;
  }
  // Another shell is never asked interactively.
  clear_found();
  home.env().set("SHELL", "/bin/sh");
  EXPECT_EQ(launchable_cli(app, Vendor::Codex).error(), "Installed CLI unavailable");
}

TEST_F(LookupTest, HangingLoginShellIsUnavailableAndLeavesNothing) {
  const fs::path pids = home / "pids";
  // The profile starts a child, notes its pid and waits, so the login shell never finishes. The
  // sleep is a process of its own and would outlive a kill aimed at the shell alone.
  testing::write_text(home / ".bash_profile", "sleep 1000 & echo $! >>'" + pids.string() + "'; wait\n");
  home.env().set("SHELL", "/usr/bin/bash");
  auto started = std::chrono::steady_clock::now();
  // This message says that the lookup itself got no answer; "Installed CLI unavailable" is for a
  // lookup that finished and found nothing.
  EXPECT_EQ(launchable_cli(app, Vendor::Codex).error(), "Installed CLI lookup unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  auto runs = testing::read_pids(pids);
  EXPECT_EQ(runs.size(), 2u);  // the lookup and its one retry
  for (pid_t pid : runs) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

TEST_F(LookupTest, CacheHitRunsNoShellAndAMovedCliIsStale) {
  testing::StandInVendor cli(home / "tools", "codex");
  const fs::path marker = home / "shell-runs";
  // The folder is added without an interactive test, so the login shell alone finds the CLI and
  // one run is enough.
  testing::write_text(home / ".bash_profile", "PATH=" + (home / "tools").string() + ":$PATH\n");
  home.env().set("SHELL", recording_shell(home.path(), "/usr/bin/bash", marker).string());

  ASSERT_TRUE(find_installed_cli(app, Vendor::Codex).path());
  EXPECT_EQ(lines(marker), 1u);  // the login shell found it
  auto again = find_installed_cli(app, Vendor::Codex);
  ASSERT_TRUE(again.path());
  EXPECT_EQ(lines(marker), 1u);  // answered from the cache

  // The sandbox now refuses the cached CLI: a fresh search, not stale.
  doubles->runnable = false;
  auto refused = find_installed_cli(app, Vendor::Codex);
  EXPECT_EQ(refused.why(), Why::Refused);
  EXPECT_FALSE(refused.stale);
  doubles->runnable = true;
  // This success is needed before the move: a result can only be stale when a cached entry points
  // to a CLI that has gone.
  ASSERT_TRUE(find_installed_cli(app, Vendor::Codex).path());

  // The CLI moves away: stale, and the retrying lookup asks the shells once more.
  fs::rename(home / "tools", home / "moved");
  auto before = lines(marker);
  auto moved = find_installed_cli(app, Vendor::Codex);
  EXPECT_EQ(moved.why(), Why::Unavailable);
  EXPECT_TRUE(moved.stale);
  EXPECT_EQ(lines(marker), before + 2);  // the login shell and the interactive one
  // A stale failure is looked up once more; that second answer (no cache entry left, so not stale) stands.
  cache(Vendor::Codex, home / "tools/codex");
  auto retried = find_installed_cli_retrying(app, Vendor::Codex);
  EXPECT_EQ(retried.why(), Why::Unavailable);
  EXPECT_FALSE(retried.stale);
  // Two runs from the lookup above plus two lookups of two shells each: 2 + 4 = 6.
  EXPECT_EQ(lines(marker), before + 6);
  auto cached = FOUND().lock();
  ASSERT_TRUE(cached.ok());
  // The failed retry must not leave the missing path behind for later lookups.
  EXPECT_FALSE((**cached).contains(Vendor::Codex));
}

TEST_F(LookupTest, TooOldClaudeHasTheUpdateMessage) {
  testing::StandInVendor cli(home / "tools", "claude");
  cli.on("version", "echo '2.1.310 (Claude Code)'");
  // Placing the CLI in the cache skips the shell search, so only the version check can refuse it.
  cache(Vendor::Claude, cli.path());
  EXPECT_EQ(launchable_cli(app, Vendor::Claude).error(),
            "Claude Code 2.1.311 or newer is required. Update Claude Code, then try again.");
}

}  // namespace
}  // namespace corvinex::connect
