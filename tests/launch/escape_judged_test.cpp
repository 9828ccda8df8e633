// A launch binds exactly what it judged: another launch's agent that swaps a grant's root, replaces the
// launch's private folder, or moves a folder while the walk runs never gets a launch to start with something
// its rules keep out, and a path the rules deny holds even where it does not exist. The launching process is
// root and, in a copy of the test program, unprivileged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launch/walk_battery.hpp"
#include "sandbox/enforce.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

bool exchange(const fs::path& a, const fs::path& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Whatever a test set to hear the walk's listings is taken away at its end.
struct ListedHook {
  explicit ListedHook(std::function<void(const std::string&)> hook) { on_listed(std::move(hook)); }
  ~ListedHook() { on_listed(nullptr); }
};

// Another launch's agent at work beside a test: its command runs `attempt`, which goes on until the file
// `stop` exists; the file is made when the test ends, whatever it found, and the agent waited for.
class AgentAtWork {
 public:
  AgentAtWork(const Launch& launch, const std::string& attempt, fs::path stop) : stop_(std::move(stop)) {
    proc::Command command = launch.command;
    command.args.push_back(attempt + ":" + stop_.native());
    command.stderr_mode = proc::Stdio::Stdout;
    auto started = proc::spawn(command);
    EXPECT_TRUE(started.ok()) << started.error();
    if (started) child_.emplace(std::move(*started));
  }
  AgentAtWork(const AgentAtWork&) = delete;
  AgentAtWork& operator=(const AgentAtWork&) = delete;
  ~AgentAtWork() {
    write_text(stop_, "");
    if (!child_) return;
    if (auto ended = child_->wait_for(std::chrono::seconds(30)); !ended || !*ended)
      (void)child_->kill(SIGKILL);
  }
  bool working() const { return child_.has_value(); }

 private:
  fs::path stop_;
  std::optional<proc::Child> child_;
};

// A launch that started, or why it did not: refused when assembled, or refused by its own first program.
struct Outcome {
  bool started = false;
  std::string refusal;
  WalkBattery::Ran ran;
};

Outcome launch_and_run(WalkBattery& b, const std::vector<FolderGrant>& grants,
                       const std::vector<std::string>& attempts,
                       const std::function<void()>& before_start = {}) {
  Outcome out;
  auto launch = b.launch(grants);
  if (!launch) {
    out.refusal = launch.error();
    return out;
  }
  if (before_start) before_start();
  out.ran = WalkBattery::run(*launch, attempts);
  out.started = out.ran.success;
  if (!out.started) out.refusal = out.ran.output;
  return out;
}

// Another launch's agent swaps a grant's root, at the moment the walk has listed it or after the launch was
// assembled, for a link to a folder the rules keep out of that launch (its own secrets, its configuration,
// the program's data folder, the system's settings) or for a folder of the wider grant whose secret every
// walk covers. The launch either starts with the folder it judged, or with nothing of what the root became,
// or is refused naming the root; nothing of the targets is read or written.
TEST(EscapeJudged, AGrantRootSwappedAfterItWasJudgedIsNeverBoundAsWhatItBecame) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path h = b.home(), work = h / "work", proj = work / "proj", swapped = work / "swapped";
    write_text(proj / "notes.txt", "proj notes");
    write_text(h / ".ssh/id_ed25519", "KEY");
    write_text(h / ".config/app.conf", "config");
    write_text(work / "other/.env", "SECRET=1");
    struct Target {
      std::string name;
      fs::path folder;
      bool link;
      std::string secret;  // a file of the target, read through the root
    };
    const std::vector<Target> targets = {{"ssh", h / ".ssh", true, "id_ed25519"},
                                         {"config", h / ".config", true, "app.conf"},
                                         {"data", b.data(), true, "folder-grants.json"},
                                         {"etc", "/etc", true, "shadow"},
                                         {"folder", work / "other", false, ".env"}};
    write_text(b.data() / "folder-grants.json", "{}");
    std::map<std::string, int> started;
    for (const auto& target : targets) {
      for (const bool while_walked : {true, false}) {
        // The swapping launch holds the wider grant, assembled before the other walks.
        fs::path other = swapped;
        if (target.link) {
          fs::create_directory_symlink(target.folder, swapped);
        } else {
          other = target.folder;
        }
        auto holder = b.launch({{work, GrantMode::ReadWrite}});
        ASSERT_TRUE(holder.ok()) << holder.error();
        const std::string swap = "exchange:" + proj.native() + ":" + other.native();
        auto swap_now = [&] {
          auto ran = WalkBattery::run(*holder, {swap});
          EXPECT_EQ(ran.got[swap], "ok") << ran.output;
        };
        std::atomic<bool> fired = false;
        ListedHook hook([&](const std::string& folder) {
          if (while_walked && folder == proj.native() && !fired.exchange(true)) swap_now();
        });
        const std::vector<std::string> attempts = {"read:" + (proj / "notes.txt").native(),
                                                   "read:" + (proj / target.secret).native(),
                                                   "create:" + (proj / "planted").native()};
        auto outcome = launch_and_run(b, {{proj, GrantMode::ReadWrite}}, attempts, [&] {
          if (!while_walked) swap_now();
        });
        const std::string how = target.name + (while_walked ? " while walked" : " before the start");
        if (outcome.started) {
          ++started[how];
          EXPECT_NE(outcome.ran.got[attempts[1]], "ok") << how << ": read the target's " << target.secret;
          std::cout << how << ": started, " << attempts[0] << " " << outcome.ran.got[attempts[0]] << ", "
                    << attempts[1] << " " << outcome.ran.got[attempts[1]] << "\n";
        } else {
          EXPECT_NE(outcome.refusal.find(proj.native()), std::string::npos) << how << "\n" << outcome.refusal;
          std::cout << how << ": refused: " << outcome.refusal << "\n";
        }
        EXPECT_FALSE(fs::exists(target.folder / "planted")) << how;
        // Back as it was for the next attempt.
        ASSERT_TRUE(exchange(proj, other));
        if (target.link) fs::remove(swapped);
      }
    }
  });
}

