#include "base/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

using namespace std::chrono_literals;

proc::Command shell(std::string script) {
  return proc::Command{
      .program = "/bin/sh", .args = {"-c", std::move(script)}, .env = {"PATH=/usr/bin:/bin"}};
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The fields after the command name in /proc/PID/stat: state, ppid, pgrp, session, tty_nr ...
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Children of this test process that have ended but were never reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(std::stoi(name));
    if (fields.size() > 1 && fields[0] == "Z" && std::stoi(fields[1]) == ::getpid())
      zombies.push_back(std::stoi(name));
  }
  return zombies;
}

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(entry.path().filename().string()));
  return fds;
}

TEST(Proc, ExactEnvironmentFolderAndStreams) {
  testing::TempDir dir;
  auto real = std::filesystem::canonical(dir.path()).string();

  auto env = proc::run({.program = "/usr/bin/env", .env = {"A=1", "B=two words"}}, 5s);
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env->out, "A=1\nB=two words\n");
  EXPECT_EQ(env->status, (proc::ExitStatus{.code = 0}));

  auto by_path = proc::run({.program = "/bin/pwd", .args = {"-P"}, .folder = dir.path()}, 5s);
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_path->out, real + "\n");

  Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto pinned =
      proc::run({.program = "/bin/pwd", .args = {"-P"}, .folder = "/", .folder_fd = folder.get()}, 5s);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->out, real + "\n");           // the open folder wins over the path
  EXPECT_GE(::fcntl(folder.get(), F_GETFD), 0);  // and stays the caller's

  // Standard input on a pipe, standard error merged into standard output.
  auto command = shell("cat; echo err >&2; exit 3");
  command.stdin_mode = proc::Stdio::Pipe;
  command.stdout_mode = proc::Stdio::Pipe;
  command.stderr_mode = proc::Stdio::Stdout;
  auto child = proc::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_EQ(::write(child->stdin_pipe().get(), "hello\n", 6), 6);
  child->stdin_pipe().reset();
  EXPECT_EQ(read_all(child->stdout_pipe().get()), "hello\nerr\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_TRUE(status->signal_name().empty());

  auto limited = proc::run(shell("head -c 100000 /dev/zero"), 5s, 1000);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->out.size(), 1000u);
  EXPECT_TRUE(limited->truncated);
  EXPECT_TRUE(limited->status.success());
}

// argv[0] is the program's path unless the command names another, below a keeper as well; the program run is
// the path either way.
TEST(Proc, ArgumentZero) {
  struct Case {
    std::string arg0;
    bool keeper;
    std::string expected;
  };
  const Case cases[] = {{"", false, "/bin/sh"}, {"", true, "/bin/sh"}, {"sh", false, "sh"},
                        {"sh", true, "sh"},     {"--", true, "--"},    {"a b\n", true, "a b\n"}};
  for (const auto& c : cases) {
    auto command = shell("tr '\\0' '\\n' </proc/$$/cmdline; readlink /proc/$$/exe");
    command.arg0 = c.arg0;
    command.keeper = c.keeper;
    command.group = c.keeper ? proc::Group::NewSession : proc::Group::Inherit;
    auto out = proc::run(command, 10s);
    ASSERT_TRUE(out.ok()) << out.error();
    auto exe = std::filesystem::canonical("/bin/sh").string();
    EXPECT_EQ(out->out, c.expected + "\n-c\n" + command.args[1] + "\n" + exe + "\n") << c.arg0 << c.keeper;
  }
  EXPECT_EQ(proc::spawn({.program = "/bin/sh", .arg0 = std::string("a\0b", 3)}).error(),
            "cannot start /bin/sh: a NUL byte");
}

