// The harness copy in the user's Claude folder: installation, removal, cleaning an earlier copy out of
// ~/.claude, the wish worker and CLAUDE_CONFIG_DIR as a real login shell sets it. Everything that reads the
// once-per-process value runs in a child process of its own, so each case asks afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "shell/headless/headless.hpp"
#include "support/as_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/harness.hpp"
#include "workspace/tovra_install.hpp"
#include "workspace/tree_hash.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;
using tovra_install::Skipped;

// The app takes this parent folder as its resource folder, while install() is given the "tovra"
// folder inside it.
fs::path resources() {
  return fs::path(CORVINEX_SOURCE_TREE) / "resources";
}

// Reads the entry itself and not a link's target. A missing entry gives 0, which fails the
// comparisons below without a separate existence check. The mask keeps the set-id and sticky bits,
// so an unexpected one is noticed.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A temporary home plus an app that finds the shipped resources. The home is declared first, so it
// exists before the app is built and outlives it. The constructor body then adjusts the
// environment through the home.
struct Home {
  Home() {
    app.set_resource_dir(resources());
    // The login shell reads only what the test writes into this home.
    home.env().set("SHELL", "/bin/bash");
    // A value set for the developer running the tests would otherwise redirect each case to a real
    // folder.
    home.env().unset("CLAUDE_CONFIG_DIR");
  }
  fs::path path() const { return home.path(); }
  TempHome home;
  shell::headless::HeadlessApp app;
};