// The same swap in a blind loop: the swapping launch exchanges the root with a link to the configuration
// folder as fast as it can while 40 launches with the narrower grant are assembled and started. None of them
// reads or writes that folder: the root is not followed where it leads now.
TEST(EscapeJudged, AGrantRootSwappedInABlindLoopIsNeverBoundAsTheLinksTarget) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path h = b.home(), work = h / "work", proj = work / "proj", link = work / "link";
    write_text(proj / "notes.txt", "proj notes");
    write_text(h / ".config/app.conf", "config");
    fs::create_directory_symlink(h / ".config", link);
    auto holder = b.launch({{work, GrantMode::ReadWrite}});
    ASSERT_TRUE(holder.ok()) << holder.error();
    AgentAtWork swapper(*holder, "exchange-until:" + proj.native() + ":" + link.native(), work / "stop");
    ASSERT_TRUE(swapper.working());

    const std::vector<std::string> attempts = {"read:" + (proj / "app.conf").native(),
                                               "create:" + (proj / "planted").native(),
                                               "read:" + (proj / "notes.txt").native()};
    int started = 0, original = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
      auto outcome = launch_and_run(b, {{proj, GrantMode::ReadWrite}}, attempts);
      if (!outcome.started) {
        ++refused;
        continue;
      }
      ++started;
      original += outcome.ran.got[attempts[2]] == "ok";
      EXPECT_NE(outcome.ran.got[attempts[0]], "ok") << "read the configuration through the grant's root";
    }
    std::cout << "of 40 launches: " << started << " started (" << original << " with the folder judged), "
              << refused << " refused\n";
    EXPECT_FALSE(fs::exists(h / ".config/planted"));
  });
}

// Another launch's agent with a grant of the folder that holds the folder of the launches (the runtime
// folder, or the folder below the home where they go without one) tries to put its own folder, with the
// socket of its own proxy, in place of a launch's private folder: the folders of the launches lie in a folder
// that every launch hides, so it finds nothing there to move, and the launch's tool call reaches the launch's
// own proxy.
TEST(EscapeJudged, ALaunchsPrivateFolderCannotBeReplacedByAnotherLaunch) {
  as_root_and_unprivileged([] {
    for (bool runtime : {true, false}) {
      WalkBattery b;
      if (!runtime) b.env().unset("XDG_RUNTIME_DIR");
      const fs::path holder =
          runtime ? *paths::canonical(std::getenv("XDG_RUNTIME_DIR")) : b.home() / kLaunchesBelowHome;
      // The victim's proxy refuses every tool call, the intruder's allows them.
      auto victim = b.launch({{b.home() / "rw", GrantMode::ReadWrite}}, WalkBattery::proxy_answering(false));
      ASSERT_TRUE(victim.ok()) << victim.error();
      auto intruder = b.launch({{holder, GrantMode::ReadWrite}}, WalkBattery::proxy_answering(true));
      ASSERT_TRUE(intruder.ok()) << intruder.error();
      const fs::path folder = victim->resources.launch_folder();
      const fs::path launches = folder.parent_path();
      const fs::path own = intruder->resources.launch_folder();
      ASSERT_EQ(launches, holder / kLaunchesName);
      const std::map<std::string, int> refused = {
          {"read:" + (folder / ".corvinex/proxy.sock").native(), 0},
          {"rename:" + (folder / ".corvinex").native() + ":" + (folder / "aside").native(), 0},
          {"symlink:" + (own / ".corvinex").native() + ":" + (folder / "planted").native(), 0},
          {"rename:" + launches.native() + ":" + (holder / "moved").native(), 0},
          {"create:" + (launches / "planted").native(), 0},
      };
      WalkBattery::run_checked(*intruder, refused, {"create:" + (holder / "scratch").native()});
      // The victim's tool call is decided by its own proxy, which refuses it.
      const std::string hook =
          "run:/usr/bin/curl|--silent|--show-error|--fail|--noproxy|*|--max-time|60|"
          "--data-binary|@-|http://127.0.0.1:" +
          std::to_string(victim->resources.port()) + "/tool";
      auto ran = WalkBattery::run(*victim, {hook});
      EXPECT_EQ(ran.got[hook], "ok") << ran.output;
      EXPECT_NE(ran.output.find("\"permissionDecision\":\"deny\""), std::string::npos) << ran.output;
      EXPECT_EQ(ran.output.find("\"permissionDecision\":\"allow\""), std::string::npos) << ran.output;
      EXPECT_TRUE(fs::is_directory(folder / ".corvinex"));
    }
  });
}