TEST(Proc, ExitStatusAndSignalNames) {
  struct Case {
    const char* script;
    proc::ExitStatus status;
    const char* name;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}, ""},
      {"exit 77", {.code = 77}, ""},
      {"kill -TERM $$", {.signal = SIGTERM}, "SIGTERM"},
      {"kill -KILL $$", {.signal = SIGKILL}, "SIGKILL"},
  };
  for (const auto& c : cases) {
    auto out = proc::run(shell(c.script), 5s);
    ASSERT_TRUE(out.ok()) << c.script;
    EXPECT_EQ(out->status, c.status) << c.script;
    EXPECT_EQ(out->status.signal_name(), c.name);
  }
  EXPECT_EQ(proc::signal_name(SIGHUP), "SIGHUP");
  EXPECT_EQ(proc::signal_name(SIGPIPE), "SIGPIPE");
  EXPECT_EQ(proc::signal_name(SIGRTMIN + 3), "SIGRTMIN+3");
}

TEST(Proc, FailedStartsAreReportedAndReaped) {
  testing::TempDir dir;
  testing::write_text(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    proc::Command command;
    std::string message;
  };
  const Case cases[] = {
      {{.program = "/nonexistent/tool"}, "cannot start /nonexistent/tool: No such file or directory"},
      {{.program = (dir / "not-executable").string()}, "Permission denied"},
      {{.program = "/nonexistent/tool", .group = proc::Group::NewSession, .keeper = true},
       "cannot start /nonexistent/tool: No such file or directory"},
      {{.program = (dir / "not-executable").string(), .group = proc::Group::NewSession, .keeper = true},
       "Permission denied"},
      {{.program = "/bin/true", .folder = dir / "missing"}, "cannot enter the working folder"},
      {{.program = "bin/true"}, "not absolute"},
      {{.program = "/bin/true", .env = {"NOEQUALS"}}, "NAME=value"},
  };
  for (const auto& c : cases) {
    auto child = proc::spawn(c.command);
    ASSERT_FALSE(child.ok()) << c.command.program;
    EXPECT_NE(child.error().find(c.message), std::string::npos) << child.error();
  }
  EXPECT_TRUE(zombie_children().empty());
}

// The child writes "0" (itself) to the control group's file before it starts the program, which never gets
// that descriptor; a file it cannot write fails the start. A pipe stands in for cgroup.procs here.
TEST(Proc, TheChildJoinsItsControlGroupBeforeTheProgramStarts) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd group_read(ends[0]), group_write(ends[1]);
  proc::Command command{.program = "/bin/ls", .args = {"/proc/self/fd"}};
  command.stdout_mode = proc::Stdio::Pipe;
  command.cgroup_fd = group_write.get();
  auto child = proc::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  group_write.reset();
  EXPECT_EQ(read_all(group_read.get()), "0");
  // Standard input, output, error and the listing's own descriptor of the folder.
  std::istringstream listed(read_all(child->stdout_pipe().get()));
  std::set<int> fds;
  for (int fd; listed >> fd;) fds.insert(fd);
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(child->wait()->code, 0);

  Fd unwritable(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  command.cgroup_fd = unwritable.get();
  auto refused = proc::spawn(command);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("cannot join its control group: Bad file descriptor"), std::string::npos)
      << refused.error();
  EXPECT_TRUE(zombie_children().empty());
}

TEST(Proc, ChildInheritsNoDescriptorOfAnotherThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  bool done = false;
  // Another thread opens descriptors the careless way (no close-on-exec) and keeps them while we spawn.
  std::thread other([&] {
    int plain = ::open("/dev/null", O_RDONLY);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::unique_lock lock(mutex);
    opened = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    ::close(plain);
    ::close(ends[0]);
    ::close(ends[1]);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return opened; });
  }
  auto command =
      proc::Command{.program = "/bin/cat", .stdin_mode = proc::Stdio::Pipe, .stdout_mode = proc::Stdio::Pipe};
  auto child = proc::spawn(command);
  {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  }
  other.join();
  ASSERT_TRUE(child.ok()) << child.error();
  // One line through cat: it is past its start-up (the loader's own descriptors are closed again).
  ASSERT_EQ(::write(child->stdin_pipe().get(), "x\n", 2), 2);
  char echoed[2];
  ASSERT_EQ(::read(child->stdout_pipe().get(), echoed, 2), 2);
  EXPECT_EQ(open_descriptors(child->pid()), (std::set<int>{0, 1, 2}));
  child->stdin_pipe().reset();
  EXPECT_EQ(child->wait()->code, 0);
}

