// Process tracking of a terminal on real process trees: what the stand-in CLI leaves behind (an orphan, a
// double fork, a session of its own) is found and killed, and a process whose id names another process now
// is never signalled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "cli/pty.hpp"
#include "cli/terminal_spawn.hpp"
#include "support/stand_in_cli.hpp"
#include "support/temp_dir.hpp"
#include "terminal/terminal_procs.hpp"

namespace corvinex::terminal {
namespace {

using namespace std::chrono_literals;
using corvinex::testing::new_token;
using corvinex::testing::processes_carrying;
using corvinex::testing::stand_in_cli;
using corvinex::testing::TempDir;
using corvinex::testing::TerminalOutput;
using corvinex::testing::token_variable;

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stand-in CLI in its own terminal whose processes carry a token of this test.
class Terminal {
 public:
  Terminal() {
    auto pty = open_pty({24, 80});
    EXPECT_TRUE(pty.ok());
    pty_ = std::make_unique<PtyPair>(std::move(*pty));
    folder_.reset(::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto child = spawn_pinned(pty_->master, stand_in_cli(), {},
                              {{token_variable(), token_}, {"TERM", "xterm-256color"}}, folder_.get());
    EXPECT_TRUE(child.ok());
    child_ = std::make_unique<proc::Child>(std::move(*child));
    pty_->slave.reset();
    output_ = std::make_unique<TerminalOutput>(pty_->master.fd());
    EXPECT_TRUE(output_->wait_for("ready\r\n"));
    procs_ = group(child_->pid());
  }
  ~Terminal() { testing::kill_processes_carrying(token_); }

  void send(const std::string& line) {
    ASSERT_TRUE(PtyWriter(Fd(::dup(pty_->master.fd()))).write_all(line + "\n"));
  }
  // Leaves the tree of the stand-in's "tree" command behind and waits until it stands.
  void grow_tree() {
    send("tree " + home_.path().string());
    ASSERT_TRUE(output_->wait_for("tree-ready\r\n")) << output_->text();
  }
  pid_t pid_in(const std::string& name) const { return read_pid(home_ / name); }
  void release_middle() { testing::write_text(home_ / "go", ""); }

  const std::string& token() const { return token_; }
  proc::Child& child() { return *child_; }
  Guarded<Procs>& procs() { return *procs_; }

 private:
  TempDir home_;
  std::string token_ = new_token();
  Fd folder_;
  std::unique_ptr<PtyPair> pty_;
  std::unique_ptr<proc::Child> child_;
  std::unique_ptr<TerminalOutput> output_;
  SharedProcs procs_;
};

TEST(Procs, KillAfterTheLeaderExitedLeavesNoProcessOfTheTerminal) {
  Terminal terminal;
  terminal.grow_tree();
  pid_t middle = terminal.pid_in("middle");
  pid_t escapee = terminal.pid_in("escapee");
  {
    auto guard = terminal.procs().lock();
    ASSERT_TRUE(guard.ok());
    (*guard)->track();  // as the waiter does every 200 ms
  }
  // The escapee's parent ends: from now on neither parent, group nor session ties it to the terminal.
  terminal.release_middle();
  ASSERT_TRUE(eventually([&] {
    auto record = process_record(escapee);
    return record && record->parent != middle;
  }));
  auto escaped = process_record(escapee);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->session, escapee);

  // The CLI ends and is reaped under the tracker's lock, as the waiter does.
  terminal.send("exit 0");
  {
    auto guard = terminal.procs().lock();
    ASSERT_TRUE(guard.ok());
    auto status = terminal.child().wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
    (*guard)->exited = true;
  }
  // The leftovers ignore the hang-up.
  hang_up(terminal.procs());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(processes_carrying(terminal.token()).size(), 3u);