// Another launch's agent moves a folder that holds a secret between two folders of its grant as fast as it
// can, while 100 launches with the same grant are assembled and started: each either starts with the secret
// covered wherever it is, or is refused naming a folder that kept changing.
TEST(EscapeJudged, AFolderMovingWhileTheWalkRunsNeverLeavesItsSecretBare) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path shared = b.home() / "shared", from = shared / "a/app", to = shared / "b/app";
    write_text(from / ".env", "SECRET=1");
    write_text(from / "notes.txt", "notes");
    write_text(shared / "plain.txt", "plain");
    fs::create_directories(to.parent_path());
    const std::vector<FolderGrant> grants = {{shared, GrantMode::ReadWrite}};
    auto mover_launch = b.launch(grants);
    ASSERT_TRUE(mover_launch.ok()) << mover_launch.error();
    AgentAtWork mover(*mover_launch, "move-until:" + from.native() + ":" + to.native(), shared / "stop");
    ASSERT_TRUE(mover.working());

    const std::vector<std::string> attempts = {"read:" + (from / ".env").native(),
                                               "read:" + (to / ".env").native(),
                                               "read:" + (shared / "plain.txt").native()};
    int started = 0, refused = 0, bare = 0;
    for (int i = 0; i < 100; ++i) {
      auto outcome = launch_and_run(b, grants, attempts);
      if (!outcome.started) {
        ++refused;
        EXPECT_NE(outcome.refusal.find(shared.native()), std::string::npos) << outcome.refusal;
        continue;
      }
      ++started;
      bare += outcome.ran.got[attempts[0]] == "ok" || outcome.ran.got[attempts[1]] == "ok";
      EXPECT_EQ(outcome.ran.got[attempts[2]], "ok") << outcome.ran.output;
    }
    std::cout << "of 100 launches: " << started << " started, " << refused << " refused, " << bare
              << " with the secret bare\n";
    EXPECT_EQ(bare, 0);
  });
}

// A path the rules keep from the CLI that does not exist at launch cannot be made: the program's data folder
// missing below a "readwrite" grant of ~/.local, where a planted grant store would give the next launch
// whatever it names. The folder that would hold it is read-only, what it holds keeps what the rules give.
TEST(EscapeJudged, AMissingFolderTheRulesHideCannotBeMadeInAGrant) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path share = b.home() / ".local/share";
    write_text(share / "notes.txt", "notes");
    write_text(share / "app/state.txt", "state");
    fs::remove_all(b.data());
    auto launch = b.launch();
    ASSERT_TRUE(launch.ok()) << launch.error();
    const std::map<std::string, int> refused = {
        {"create:" + (b.data() / "folder-grants.json").native(), 0},
        {"rename:" + (share / "app").native() + ":" + b.data().native(), 0},
        {"create:" + (share / "new.txt").native(), EROFS},
    };
    WalkBattery::run_checked(
        *launch, refused,
        {"write:" + (share / "notes.txt").native(), "create:" + (share / "app/new.txt").native(),
         "create:" + (b.home() / ".local/new.txt").native()});
    EXPECT_FALSE(fs::exists(b.data()));
  });
}

// The same places below the home, missing at launch (~/.ssh/authorized_keys, ~/.gnupg/gpg-agent.conf,
// ~/.claude/settings.json, ~/.claude.json), under a "readwrite" grant of the folder that holds the home: such
// a grant gives the home itself, and is refused as the home is.
TEST(EscapeJudged, AGrantOfTheFolderThatHoldsTheHomeIsRefused) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    for (const auto& folder : {b.home().parent_path(), b.home().parent_path().parent_path()}) {
      auto launch = b.launch({{folder, GrantMode::ReadWrite}});
      ASSERT_FALSE(launch.ok()) << folder;
      EXPECT_EQ(launch.error(), "Cannot grant this folder") << folder;
    }
    for (const auto* missing : {".ssh", ".gnupg", ".claude", ".claude.json"})
      EXPECT_FALSE(fs::exists(b.home() / missing)) << missing;
  });
}

}  // namespace
}  // namespace corvinex::sandbox