TEST(Proc, ChildSignalsAreResetAndMaskEmpty) {
  auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto previous_int = ::signal(SIGINT, SIG_IGN);
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

  auto out = proc::run({.program = "/bin/cat", .args = {"/proc/self/status"}}, 5s);

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::signal(SIGPIPE, previous_pipe);
  ::signal(SIGINT, previous_int);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_NE(out->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out->out;
}

TEST(Proc, WaitKillAndNoSignalAfterReaping) {
  auto command = proc::Command{.program = "/bin/sleep", .args = {"30"}, .group = proc::Group::NewSession};
  auto child = proc::spawn(command);
  ASSERT_TRUE(child.ok());
  auto fields = stat_fields(child->pid());
  ASSERT_GT(fields.size(), 3u);
  EXPECT_EQ(std::stoi(fields[3]), child->pid());  // leads its own session

  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(child->try_wait().ok());

  // Two threads wait at once while a third signal ends the process: both see the one status.
  std::optional<proc::ExitStatus> seen[2];
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i) waiters[i] = std::thread([&, i] { seen[i] = child->wait().value_or({}); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(child->kill(SIGTERM).ok());
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(seen[0]->signal, SIGTERM);
  EXPECT_EQ(seen[1]->signal, SIGTERM);
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(child->try_wait()->value().signal, SIGTERM);

  // A leader that exits leaves its group behind: once it is reaped, signalling "its group" would hit
  // processes that are not ours to stop. The group member must survive.
  auto leader = shell("sleep 30 >/dev/null 2>&1 & echo $!");
  leader.stdout_mode = proc::Stdio::Pipe;
  leader.group = proc::Group::NewGroup;
  auto parent = proc::spawn(leader);
  ASSERT_TRUE(parent.ok());
  pid_t member = std::stoi(read_all(parent->stdout_pipe().get()));
  ASSERT_TRUE(parent->wait()->success());
  EXPECT_TRUE(parent->kill_group(SIGKILL).ok());
  EXPECT_TRUE(parent->kill(SIGKILL).ok());
  std::this_thread::sleep_for(50ms);
  auto member_fields = stat_fields(member);
  ASSERT_FALSE(member_fields.empty());
  EXPECT_NE(member_fields[0], "Z");
  EXPECT_EQ(std::stoi(member_fields[2]), parent->pid());  // still in the group named after the leader
  ::kill(member, SIGKILL);

  EXPECT_FALSE(proc::spawn({.program = "/bin/true"})->kill_group(SIGTERM).ok());  // no group of its own
}

TEST(Proc, DroppedChildIsKilledAndReapedAndRunTimesOut) {
  pid_t pid;
  {
    auto child = proc::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  auto fields = stat_fields(pid);
  EXPECT_TRUE(fields.empty() || std::stoi(fields[1]) != ::getpid());

  auto start = std::chrono::steady_clock::now();
  auto command = shell("sleep 30; echo never");
  command.group = proc::Group::NewGroup;
  auto out = proc::run(command, 200ms);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(zombie_children().empty());
}

// Starts `script` below a keeper, its standard output on a pipe.
Result<proc::Child> below_keeper(std::string script) {
  auto command = shell(std::move(script));
  command.keeper = true;
  command.group = proc::Group::NewSession;
  command.stdout_mode = proc::Stdio::Pipe;
  return proc::spawn(command);
}

// The child's output up to `line`; empty when it ended first.
std::string read_until(proc::Child& child, const std::string& line) {
  std::string out;
  char buffer[256];
  while (out.find(line) == std::string::npos) {
    const ssize_t got = ::read(child.stdout_pipe().get(), buffer, sizeof buffer);
    if (got <= 0) return {};
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Whatever another process sends it, only SIGKILL ends the keeper, and nothing but SIGSTOP stops it: the
// signals of faults, the power signal, the real-time ones and the two the C library keeps for itself
// included. The program below it still gets every signal at its default.
TEST(Keeper, EverySignalButSigkillAndSigstopLeavesItRunning) {
  auto child = below_keeper("echo started; exec sleep 1000");
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_FALSE(read_until(*child, "started\n").empty());
  const pid_t keeper = child->keeper();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ASSERT_EQ(::kill(keeper, signal), 0) << signal;
  }
  std::this_thread::sleep_for(300ms);
  auto fields = stat_fields(keeper);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields[0], "S") << "the keeper ended or stopped";
  EXPECT_FALSE(child->try_wait()->has_value());
  std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
  }
  EXPECT_EQ(line, "SigIgn:\t0000000000000000");
}

// A process below the keeper stops it and leaves a daemon behind: dropping the Child does not wait for the
// keeper beyond its deadline, and kills the daemon, then the keeper.
TEST(Keeper, AStoppedKeeperIsKilledAtItsDeadlineWithWhatItHolds) {
  auto child =
      below_keeper("setsid sleep 1000 & echo daemon=$!; kill -STOP $PPID; echo stopped; exec sleep 1000");
  ASSERT_TRUE(child.ok()) << child.error();
  const std::string out = read_until(*child, "stopped\n");
  ASSERT_FALSE(out.empty());
  const pid_t daemon = std::atoi(out.c_str() + out.find("daemon=") + 7);
  ASSERT_GT(daemon, 1);
  const pid_t keeper = child->keeper();
  for (int i = 0; i < 500 && stat_fields(keeper).at(0) != "T"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stat_fields(keeper).at(0), "T");

  const auto began = std::chrono::steady_clock::now();
  { proc::Child dropped = std::move(*child); }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, proc::kKeeperEndDeadline);
  EXPECT_LT(took, proc::kKeeperEndDeadline + 5s);
  EXPECT_TRUE(stat_fields(keeper).empty() || std::stoi(stat_fields(keeper).at(1)) != ::getpid());
  // Killed while the keeper still held it; left to the system once the keeper was gone.
  auto ended = [daemon] {
    auto fields = stat_fields(daemon);
    return fields.empty() || fields[0] == "Z";
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ended());
  EXPECT_TRUE(zombie_children().empty());
}

// A program that stops its keeper as its very first act, before the keeper may have had a turn to run: the
// start is known at once all the same. Starter, keeper and program share one processor, so that the program's
// first act and whatever the keeper still has to do after letting it go compete for it.
TEST(Keeper, AProgramThatStopsItsKeeperAtOnceIsStartedAllTheSame) {
  cpu_set_t everywhere;
  ASSERT_EQ(::sched_getaffinity(0, sizeof everywhere, &everywhere), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &everywhere)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{everywhere};

  for (int run = 0; run < 200; ++run) {
    auto child = below_keeper("kill -STOP $PPID; echo stopped; exec sleep 1000");
    ASSERT_TRUE(child.ok()) << "run " << run << ": " << child.error();
    ASSERT_FALSE(read_until(*child, "stopped\n").empty()) << "run " << run;
    // Going on lets the keeper end with the program at once when the Child is dropped.
    ASSERT_EQ(::kill(child->keeper(), SIGCONT), 0);
  }
  EXPECT_TRUE(zombie_children().empty());
}

TEST(Proc, PseudoTerminalBecomesControllingTerminal) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master.get(), name, sizeof name), 0);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);

  auto child = proc::spawn({.program = "/bin/sleep",
                            .args = {"30"},
                            .group = proc::Group::NewSession,
                            .terminal_fd = slave.get()});
  ASSERT_TRUE(child.ok()) << child.error();
  auto fields = stat_fields(child->pid());
  ASSERT_GT(fields.size(), 4u);
  EXPECT_EQ(std::stoi(fields[3]), child->pid());
  struct stat device {};
  ASSERT_EQ(::fstat(slave.get(), &device), 0);
  EXPECT_EQ(static_cast<dev_t>(std::stoul(fields[4])), device.st_rdev);  // its controlling terminal

  EXPECT_FALSE(proc::spawn({.program = "/bin/true", .terminal_fd = slave.get()}).ok());  // needs a session
}

}  // namespace
}  // namespace corvinex