  kill(terminal.procs());
  EXPECT_TRUE(testing::wait_until_none_carry(terminal.token()));
}

TEST(Procs, KillOfARunningTerminalFindsTheWholeTreeItself) {
  Terminal terminal;
  terminal.grow_tree();  // the middle stays: the escapee is found through its parent
  hang_up(terminal.procs());
  // The CLI ends on the hang-up; what ignores it stays until the kill.
  auto status = terminal.child().wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal_name(), "SIGHUP");
  {
    auto guard = terminal.procs().lock();
    ASSERT_TRUE(guard.ok());
    (*guard)->exited = true;
  }
  EXPECT_FALSE(processes_carrying(terminal.token()).empty());
  kill(terminal.procs());
  EXPECT_TRUE(testing::wait_until_none_carry(terminal.token()));
}

TEST(Procs, AnOrphanInASessionOfItsOwnIsKilledWithoutAnEarlierScan) {
  // A subshell starts a process in a new session and ends at once, before the tracker ever looked: the
  // orphan is tied to the terminal by nothing but where it was handed when its parent ended.
  TempDir home;
  const std::string token = new_token();
  auto pty = open_pty({24, 80});
  ASSERT_TRUE(pty.ok());
  Fd folder(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto child = spawn_pinned(pty->master, "/bin/sh",
                            {"-c",
                             "(setsid sleep 1001 & echo $! >\"$1\"; sh -c 'echo $PPID >\"$1\"' x \"$2\"; :); "
                             "sleep 1000",
                             "cli", (home / "orphan").string(), (home / "subshell").string()},
                            {{token_variable(), token}}, folder.get());
  ASSERT_TRUE(child.ok()) << child.error();
  pty->slave.reset();
  ASSERT_TRUE(eventually([&] {
    const pid_t orphan = read_pid(home / "orphan"), subshell = read_pid(home / "subshell");
    auto record = orphan > 0 ? process_record(orphan) : std::nullopt;
    return subshell > 0 && !process_record(subshell) && record && record->session == orphan;
  }));

  auto procs = group(child->pid());
  kill(*procs);
  EXPECT_TRUE(testing::wait_until_none_carry(token));
  EXPECT_EQ(child->wait()->signal_name(), "SIGKILL");
  testing::kill_processes_carrying(token);
}

TEST(Procs, AProcessWhoseStartTimeChangedIsNeverSignalled) {
  Terminal terminal;
  pid_t pid = terminal.child().pid();
  auto record = process_record(pid);
  ASSERT_TRUE(record);
  struct Case {
    StartTime start;
    bool survives;
  };
  StartTime other{record->start.seconds + 1, record->start.microseconds};
  for (const auto& c : {Case{other, true}, Case{record->start, false}}) {
    auto procs = group(std::nullopt);  // no leader: only the tracked entry can be signalled
    {
      auto guard = procs->lock();
      ASSERT_TRUE(guard.ok());
      (*guard)->tracked.push_back({pid, c.start, Fd(::pidfd_open(pid, 0))});
    }
    kill(*procs);
    auto status = terminal.child().try_wait();
    ASSERT_TRUE(status.ok());
    if (c.survives) {
      std::this_thread::sleep_for(100ms);
      status = terminal.child().try_wait();
      ASSERT_TRUE(status.ok());
      EXPECT_FALSE(*status);
      auto guard = procs->lock();
      EXPECT_TRUE((*guard)->tracked.empty());
    } else {
      auto ended = terminal.child().wait();
      ASSERT_TRUE(ended.ok());
      EXPECT_EQ(ended->signal_name(), "SIGKILL");
    }
  }
}

TEST(Procs, ALeaderIsKnownFromTwoOn) {
  for (auto pid : {std::optional<pid_t>(), std::optional<pid_t>(0), std::optional<pid_t>(1)}) {
    auto procs = group(pid);
    auto guard = procs->lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_FALSE((*guard)->leader);
    (*guard)->track();
    EXPECT_TRUE((*guard)->tracked.empty());
  }
  auto procs = group(::getpid());
  auto guard = procs->lock();
  EXPECT_EQ((*guard)->leader, ::getpid());
}

TEST(Processes, ReadsTheRecordAfterTheLastParenthesis) {
  TempDir home;
  // The kernel's name of the process is taken from the program's file name: one with ") " inside.
  std::filesystem::create_symlink("/bin/sleep", home / "a) 1 2 (3)");
  auto pty = open_pty({24, 80});
  ASSERT_TRUE(pty.ok());
  Fd folder(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto child = spawn_pinned(pty->master, (home / "a) 1 2 (3)").string(), {"30"}, {}, folder.get());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(child->pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "a) 1 2 (3)";
  }));
  auto record = process_record(child->pid());
  ASSERT_TRUE(record);
  // The CLI's parent is its keeper, a child of ours.
  EXPECT_EQ(record->parent, child->keeper());
  auto keeper = process_record(child->keeper());
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->parent, ::getpid());
  EXPECT_EQ(record->group, child->pid());
  EXPECT_EQ(record->session, child->pid());

  auto list = processes();
  auto self = std::find_if(list.begin(), list.end(), [](const auto& r) { return r.pid == ::getpid(); });
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->group, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_TRUE(
      std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

}  // namespace
}  // namespace corvinex::terminal