TEST(TovraClaude, InstallMakesAMissingFolderPrivate) {
  Home h;
  // Set to something other than 0700, so that the check further down can tell an untouched mode
  // from one that was tightened.
  fs::permissions(h.path(), fs::perms(0755));
  const auto claude = h.path() / "cfg/deeper/claude";
  auto left = tovra_install::install(resources() / "tovra", claude);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->empty());
  // Not just the last folder is private: each missing level on the way to it is created with 0700
  // as well.
  for (const auto& made : {h.path() / "cfg", h.path() / "cfg/deeper", claude})
    EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(mode_of(h.path()), 0755u);  // an existing folder keeps its mode
  EXPECT_EQ(mode_of(claude / "corvinex-tovra/bin/tovra-note") & 0111, 0111u);
  EXPECT_EQ(mode_of(claude / "agents/worker.md"), 0644u);
  EXPECT_TRUE(fs::is_regular_file(claude / "commands/roster.md"));
  EXPECT_NE(read_text(claude / ".corvinex-tovra.json").find(std::string(tovra_install::tovra_sha())),
            std::string::npos);

  // The copy was not edited since installation, so all of it can be removed and the list of files
  // left behind is empty.
  auto again = tovra_install::uninstall(claude);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(fs::exists(claude / "corvinex-tovra"));
  EXPECT_FALSE(fs::exists(claude / "agents/worker.md"));

  // Removing from a folder that does not exist has nothing to report.
  auto missing = tovra_install::uninstall(h.path() / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(TovraClaude, ApplyCleansAnEarlierCopyOutOfTheDefaultFolder) {
  Home h;
  const auto fallback = h.path() / ".claude";
  ASSERT_TRUE(tovra_install::apply(h.path(), std::nullopt, true, h.app));
  // Two files the cleaning must keep, for different reasons: the README was installed but no
  // longer has its recorded contents, and settings.json was not installed at all.
  write_text(fallback / "corvinex-tovra/README.md", "edited");
  write_text(fallback / "settings.json", "{}");

  const auto elsewhere = h.path() / "cfg";
  // The order matters. The first pass installs into the new folder and cleans the old one; the
  // second takes the copy out of the new folder and finds the old one already cleaned.
  for (bool wish : {true, false}) {
    SCOPED_TRACE(wish);
    auto left = tovra_install::apply(h.path(), elsewhere.string(), wish, h.app);
    ASSERT_TRUE(left) << left.error();
    if (wish) {
      EXPECT_EQ(
          *left,
          (std::vector<Skipped>{{"corvinex-tovra/README.md", "it was changed after Corvinex installed it"}}));
      EXPECT_TRUE(fs::is_regular_file(elsewhere / "corvinex-tovra/ROUTING.md"));
    } else {
      EXPECT_TRUE(left->empty());  // the old copy was cleaned already
      EXPECT_FALSE(fs::exists(elsewhere / "corvinex-tovra"));
    }
    EXPECT_EQ(read_text(fallback / "corvinex-tovra/README.md"), "edited");
    EXPECT_FALSE(fs::exists(fallback / "corvinex-tovra/ROUTING.md"));
    EXPECT_FALSE(fs::exists(fallback / "agents/worker.md"));
    // The manifest goes even though the edited README stays. That is why the second pass has
    // nothing to report: no record claims the file any longer.
    EXPECT_FALSE(fs::exists(fallback / ".corvinex-tovra.json"));
    EXPECT_EQ(read_text(fallback / "settings.json"), "{}");
  }

  ::testing::internal::CaptureStderr();
  tovra_install::report({{"corvinex-tovra/README.md", "it was changed after Corvinex installed it"}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tovra: left corvinex-tovra/README.md alone: it was changed after Corvinex installed it\n");
}

TEST(TovraClaude, AValueLinkedToTheDefaultFolderIsNotCleaned) {
  Home h;
  fs::create_directories(h.path() / ".claude");
  fs::create_directory_symlink(h.path() / ".claude", h.path() / "linked");
  // The configured value and the default are different paths to one folder. Comparing them as text
  // would treat the default as an old location and clean out the copy just installed.
  auto left = tovra_install::apply(h.path(), (h.path() / "linked").string(), true, h.app);
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(fs::is_regular_file(h.path() / ".claude/corvinex-tovra/README.md"));
  EXPECT_TRUE(fs::is_regular_file(h.path() / ".claude/.corvinex-tovra.json"));
}

TEST(TovraClaude, ARelativeValueFailsEveryOperation) {
  Home h;
  auto left = tovra_install::apply(h.path(), "relative/cfg", true, h.app);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(), tovra_install::kRelativeDir);
  // A relative value is refused before anything is created, so not even a folder below the home
  // appears.
  EXPECT_FALSE(fs::exists(h.path() / "relative"));
}

TEST(TovraClaude, AFolderOutOfReachIsAnErrorNotNothingToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir locked;  // 0700 and root's: nobody cannot pass through it
  fs::create_directories(locked / "claude");
  testing::TempDir open;
  // The temporary folder has to be opened up so that the other user can read the harness in it. It
  // still belongs to root, so that user cannot create anything there.
  fs::permissions(open.path(), fs::perms(0755));
  write_text(open / "harness/README.md", "doc");
  // Set explicitly because the modes of newly written files depend on the umask, and an unreadable
  // source would make the install fail for the wrong reason.
  fs::permissions(open / "harness", fs::perms(0755));
  fs::permissions(open / "harness/README.md", fs::perms(0644));
  // This one-file harness has a digest of its own, which is handed to install() in the calls
  // below. The other tests leave that argument out, as they install the shipped tree.
  const std::string digest = tree_hash::of(tree_hash::files(open / "harness").value());
  // The child can only hand back a string, so success becomes "ok" with the number of skipped
  // files. A wrong success would read "ok 0" and differ from the expected message.
  auto outcome = [](const Result<std::vector<Skipped>>& result) {
    return result ? "ok " + std::to_string(result->size()) : result.error();
  };
  const std::string cannot(tovra_install::kCannotInstall);
  // The folder exists, but the lookup is denied. Taking that for a missing folder would report
  // success with nothing to remove, as for "nowhere" in the first test.
  EXPECT_EQ(testing::run_as_nobody([&] { return outcome(tovra_install::uninstall(locked / "claude")); }),
            cannot);
  EXPECT_EQ(testing::run_as_nobody(
                [&] { return outcome(tovra_install::install(open / "harness", locked / "new", digest)); }),
            cannot);
  EXPECT_EQ(testing::run_as_nobody(
                [&] { return outcome(tovra_install::install(open / "harness", open / "claude", digest)); }),
            cannot);  // root's 0755 folder: nobody may not create in it
  EXPECT_FALSE(fs::exists(open / "claude"));
  EXPECT_TRUE(fs::is_empty(locked / "claude"));
}

// Runs `body` in a child after writing `profile` as the login shell's start-up file.
std::string in_child_with_profile(Home& h, const std::string& profile,
                                  const std::function<std::string()>& body) {
  // A login bash reads this file ahead of .bash_login and .profile. Each call replaces the earlier
  // text, so an empty profile undoes the previous one.
  write_text(h.path() / ".bash_profile", profile);
  return testing::run_in_child(body);
}

TEST(TovraClaudeAsked, ValueFromTheLoginShellProfile) {
  Home h;
  // The blank in the name shows that the value survives the shell and the way it is read back
  // without being split.
  const auto cfg = h.path() / "from profile";
  std::string seen = in_child_with_profile(h, "export CLAUDE_CONFIG_DIR='" + cfg.string() + "'\n", [&] {
    std::ostringstream out;
    out << tovra_install::configured::asked().value_or("(none)") << "|"
        << tovra_install::configured_dir(h.path()).value().value_or("(none)").string() << "|";
    auto env = harness::worker_env(h.path());
    if (!env) return env.error();
    for (const auto& [name, value] : *env) out << name << "=" << value << ";";
    return out.str();
  });
  // The comparison covers the order of the variables as well as their values. TOVRA_ROOT is the
  // harness folder inside the configured one, not the configured folder itself.
  EXPECT_EQ(seen, cfg.string() + "|" + cfg.string() + "|TOVRA_ROOT=" + (cfg / "corvinex-tovra").string() +
                      ";TOVRA_WORKER=1;TOVRA_NO_AUTOBOOT=1;TOVRA_NO_OFFICE_AUTO=1;TOVRA_OFFICE=0;");

  // Unset in the shell: the program's own value; blank: the default folder and no configured folder.
  h.home.env().set("CLAUDE_CONFIG_DIR", "  ");
  seen = in_child_with_profile(h, "", [&] {
    return "[" + tovra_install::configured::asked().value_or("(none)") + "]" +
           (tovra_install::configured_dir(h.path()).value() ? "configured" : "none") + "|" +
           tovra_install::claude_dir(h.path()).value().string();
  });
  // asked() returns the two blanks as they are. Only the later steps treat them as no value:
  // configured_dir() has none and claude_dir() falls back to ~/.claude.
  EXPECT_EQ(seen, "[  ]none|" + (h.path() / ".claude").string());

  // The environment still holds the two blanks from the case before, so this also shows that the
  // value from the profile wins.
  seen = in_child_with_profile(h, "export CLAUDE_CONFIG_DIR=rel\n", [&] {
    auto env = harness::worker_env(h.path());
    auto dir = tovra_install::configured_dir(h.path());
    return (env ? "env" : env.error()) + "|" + (dir ? "dir" : dir.error());
  });
  EXPECT_EQ(seen, std::string(tovra_install::kRelativeDir) + "|" + std::string(tovra_install::kRelativeDir));
}

// A corvinex-tovra entry already in the configured folder, be it a real folder or a link to one,
// is used as it is. All that remains is to clean the earlier copy out of ~/.claude.
TEST(TovraClaudeAsked, EnsureRootWithAnExistingCopyOnlyCleans) {
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link);
    Home h;
    ASSERT_TRUE(tovra_install::apply(h.path(), std::nullopt, true, h.app));  // an earlier copy in ~/.claude
    const auto cfg = h.path() / "cfg";
    fs::create_directories(cfg);
    if (as_link) {
      fs::create_directories(h.path() / "real-root");
      fs::create_directory_symlink(h.path() / "real-root", cfg / "corvinex-tovra");
    } else {
      fs::create_directories(cfg / "corvinex-tovra");
    }
    // Overwritten after the install above, so its contents no longer match the manifest and the
    // cleaning has to leave it and report it.
    write_text(h.path() / ".claude/agents/worker.md", "the user's own edit");
    std::string seen = in_child_with_profile(h, "export CLAUDE_CONFIG_DIR='" + cfg.string() + "'\n", [&] {
      ::testing::internal::CaptureStderr();
      auto root = tovra_install::ensure_root(h.app, h.path());
      const std::string said = ::testing::internal::GetCapturedStderr();
      return (root ? root->string() : root.error()) + "|" + said;
    });
    // In the link case the returned root is still the path inside the configured folder, not the
    // "real-root" it leads to.
    EXPECT_EQ(seen, (cfg / "corvinex-tovra").string() +
                        "|tovra: left agents/worker.md alone: it was changed after Corvinex installed it\n");
    EXPECT_FALSE(fs::exists(cfg / ".corvinex-tovra.json"));  // nothing installed
    EXPECT_FALSE(fs::exists(h.path() / ".claude/corvinex-tovra"));
    EXPECT_FALSE(fs::exists(h.path() / ".claude/.corvinex-tovra.json"));
    EXPECT_EQ(read_text(h.path() / ".claude/agents/worker.md"), "the user's own edit");
  }

  // Without a copy it installs one, whatever the wish.
  Home h;
  std::string seen = in_child_with_profile(h, "", [&] {
    auto root = tovra_install::ensure_root(h.app, h.path());
    return root ? root->string() : root.error();
  });
  EXPECT_EQ(seen, (h.path() / ".claude/corvinex-tovra").string());
  EXPECT_TRUE(fs::is_regular_file(h.path() / ".claude/corvinex-tovra/bin/tovra-roster"));
}

