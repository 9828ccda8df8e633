// The keeper of a process tree: a small process between the program that starts a command and the command
// itself, so that nothing the command starts can outlive it. It is a child subreaper: every process below it
// whose parent ends comes to it rather than to the system's first process, whatever it does to leave (a
// session or group of its own, a double fork, ignored hang-ups). It stays until the last of them has ended;
// once its starter closes the socket (done with the command, or gone itself) it kills them all.
//
// The starter learns the command's process id and pidfd before the command runs anything of its own, and its
// status when it has ended; the command is reaped only when the starter allows it, so that its id (and the
// group and session named after it) cannot be taken by another process while the starter may still signal
// them. Whether the command's start-up reached its exec, the start-up itself tells the starter: once the
// command runs it may stop the keeper at once, and its starter must know of the start all the same.
//
// What ends it: SIGKILL, and a fault of its own (the kernel lets no process ignore the signal of its own
// fault). Every other signal is ignored, the real-time ones and the two the C library keeps for itself
// included; SIGSTOP, which no process can ignore, only pauses it, and its starter waits for it only up to a
// deadline before it kills what the keeper holds and the keeper itself.
//
// What it cannot hold: a process that kills the keeper itself with SIGKILL, or one that asks another program
// to start something for it (the user's service manager).
//
// Usage: corvinex-keeper SOCKET ENVIRONMENT START [--session] [--terminal] [--reaper] [--arg0 NAME] --
//            PROGRAM [ARGUMENT...]
//   ENVIRONMENT a descriptor holding the command's environment, "NAME=value" entries each ended by a NUL;
//               the keeper's own is empty, so that nothing looking for the command's environment finds it
//   START       the starter's pipe: the command's start-up writes the step that failed on it, and it closes
//               empty at the command's exec
//   --session   the command leads a new session and process group
//   --terminal  and takes standard input, a terminal, as its controlling terminal
//   --reaper    the command is a child subreaper itself while it runs
//   --arg0 NAME the command's argv[0], when that is not PROGRAM
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd_passing.hpp"
#include "base/keeper_protocol.hpp"
#include "base/proc_children.hpp"

namespace {

namespace keeper = corvinex::proc::keeper;
namespace fd_passing = corvinex::fd_passing;

int control = -1;

// Whether the report went out. A starter that has gone is noticed at the next read of the socket, too.
bool send_report(const keeper::Report& report, int fd = -1) {
  return fd_passing::send(control, &report, sizeof report, fd) == static_cast<ssize_t>(sizeof report);
}

// Kills everything below the keeper and reaps it. Our children cannot be reaped by anyone else, so their ids
// are theirs until we reap them; whatever they leave behind comes to us before they can be reaped, and is
// killed in the next round.
[[noreturn]] void kill_all_and_exit() {
  for (;;) {
    pid_t found[4096];
    const size_t count = corvinex::proc::children_of(getpid(), found, sizeof found / sizeof found[0], false);
    for (size_t i = 0; i < count; ++i) kill(found[i], SIGKILL);
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, 0);
    if (reaped < 0 && errno == ECHILD) break;
  }
  _exit(0);
}

// Sets a signal's action through the kernel's own call: the C library refuses to touch the two signals it
// keeps for itself, whose default still ends a process.
bool set_action(int number, __sighandler_t action) {
#if defined(__x86_64__) || defined(__aarch64__)
  // The kernel's form of the argument on these architectures.
  struct {
    __sighandler_t handler;
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } kernel{action, 0, nullptr, 0};
  return syscall(SYS_rt_sigaction, number, &kernel, nullptr, sizeof kernel.mask) == 0;
#else
  return signal(number, action) != SIG_ERR;
#endif
}

// Every signal a process can ignore, but SIGCHLD, which must still tell the keeper of its children's ends,
// and SIGCONT, whose continuing happens whatever its action.
void set_signals(__sighandler_t action) {
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP && number != SIGCHLD && number != SIGCONT)
      set_action(number, action);
  }
}

// Points a standard stream at the null device, so that the keeper holds nothing of the command's terminal.
void let_go(int stream) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, stream) < 0) close(stream);
  if (null >= 0 && null != stream) close(null);
}

struct Program {
  pid_t pid = -1;
  bool ended = false;    // its status has been reported
  bool allowed = false;  // the starter may signal it no longer: it may be reaped
  bool reaped = false;
};

