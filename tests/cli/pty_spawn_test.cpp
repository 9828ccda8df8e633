// The child of a terminal, started in a real pseudo-terminal: its session, terminal, folder, environment,
// signals and descriptors, start failures, input, resizing and exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "cli/pty.hpp"
#include "cli/terminal_spawn.hpp"
#include "support/stand_in_cli.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::terminal {
namespace {

using corvinex::testing::parse_report;
using corvinex::testing::report_values;
using corvinex::testing::stand_in_cli;
using corvinex::testing::TempDir;
using corvinex::testing::TerminalOutput;
using ::testing::ElementsAre;

using Env = std::vector<std::pair<std::string, std::string>>;

Fd open_folder(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A process's parent and session, from /proc/PID/stat (the fields after the command name).
std::pair<pid_t, pid_t> parent_and_session(pid_t pid) {
  std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  return {parent, session};
}

// No child of this process is left, running or as a zombie.
bool no_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// A stand-in CLI running in a fresh pseudo-terminal, with its start-up report read.
struct Started {
  PtyPair pty;
  proc::Child child;
  TerminalOutput output;
  std::multimap<std::string, std::string> report;
};

Started start(PtySize size, const std::vector<std::string>& args, const Env& env, int folder) {
  auto pty = open_pty(size);
  EXPECT_TRUE(pty.ok());
  auto child = spawn_pinned(pty->master, stand_in_cli(), args, env, folder);
  EXPECT_TRUE(child.ok()) << child.error();
  pty->slave.reset();  // as the opener does: the terminal hangs up once the child's side is gone
  TerminalOutput output(pty->master.fd());
  EXPECT_TRUE(output.wait_for("ready\r\n")) << output.text();
  auto report = parse_report(output.text());
  return Started{std::move(*pty), std::move(*child), std::move(output), std::move(report)};
}

TEST(SpawnPinned, ChildLeadsItsSessionOnTheTerminalInThePinnedFolder) {
  TempDir home;
  std::filesystem::create_directory(home / "work");
  Fd folder = open_folder(home / "work");
  // The handle, not the path, decides: the folder moves after it was pinned.
  std::filesystem::rename(home / "work", home / "moved");

  Env env{{"HOME", home.path().string()},
          {"LANG", "C"},
          {"PWD", "/nowhere"},
          {"LANG", "C.UTF-8"},
          {"TERM", "xterm-256color"}};
  auto run = start({30, 90}, {"--one", "two words", ""}, env, folder.get());
  auto slave = run.pty.master.slave_path();
  ASSERT_TRUE(slave);

  EXPECT_THAT(report_values(run.report, "arg"), ElementsAre("--one", "two words", ""));
  EXPECT_THAT(report_values(run.report, "env"),
              ElementsAre("HOME=" + home.path().string(), "LANG=C.UTF-8", "TERM=xterm-256color",
                          "SHELL=" + passwd_shell()));
  EXPECT_THAT(report_values(run.report, "cwd"),
              ElementsAre(std::filesystem::canonical(home / "moved").string()));
  EXPECT_THAT(report_values(run.report, "tty"), ElementsAre(*slave));
  EXPECT_THAT(report_values(run.report, "size"), ElementsAre("30 90"));
  // The child's parent is its keeper, a child of ours in a session of its own that holds nothing of the
  // terminal.
  std::string pid = std::to_string(run.child.pid());
  const pid_t keeper = run.child.keeper();
  ASSERT_GT(keeper, 1);
  EXPECT_THAT(report_values(run.report, "ids"),
              ElementsAre(pid + " " + std::to_string(keeper) + " " + pid + " " + pid));
  EXPECT_EQ(parent_and_session(keeper), std::make_pair(::getpid(), keeper));
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/fd/" + std::to_string(fd)),
              "/dev/null");
  EXPECT_THAT(report_values(run.report, "fd"), ElementsAre("0 " + *slave, "1 " + *slave, "2 " + *slave));
}

TEST(SpawnPinned, NothingOfTheApplicationLeaksIntoTheChild) {
  TempDir home;
  Fd folder = open_folder(home.path());
  // An application that ignores SIGPIPE, blocks SIGTERM, may hold 10240 descriptors and holds a stray
  // descriptor without close-on-exec far above the usual numbers.
  ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
  rlimit limit{10240, 10240};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  Fd stray_source(::open("/dev/null", O_RDONLY));
  ASSERT_EQ(::dup2(stray_source.get(), 9000), 9000);
  Fd stray(9000);

  auto run = start({24, 80}, {}, {{"SHELL", "/bin/dash"}, {"TERM", "xterm-256color"}}, folder.get());
  auto slave = run.pty.master.slave_path();
  ASSERT_TRUE(slave);
  EXPECT_THAT(report_values(run.report, "sigign"), ElementsAre("0000000000000000"));
  EXPECT_THAT(report_values(run.report, "fd"), ElementsAre("0 " + *slave, "1 " + *slave, "2 " + *slave));
  // A SHELL of the caller's own stays.
  EXPECT_THAT(report_values(run.report, "env"), ElementsAre("SHELL=/bin/dash", "TERM=xterm-256color"));
  // SIGPIPE at its default: the writer of a closed pipe ends quietly instead of reporting write errors.
  ASSERT_TRUE(PtyWriter(Fd(::dup(run.pty.master.fd()))).write_all("flood 5000\n"));
  EXPECT_TRUE(run.output.wait_for("flood-done\r\n"));
  EXPECT_EQ(run.output.text().find("write error"), std::string::npos);

  // A shell clears its blocked set itself; a plain program shows what it was given.
  auto pty = open_pty({24, 80});
  ASSERT_TRUE(pty.ok());
  auto grep = spawn_pinned(pty->master, "/bin/grep", {"^Sig[IB]", "/proc/self/status"}, {}, folder.get());
  ASSERT_TRUE(grep.ok());
  pty->slave.reset();
  TerminalOutput status(pty->master.fd());
  // Both lines are waited for, in the order the file holds them: the second may arrive in a later read.
  EXPECT_TRUE(status.wait_for("SigBlk:\t0000000000000000\r\n")) << status.text();
  EXPECT_TRUE(status.wait_for("SigIgn:\t0000000000000000\r\n")) << status.text();
  EXPECT_EQ(grep->wait()->code, 0);
}

TEST(SpawnPinned, FailedStartsAnswerTheGivenMessageAndLeaveNothingBehind) {
  TempDir home;
  testing::write_text(home / "not-executable", "#!/bin/sh\n");
  Fd folder = open_folder(home.path());
  Fd plain_file(::open((home / "not-executable").c_str(), O_RDONLY | O_CLOEXEC));
  struct Case {
    std::string program;
    int folder;
    std::string message;
  };
  std::vector<Case> cases{
      {(home / "missing").string(), folder.get(), "Cannot start terminal"},
      {(home / "not-executable").string(), folder.get(), "Cannot start terminal"},
      {stand_in_cli(), plain_file.get(), "Cannot start terminal"},  // the pinned handle is not a folder
      {(home / "missing").string(), folder.get(), "Cannot start setup"},
  };
  auto pty = open_pty({24, 80});
  ASSERT_TRUE(pty.ok());
  int descriptors = open_descriptor_count();
  for (const auto& c : cases) {
    Command command{c.program, {}, {{"TERM", "xterm-256color"}}};
    auto child = spawn_pinned_command(pty->master, command, c.folder, c.message);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.message);
    EXPECT_TRUE(no_children()) << c.program;
    EXPECT_EQ(open_descriptor_count(), descriptors) << c.program;
  }
}