TEST(TovraClaudeAsked, FollowStartsOneWorkerPerChangeAndEndsOnTheLastWish) {
  Home h;
  std::string seen = in_child_with_profile(h, "", [&] {
    std::ostringstream out;
    // Polls for up to 6000 times 10 ms, one minute, and returns the number of workers left. One
    // that gets stuck makes the comparison fail and does not hang the test.
    auto settle = [] {
      for (int i = 0; i < 6000 && tovra_install::workers_running() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return tovra_install::workers_running();
    };
    {
      // Workers wait for the run lock, so the count shows how many were started.
      std::lock_guard hold(tovra_install::run_lock());
      tovra_install::follow(h.app, true);
      // The same wish again starts no second worker, so the count after it is 1. The two changes
      // that follow, to false and back to true, add one each and make it 3.
      tovra_install::follow(h.app, true);
      out << tovra_install::workers_running() << ",";
      tovra_install::follow(h.app, false);
      tovra_install::follow(h.app, true);
      out << tovra_install::workers_running() << ",";
    }
    // The run lock has to be released first, which the end of the block above does. While it is
    // held the workers cannot finish and the wait would run out.
    out << settle() << ",";
    out << fs::is_regular_file(h.path() / ".claude/corvinex-tovra/README.md") << ",";
    tovra_install::follow(h.app, false);
    out << settle() << "," << fs::exists(h.path() / ".claude/corvinex-tovra");
    return out.str();
  });
  // Read in pairs: 1 and 3 workers while the lock is held; 0 left with the README present after
  // the last wish of true; 0 left with the folder gone after the wish of false.
  EXPECT_EQ(seen, "1,3,0,1,0,0");
}

}  // namespace
}  // namespace corvinex