// Reports the command's end, reaps what may be reaped, and ends the keeper once nothing is left below it.
void settle(Program& program) {
  siginfo_t info{};
  if (!program.ended &&
      waitid(P_PID, static_cast<id_t>(program.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == program.pid) {
    send_report({keeper::Kind::Ended, program.pid, info.si_code, info.si_status});
    program.ended = true;
  }
  if (program.ended && program.allowed && !program.reaped) {
    waitpid(program.pid, nullptr, 0);
    program.reaped = true;
  }
  for (;;) {
    info = {};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // No child at all: once the command itself is gone, the keeper's work is done.
      if (errno == ECHILD && program.reaped) _exit(0);
      return;
    }
    // The command's own end waits for the starter; what ended behind it is reaped once it has been.
    if (info.si_pid == 0 || info.si_pid == program.pid) return;
    waitpid(info.si_pid, nullptr, 0);
  }
}

// A descriptor number of the arguments, 3 or above; -1 when it is none.
int descriptor(const char* text) {
  char* end = nullptr;
  const long fd = strtol(text, &end, 10);
  return *text == '\0' || *end != '\0' || fd < 3 || fd > 65535 ? -1 : static_cast<int>(fd);
}

// The environment entries read from `fd`, as the null-ended list execve takes; null when it cannot be read.
char** read_environment(int fd) {
  size_t size = 0, room = 65536;
  char* text = static_cast<char*>(malloc(room));
  for (;;) {
    if (!text) return nullptr;
    if (size == room) text = static_cast<char*>(realloc(text, room *= 2));
    if (!text) return nullptr;
    const ssize_t got = read(fd, text + size, room - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return nullptr;
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += text[i] == '\0';
  char** entries = static_cast<char**>(calloc(count + 1, sizeof(char*)));
  if (!entries) return nullptr;
  for (size_t i = 0, n = 0, start = 0; i < size && n < count; ++i) {
    if (text[i] != '\0') continue;
    entries[n++] = text + start;
    start = i + 1;
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    dprintf(
        2,
        "usage: corvinex-keeper SOCKET ENVIRONMENT START [--session] [--terminal] [--reaper] [--arg0 NAME] "
        "-- PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  control = descriptor(argv[1]);
  const int environment_fd = descriptor(argv[2]);
  const int start = descriptor(argv[3]);
  if (control < 0 || environment_fd < 0 || start < 0) {
    dprintf(2, "corvinex-keeper: bad descriptors\n");
    return 125;
  }
  fcntl(control, F_SETFD, FD_CLOEXEC);
  fcntl(start, F_SETFD, FD_CLOEXEC);
  char** environment = read_environment(environment_fd);
  close(environment_fd);
  if (!environment) {
    send_report(
        {keeper::Kind::Failed, 0, static_cast<std::int32_t>(keeper::Step::Keeper), errno ? errno : ENOMEM});
    return 125;
  }
  bool session = false, terminal = false, reaper = false;
  const char* arg0 = nullptr;
  int at = 4;
  for (; at < argc && strcmp(argv[at], "--") != 0; ++at) {
    if (strcmp(argv[at], "--arg0") == 0 && at + 1 < argc) {
      arg0 = argv[++at];
      continue;
    }
    session = session || strcmp(argv[at], "--session") == 0;
    terminal = terminal || strcmp(argv[at], "--terminal") == 0;
    reaper = reaper || strcmp(argv[at], "--reaper") == 0;
  }
  if (at + 1 >= argc) {
    dprintf(2, "corvinex-keeper: no program\n");
    return 125;
  }
  char** command = argv + at + 1;

  // Only SIGKILL ends the keeper: a signal meant for a terminal's processes (a hang-up, an interrupt), or any
  // other a process below sends it, must not hand what it keeps to the system's first process. The command
  // gets every signal back at its default.
  set_signals(SIG_IGN);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_report({keeper::Kind::Failed, 0, static_cast<std::int32_t>(keeper::Step::Keeper), errno});
    return 125;
  }
  sigset_t children_ended;
  sigemptyset(&children_ended);
  sigaddset(&children_ended, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children_ended, nullptr);
  const int child_events = signalfd(-1, &children_ended, SFD_CLOEXEC | SFD_NONBLOCK);
  // The command waits on this pipe for the keeper's word before it does anything.
  int go[2];
  if (child_events < 0 || pipe2(go, O_CLOEXEC) != 0) {
    send_report({keeper::Kind::Failed, 0, static_cast<std::int32_t>(keeper::Step::Keeper), errno});
    return 125;
  }

  Program program;
  program.pid = fork();
  if (program.pid < 0) {
    send_report({keeper::Kind::Failed, 0, static_cast<std::int32_t>(keeper::Step::Keeper), errno});
    return 125;
  }
  if (program.pid == 0) {
    close(go[1]);
    char word = 0;
    ssize_t got;
    while ((got = read(go[0], &word, 1)) < 0 && errno == EINTR) {
    }
    set_signals(SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    keeper::StartFailure failure;
    if (got != 1) {
      // The keeper has gone without a word: nobody would hold what the command starts.
      failure = {keeper::Step::Keeper, EPIPE};
    } else if (session && setsid() < 0) {
      failure = {keeper::Step::Session, errno};
    } else if (terminal && ioctl(0, TIOCSCTTY, 0) < 0) {
      failure = {keeper::Step::Terminal, errno};
    } else if (reaper && prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
      failure = {keeper::Step::Reaper, errno};
    } else {
      char* const program = command[0];
      if (arg0) command[0] = const_cast<char*>(arg0);
      execve(program, command, environment);
      failure = {keeper::Step::Exec, errno};
    }
    [[maybe_unused]] auto written = write(start, &failure, sizeof failure);
    _exit(127);
  }
  close(go[0]);
  close(start);
  let_go(0);
  let_go(1);
  let_go(2);
  // The start is reported while the command still waits: once it runs it may stop the keeper before the
  // keeper has had another turn, and its starter would wait for the report in vain.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program.pid, 0));
  if (pidfd < 0) {
    send_report({keeper::Kind::Failed, 0, static_cast<std::int32_t>(keeper::Step::Keeper), errno});
    kill_all_and_exit();
  }
  const bool reported = send_report({keeper::Kind::Started, program.pid, 0, 0}, pidfd);
  close(pidfd);
  // A starter that has gone will not take what the command would start.
  if (!reported) kill_all_and_exit();
  const char word = 'g';
  while (write(go[1], &word, 1) < 0 && errno == EINTR) {
  }
  close(go[1]);

  for (;;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {child_events, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill_all_and_exit();
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo ignored;
      while (read(child_events, &ignored, sizeof ignored) > 0) {
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char byte = 0;
      const ssize_t n = recv(control, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) kill_all_and_exit();
      if (n == 1 && byte == keeper::kReap) program.allowed = true;
    }
    settle(program);
  }
}