TEST(SpawnPinned, InputResizeAndExitReachTheChild) {
  TempDir home;
  Fd folder = open_folder(home.path());
  auto run = start({24, 80}, {}, {{"TERM", "xterm-256color"}}, folder.get());
  auto writer = run.pty.master.writer();
  ASSERT_TRUE(writer.ok());

  ASSERT_TRUE(writer->write_all("echo hello there\n"));
  EXPECT_TRUE(run.output.wait_for("echo:hello there\r\n"));

  ASSERT_TRUE(run.pty.master.resize({40, 100}).ok());
  EXPECT_TRUE(run.output.wait_for("winch 40 100\r\n")) << run.output.text();
  auto size = run.pty.master.size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->rows, 40);
  EXPECT_EQ(size->cols, 100);
  // The shell's read, broken by the signal, goes on with the next line.
  ASSERT_TRUE(writer->write_all("echo after\n"));
  EXPECT_TRUE(run.output.wait_for("echo:after\r\n"));

  auto running = run.child.try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);
  ASSERT_TRUE(writer->write_all("exit 3\n"));
  auto status = run.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);

  // Everything that held the slave side is gone: the reader sees the end.
  auto reader = run.pty.master.reader();
  ASSERT_TRUE(reader.ok());
  char buffer[256];
  while (reader->read(buffer) > 0) {
  }
}

// passwd_shell() as a process running under `uid` answers it.
std::string passwd_shell_of(uid_t uid) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(uid) != 0) ::_exit(1);
    std::string shell = passwd_shell();
    ssize_t written = ::write(ends[1], shell.data(), shell.size());
    ::_exit(written == static_cast<ssize_t>(shell.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string shell;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) shell.append(buffer, n);
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  return shell;
}

TEST(PasswdShell, IsTheLoginShellWhenExecutableElseBinSh) {
  std::string shell = passwd_shell();
  EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
  if (::getuid() != 0) GTEST_SKIP() << "changing the user needs root";
  // A user the password database does not know.
  EXPECT_EQ(passwd_shell_of(54321), "/bin/sh");
}

}  // namespace
}  // namespace corvinex::terminal
