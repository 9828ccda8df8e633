/*
 * Calls the update state directly, with no server, window or event loop, so the returned values
 * are the evidence. A table first checks how a check's result is weighed against the version
 * already held. The install tests then walk an `Updates` object through hold, claim, finish and
 * begin_exit, with quits and restarts put between those steps, because the order of the calls
 * decides the answers. Offers are tested with an epoch taken before an answer and one taken after
 * it. The last test ends real child processes to see which status a parent receives.
 */
#include "app/update_state.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace corvinex::updater {
namespace {

using Kind = Outcome::Kind;
using namespace std::chrono_literals;

// The size 3 is the length of "abc" and "new", the bytes of the holds that succeed below.
Release release(const std::string& version) {
  return Release{version, "https://releases.example.test/" + version + ".tar.gz", 3, "signature"};
}

TEST(UpdateFound, ACheckMeetsTheHeldVersionByPrecedence) {
  using Check = Result<std::optional<std::string>>;
  struct Case {
    Check check;
    std::optional<std::string> held;
    Outcome outcome;
  };
  // A failure or an empty result counts only when nothing is held. Otherwise the found version
  // must rank above the held one: build metadata adds no rank, so 0.1.25+rebuild equals 0.1.25,
  // and a pre-release ranks below its release. Numbers are compared as numbers: 0.10.0 beats 0.9.0
  // because 10 > 9, though as text "1" sorts before "9".
  const Case cases[] = {
      {Check(fail("offline")), std::nullopt, {Kind::Failure, "offline"}},
      {Check(fail("offline")), "0.1.25", {Kind::Held, "0.1.25"}},
      {Check(std::optional<std::string>()), std::nullopt, {Kind::UpToDate, ""}},
      {Check(std::optional<std::string>()), "0.1.25", {Kind::Held, "0.1.25"}},
      {Check(std::optional<std::string>("0.1.24")), std::nullopt, {Kind::New, "0.1.24"}},
      {Check(std::optional<std::string>("0.1.25")), "0.1.25", {Kind::Held, "0.1.25"}},
      {Check(std::optional<std::string>("0.1.25+rebuild")), "0.1.25", {Kind::Held, "0.1.25"}},
      {Check(std::optional<std::string>("0.1.24")), "0.1.25", {Kind::Held, "0.1.25"}},  // a feed that went back
      {Check(std::optional<std::string>("0.1.25-rc.1")), "0.1.25", {Kind::Held, "0.1.25"}},
      {Check(std::optional<std::string>("0.1.26")), "0.1.25", {Kind::New, "0.1.26"}},
      {Check(std::optional<std::string>("0.10.0")), "0.9.0", {Kind::New, "0.10.0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(c.check, c.held), c.outcome)
        << (c.check.ok() ? c.check->value_or("none") : c.check.error()) << " held " << c.held.value_or("none");
  }
}

TEST(UpdateHold, OnlyAStrictlyNewerUpdateReplacesTheHeldOne) {
  Updates updates;
  EXPECT_FALSE(updates.held_version());
  EXPECT_TRUE(updates.hold(release("0.1.25"), "abc"));
  EXPECT_FALSE(updates.hold(release("0.1.24"), "old"));
  EXPECT_FALSE(updates.hold(release("0.1.25"), "again"));
  EXPECT_EQ(updates.held_version(), "0.1.25");
  // The three numbers are compared before the pre-release part, so 0.1.26-beta.1 ranks above
  // 0.1.25.
  EXPECT_TRUE(updates.hold(release("0.1.26-beta.1"), "new"));
  EXPECT_EQ(updates.held_version(), "0.1.26-beta.1");
  auto claimed = updates.claim();
  ASSERT_TRUE(claimed);
  // The bytes must have been replaced together with the version; the old "abc" under the new
  // version would fail its signature.
  EXPECT_EQ(claimed->bytes, "new");
  EXPECT_FALSE(updates.held_version());
}

TEST(UpdateInstall, RestartNowSucceedsAndTheRestartExitRelaunches) {
  Updates updates;
  ASSERT_TRUE(updates.hold(release("0.1.24"), "abc"));
  ASSERT_TRUE(updates.claim());
  EXPECT_FALSE(updates.unless_installing());
  EXPECT_FALSE(updates.claim()) << "one install at a time";
  // An empty slot says that no quit arrived while the update was being installed.
  EXPECT_EQ(updates.finish(true), ExitSlot{});
  EXPECT_EQ(updates.restart(), Restart::Pending);
  // Once installed, nothing more is held and every check reports busy until the restart.
  EXPECT_FALSE(updates.unless_installing());
  EXPECT_FALSE(updates.hold(release("0.1.25"), "later"));
  // True would mean the exit is held back. Letting the restart code through also moves the state
  // from Pending to Restarting, which is what makes begin_exit plan a relaunch.
  EXPECT_FALSE(updates.exit_requested(kRestartCode)) << "the restart exit is let through";
  EXPECT_EQ(updates.restart(), Restart::Restarting);
  auto plan = updates.begin_exit(60s);
  EXPECT_TRUE(plan.relaunch);
  EXPECT_FALSE(plan.update);
}

TEST(UpdateInstall, AQuitDuringTheInstallIsHeldBackAndKeepsItsFirstCode) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "install succeeded" : "install failed");
    Updates updates;
    ASSERT_TRUE(updates.hold(release("0.1.24"), "abc"));
    ASSERT_TRUE(updates.claim());
    EXPECT_TRUE(updates.exit_requested(0));
    EXPECT_TRUE(updates.exit_requested(3)) << "a second quit is held back too";
    // The slot keeps the first code, 0, and the later 3 is dropped.
    EXPECT_EQ(updates.finish(ok), (ExitSlot{ExitSlot::Kind::Requested, 0}));
    EXPECT_EQ(updates.restart(), Restart::None) << "a quit asked for during the install never relaunches";
    // The same request that was held back above now passes, since finish has ended the install.
    EXPECT_FALSE(updates.exit_requested(0));
    auto plan = updates.begin_exit(60s);
    EXPECT_FALSE(plan.relaunch);
    EXPECT_FALSE(plan.update);
    EXPECT_FALSE(plan.install_unfinished);
  }
}

