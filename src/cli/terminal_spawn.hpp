// Starting a terminal's process: the leader of a new session on a pseudo-terminal, in a pinned folder, with
// exactly the environment the caller built and no descriptor or signal setting of the application leaking in.
// It starts below a keeper (proc::Command::keeper), a subreaper process of its own rather than a cgroup,
// which needs no delegation from the system: nothing the CLI starts can outlive the terminal, because
// whatever leaves the CLI's family comes to the keeper, and the keeper kills it when the terminal's child
// handle is dropped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proc.hpp"
#include "base/result.hpp"
#include "cli/cli_start.hpp"
#include "cli/pty.hpp"

namespace corvinex::terminal {

// A program to start: its path (run as given, never searched in PATH), its arguments after the program name,
// and an environment that starts empty; nothing is inherited from the application.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string arg0{};  // argv[0]; empty: `program`

  // Sets `name`; an existing pair of that name keeps its place and takes the new value.
  void set_env(std::string_view name, std::string value);
  void remove_env(std::string_view name);
  // The value of `name`, or nullptr.
  const std::string* get_env(std::string_view name) const;
};

// The started process is a proc::Child: its id, `try_wait` (the waiter's poll), `wait`, and `kill`, callable
// from several threads when the Child is shared, which is what the terminal keeps as its kill handle. Its
// proc::ExitStatus holds either the exit code or the ending signal, named by `signal_name()` as in <signal.h>
// ("SIGHUP", "SIGKILL", "SIGRTMIN+3"; "SIG" and the number for one without a name): these are the "code" and
// "signal" of a terminal's exit frame.

// Starts `program` with `arguments` and exactly the pairs of `env` (a later pair replaces an earlier one of
// the same name; "PWD" is never passed on) in the folder `folder`, an open folder descriptor the caller
// keeps. "Cannot start terminal" when the program cannot be started.
Result<proc::Child> spawn_pinned(const PtyMaster& master, const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::pair<std::string, std::string>>& env, int folder);
// spawn_pinned for a CLI's start: its program and argv[0], its own arguments and then `arguments`, its
// variables over `env`.
Result<proc::Child> spawn_cli(const PtyMaster& master, const connect::Start& start,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& env, int folder);

// Starts `command` on the slave side of `master` in the folder `folder` (kept by the caller): a new session
// with the terminal as controlling terminal on descriptors 0 to 2, every signal at its default and none
// blocked, no other descriptor open, "SHELL" from the password database when the command has none.
// Fails with "Cannot open PTY" when the slave side cannot be opened, or with `message` when the program or
// its start-up failed.
Result<proc::Child> spawn_pinned_command(const PtyMaster& master, const Command& command, int folder,
                                         const std::string& message);

// The user's login shell from the password database when it is valid UTF-8 and executable, else "/bin/sh".
std::string passwd_shell();

}  // namespace corvinex::terminal
