#include "sandbox/task_group.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "base/proc_children.hpp"
#include "support/stand_in_cli.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A line of /proc/self/mountinfo for a control group file system.
std::string mount(std::string_view point, std::string_view type, std::string_view options,
                  std::string_view root = "/") {
  return "30 25 0:26 " + std::string(root) + " " + std::string(point) +
         " rw,nosuid,nodev,noexec,relatime shared:5 - " + std::string(type) + " cgroup rw," +
         std::string(options) + "\n";
}

TEST(TaskGroup, TheProcessesOwnGroupIsFoundInEachHierarchyThatMayHoldPids) {
  const std::string ext4 = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";
  struct Case {
    std::string name, mountinfo, own;
    std::vector<PidsHierarchy> found;
  };
  const std::vector<Case> cases = {
      {"both kinds, pids in the first",
       ext4 + mount("/sys/fs/cgroup/memory", "cgroup", "memory") +
           mount("/sys/fs/cgroup/pids", "cgroup", "pids") +
           mount("/sys/fs/cgroup/unified", "cgroup2", "nsdelegate"),
       "9:name=systemd:/\n8:pids:/\n4:memory:/elsewhere\n0::/\n",
       {{"/sys/fs/cgroup/pids", false}, {"/sys/fs/cgroup/unified", true}}},
      {"the second kind alone, in a user's service",
       ext4 + mount("/sys/fs/cgroup", "cgroup2", "nsdelegate,memory_recursiveprot"),
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope\n",
       {{"/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope", true}}},
      {"pids shared with another controller, below a mount of part of the hierarchy",
       mount("/sys/fs/cgroup/cpu,pids", "cgroup", "cpu,pids", "/docker/abc"),
       "3:cpu,pids:/docker/abc/launch\n",
       {{"/sys/fs/cgroup/cpu,pids/launch", false}}},
      {"a mount that does not reach the process's group",
       mount("/mnt/pids", "cgroup", "pids", "/docker/abc"),
       "3:pids:/docker/other\n",
       {}},
      {"a mount point with an escaped space",
       mount("/mnt/with\\040space", "cgroup", "pids"),
       "2:pids:/a:b\n",
       {{"/mnt/with space/a:b", false}}},
      {"no pids controller anywhere",
       ext4 + mount("/sys/fs/cgroup/memory", "cgroup", "memory"),
       "4:memory:/\n",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pids_hierarchies(c.mountinfo, c.own), c.found) << c.name;
}

unsigned long long own_start() {
  proc::Standing self;
  EXPECT_TRUE(proc::standing(::getpid(), &self));
  return self.start;
}

std::string read_value(const fs::path& file) {
  auto text = files::read_all(Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)).get());
  return text ? text->substr(0, text->find('\n')) : "";
}

// A shell that starts waiting processes until it is refused, in `procs`'s group; each carries `token`.
proc::Command flood(int procs, const std::string& token) {
  proc::Command command{.program = "/bin/sh",
                        .args = {"-c", "while :; do sleep 60 & done"},
                        .env = {"PATH=/usr/bin:/bin", testing::token_variable() + "=" + token}};
  command.cgroup_fd = procs;
  return command;
}

// Skips visibly where no pids controller may be written, as for an unprivileged user without delegation.
#define MAKE_OR_SKIP(group, tasks)                                                    \
  auto group = TaskGroup::make(tasks);                                                \
  if (!group)                                                                         \
    GTEST_SKIP() << "no pids controller here that this process may write (root or a " \
                    "delegated group is needed)";

// The group holds what starts in it to its bound, and its release kills what is left and removes it.
TEST(TaskGroup, HoldsItsTasksToTheBoundAndTakesThemAlongWhenReleased) {
  // Whatever the outcome, nothing the test started is left running.
  const testing::SweptToken sweep;
  const std::string& token = sweep.value;
  MAKE_OR_SKIP(group, 16);
  const fs::path path = group->path();
  EXPECT_TRUE(path.filename().native().starts_with(TaskGroup::name_prefix(::getpid(), own_start())));
  EXPECT_EQ(read_value(path / "pids.max"), "16");

  auto shell = proc::spawn(flood(group->joining(), token));
  ASSERT_TRUE(shell.ok()) << shell.error();
  // The shell stops at the first fork refused; the processes it started wait on, orphans in the group.
  auto ended = shell->wait_for(60s);
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_FALSE((*ended)->success());
  EXPECT_EQ(read_value(path / "pids.peak"), "16");
  // The last of them may still be on its way into its program.
  std::size_t waiting = 0;
  for (int i = 0; i < 500 && (waiting = testing::processes_carrying(token).size()) < 15; ++i)
    std::this_thread::sleep_for(10ms);
  std::cout << "the flood held " << read_value(path / "pids.current") << " tasks; " << waiting
            << " wait on\n";
  EXPECT_EQ(waiting, 15u);

  group.reset();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(testing::wait_until_none_carry(token, 10s));
}

// A new group sweeps away the empty groups of programs that have ended, and nothing else.
TEST(TaskGroup, GroupsOfEndedProgramsAreSweptAway) {
  // Whatever the outcome, nothing the test started is left running.
  const testing::SweptToken sweep;
  const std::string& token = sweep.value;
  MAKE_OR_SKIP(found, 8);
  // The groups of this test are made in a folder of its own: another program sweeps only where its own groups
  // are, and would rightly take the group of an ended program below before the test has filled it.
  const fs::path hierarchy = found->path().parent_path();
  const bool unified = fs::exists(hierarchy / "cgroup.controllers");
  const fs::path folder = hierarchy / ("corvinex-test-" + token);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto gone = proc::spawn({.program = "/bin/true"});
  ASSERT_TRUE(gone.ok());
  const pid_t ended_pid = gone->pid();
  ASSERT_TRUE(gone->wait().ok());
  proc::Standing init;
  ASSERT_TRUE(proc::standing(1, &init));

  const std::vector<std::string> swept = {TaskGroup::name_prefix(ended_pid, 1) + "a",
                                          TaskGroup::name_prefix(1, init.start + 1) + "b"};
  const std::string busy = TaskGroup::name_prefix(ended_pid, 1) + "busy";
  const std::vector<std::string> kept = {TaskGroup::name_prefix(1, init.start) + "c",
                                         TaskGroup::name_prefix(::getpid(), own_start()) + "d", busy,
                                         "corvinex-launch-x"};
  for (const auto& list : {swept, kept})
    for (const auto& name : list) ASSERT_EQ(::mkdir((folder / name).c_str(), 0755), 0) << name;
  struct Remove {
    fs::path folder;
    std::vector<std::string> names;
    ~Remove() {
      for (const auto& name : names) ::rmdir((folder / name).c_str());
      ::rmdir(folder.c_str());
    }
  } remove{folder, kept};
  // A group whose program has ended while what it started still runs.
  Fd busy_procs(::open((folder / busy / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  proc::Command waiting{
      .program = "/bin/sleep", .args = {"60"}, .env = {testing::token_variable() + "=" + token}};
  waiting.cgroup_fd = busy_procs.get();
  auto sleeper = proc::spawn(waiting);
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();

  auto second = TaskGroup::make(8, {{folder, unified}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path().parent_path(), folder);
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  ASSERT_TRUE(sleeper->kill(SIGKILL).ok());
  ASSERT_TRUE(sleeper->wait().ok());
}

}  // namespace
}  // namespace corvinex::sandbox
