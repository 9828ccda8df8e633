// Child processes: start a program with an exact environment, folder and standard streams, then wait for it
// and signal it through a pidfd, so a process that was reaped is never signalled (its id may be reused).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::proc {

// Where a standard stream of the child goes.
enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe whose other end the Child holds
  Inherit,  // the program's own stream
  Stdout,   // standard error only: the same destination as standard output
};

// How the child stands to the program's session and process group.
enum class Group {
  Inherit,     // the program's session and process group
  NewGroup,    // leader of a new process group (setpgid)
  NewSession,  // leader of a new session and process group (setsid), without a controlling terminal
};

struct Command {
  std::string program{};            // absolute path, executed as given: no PATH search
  std::vector<std::string> args{};  // arguments after argv[0]
  std::string arg0{};               // argv[0]; empty: `program`
  std::vector<std::string> env{};   // the complete environment, "NAME=value" entries; nothing is inherited
  std::filesystem::path folder{};   // working folder; empty keeps the program's own
  int folder_fd = -1;               // an open folder to fchdir to instead of `folder`; stays the caller's
  Stdio stdin_mode = Stdio::Null;   // Null, Pipe or Inherit
  Stdio stdout_mode = Stdio::Null;  // Null, Pipe or Inherit
  Stdio stderr_mode = Stdio::Null;  // Null, Pipe, Inherit or Stdout
  Group group = Group::Inherit;
  // The slave side of a pseudo-terminal (stays the caller's): when set it becomes the child's standard input,
  // output and error and its controlling terminal; the stdio modes are ignored and `group` must be
  // NewSession.
  int terminal_fd = -1;
  // The started program becomes a child subreaper (the setting survives the exec): a process below it whose
  // parent ends is handed to it rather than to the system's first process, so it stays in its family.
  bool reaper = false;
  // The program starts below a keeper (corvinex-keeper, a child subreaper that stays until the last process
  // below it has ended), so that nothing it starts can leave its family, whatever it does. The Child then
  // stands for the program itself (its id, pidfd, status and signals); dropping it kills everything below
  // the keeper. `group` must be NewSession: the keeper has a session of its own, the program another, and
  // the terminal of `terminal_fd` becomes the program's, never the keeper's.
  bool keeper = false;
  // Descriptors (3 or above, the caller's) that the program gets at the same numbers, such as a file of
  // arguments the program reads; every other descriptor is closed.
  std::vector<int> keep_fds{};
  // A control group's cgroup.procs, or its cgroup v1 tasks file, open for writing (stays the caller's; the
  // program does not get it). The child moves itself into that group before anything else, while it is still
  // a process of one thread (so the tasks file moves all of it), so that it (its keeper, when it has one) and
  // everything it starts count against the group's limits from the first task on.
  int cgroup_fd = -1;
};

// How a process ended. Exactly one of `code` (it called exit) and `signal` (a signal ended it) is set.
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};

  bool success() const { return code == 0; }
  // "SIGKILL", "SIGTERM", "SIGRTMIN+3" ...; empty when the process exited by itself.
  std::string signal_name() const;
  bool operator==(const ExitStatus&) const = default;
};

// The conventional name of a signal number ("SIGHUP"); "SIG" followed by the number when it has none.
std::string signal_name(int signal);

// A started process. The Child reaps it exactly once; `try_wait`, `wait`, `wait_for`, `kill` and `kill_group`
// may be called from several threads at once (share the Child through a shared_ptr). The pipe descriptors are
// plain members: whoever takes one owns it. Dropping a Child that was not reaped kills it with SIGKILL and
// reaps it, so no zombie is left; `detach` gives the process up instead.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // Readable (POLLIN) once the process has ended; for callers that poll it together with other descriptors.
  // Below a keeper, its status may come a moment later: `try_wait` may still answer nothing.
  int pidfd() const;
  // The keeper's process id when the program was started below one, else -1.
  pid_t keeper() const;
  Fd& stdin_pipe() { return stdin_; }    // set when stdin_mode was Pipe
  Fd& stdout_pipe() { return stdout_; }  // set when stdout_mode was Pipe
  Fd& stderr_pipe() { return stderr_; }  // set when stderr_mode was Pipe

  // The exit status once the process has ended (it is then reaped), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the process has ended and answers its status (the same one on every later call).
  Result<ExitStatus> wait();
  // Waits at most `limit`; nothing when the process still runs then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Sends `signal` to the process. Once it is reaped nothing is sent and the answer is success: the process
  // is gone, which is what a caller stopping it wants.
  Result<void> kill(int signal);
  // Sends `signal` to the process group whose id is the child's pid, only while the child is not reaped (so
  // the group id cannot belong to someone else yet). Fails unless the child was started as a group leader.
  Result<void> kill_group(int signal);

  bool reaped() const;
  // Gives the process up without waiting for it: it keeps running and is no longer signalled or reaped here.
  void detach();

 private:
  struct State;
  friend Result<Child> spawn(const Command& command);
  Child(std::unique_ptr<State> state, Fd in, Fd out, Fd err);

  std::unique_ptr<State> state_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
};

// Starts the command. Between fork and exec the child only makes async-signal-safe system calls: every signal
// back to its default action, an empty signal mask, the session or group, the folder, the standard streams,
// and every other descriptor closed. A start that fails (missing program, bad folder ...) answers
// "cannot start {program}: {reason}" and leaves no zombie behind.
Result<Child> spawn(const Command& command);

// What `run` collected.
struct Output {
  ExitStatus status;
  std::string out;         // standard output (with standard error when that went to Stdout)
  bool truncated = false;  // more than the limit was written; the rest was read and dropped
};

// Starts the command with standard output on a pipe (standard input on a pipe is closed at once), collects at
// most `output_limit` bytes of it and waits for the end of the output and the exit. When `timeout` passes
// first, the process (and its group when it leads one) is killed with SIGKILL, reaped, and the answer is
// "timed out".
Result<Output> run(Command command, std::chrono::milliseconds timeout, std::size_t output_limit = 1 << 20);

// The program's own environment as "NAME=value" entries, for a command that should inherit it.
std::vector<std::string> current_environment();

// The keeper installed next to the running program, else the one of the build tree.
std::filesystem::path keeper_program();

// How long the program waits on a keeper: for its start report, and for its end once it was told to end. A
// keeper that has not answered by then (stopped, say, by a process below it) is killed, with everything below
// it first.
inline constexpr std::chrono::milliseconds kKeeperStartDeadline{10000};
inline constexpr std::chrono::milliseconds kKeeperEndDeadline{2000};

}  // namespace corvinex::proc