TEST(UpdateInstall, AQuitWithAnUpdateHeldInstallsItAtExit) {
  Updates updates;
  ASSERT_TRUE(updates.hold(release("0.1.24"), "abc"));
  EXPECT_FALSE(updates.exit_requested(0)) << "nothing installs, so the quit goes ahead";
  EXPECT_FALSE(updates.claim()) << "Restart Now after a quit leaves the update to the exit step";
  auto plan = updates.begin_exit(60s);
  EXPECT_FALSE(plan.relaunch);
  ASSERT_TRUE(plan.update);
  EXPECT_EQ(plan.update->release.version, "0.1.24");
  // begin_exit handed the update out, so finishing it reports an exit already under way and there
  // is no quit left to carry out.
  EXPECT_EQ(updates.finish(true).kind, ExitSlot::Kind::Exiting);
  EXPECT_EQ(updates.restart(), Restart::None);
}

TEST(UpdateInstall, AFailedInstallLosesTheUpdateButNotTheNextDownload) {
  Updates updates;
  ASSERT_TRUE(updates.hold(release("0.1.24"), "abc"));
  ASSERT_TRUE(updates.claim());
  EXPECT_EQ(updates.finish(false), ExitSlot{});
  EXPECT_EQ(updates.restart(), Restart::None);
  EXPECT_FALSE(updates.held_version());
  EXPECT_TRUE(updates.unless_installing());
  EXPECT_TRUE(updates.hold(release("0.1.24"), "abc"));
}

TEST(UpdateInstall, TheExitStepWaitsForARunningInstallWithinItsLimit) {
  Updates updates;
  ASSERT_TRUE(updates.hold(release("0.1.24"), "abc"));
  ASSERT_TRUE(updates.claim());
  EXPECT_TRUE(updates.exit_requested(0));
  // Nothing calls finish here, so the wait uses up its 50 ms and the plan reports the install as
  // unfinished.
  auto plan = updates.begin_exit(50ms);
  EXPECT_TRUE(plan.install_unfinished);

  Updates waited;
  ASSERT_TRUE(waited.hold(release("0.1.24"), "abc"));
  ASSERT_TRUE(waited.claim());
  EXPECT_FALSE(waited.hold(release("0.1.25"), "newer")) << "nothing is held while installing";
  std::thread installer([&] {
    std::this_thread::sleep_for(200ms);
    waited.finish(false);
  });
  // The limit is far above the installer's 200 ms, so a slow machine does not turn this into a
  // timeout. The plan has no update, because claim took it and a failed install does not give it
  // back.
  auto after = waited.begin_exit(120s);
  installer.join();
  EXPECT_FALSE(after.install_unfinished);
  EXPECT_FALSE(after.update);
}

TEST(UpdateOffers, AnswersEndWaitingOffersAndLaterSilencesOnlyBackgroundOffers) {
  Offers offers;
  const auto epoch = offers.epoch();
  EXPECT_TRUE(offers.stands("0.1.24", epoch));
  // An interactive check shows its alert at once, while a background offer waits for the main window.
  ASSERT_TRUE(offers.open("0.1.24", std::nullopt));
  EXPECT_FALSE(offers.open("0.1.24", std::nullopt)) << "an open alert shows nothing more";
  EXPECT_FALSE(offers.open("0.1.24", epoch));
  offers.answer("0.1.24", false);  // Later
  EXPECT_FALSE(offers.stands("0.1.24", epoch)) << "the waiting background offer ends without an alert";
  const auto later = offers.epoch();
  // A fresh epoch does not revive the offer: the version itself was declined.
  EXPECT_FALSE(offers.stands("0.1.24", later));
  EXPECT_FALSE(offers.open("0.1.24", later)) << "background checks never offer a declined version again";
  EXPECT_TRUE(offers.stands("0.1.25", later));
  ASSERT_TRUE(offers.open("0.1.24", std::nullopt)) << "an interactive check still offers it";
  offers.answer("0.1.24", true);
  ASSERT_TRUE(offers.open("0.1.25", offers.epoch()));
}

TEST(UpdateExit, StatusesMeasuredOnARealChild) {
  struct Case {
    int code;
    int status;
  };
  // A parent sees only the low eight bits of a status. Passed on unchanged, 256 and 512 would
  // arrive as 0 and look like success, and -1 would arrive as 255; all three become 1.
  const Case cases[] = {{0, 0}, {3, 3}, {255, 255}, {256, 1}, {-1, 1}, {kRestartCode, 0}, {512, 1}};
  for (const auto& c : cases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream buffers the child inherited from the test program,
    // so they do not run or print twice.
    if (child == 0) _exit(exit_status(c.code));
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status) << c.code;
  }
}

}  // namespace
}  // namespace corvinex::updater
