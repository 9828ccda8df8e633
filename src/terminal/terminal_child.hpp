// A terminal's child process held by a pidfd: poll, wait and a kill handle that can never reach a process
// that reused the child's id, because every call goes through the pidfd rather than the number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::terminal {

// How a child ended. Exactly one of the two is set: `code` when the process exited by itself (0..255),
// `signal` when a signal ended it, named as in <signal.h> ("SIGHUP", "SIGKILL", ...; real-time signals
// "SIGRTMIN+n"; a number the system has no name for "SIG" followed by the number).
struct ExitStatus {
  std::optional<std::uint32_t> code;
  std::optional<std::string> signal;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The name of signal `number` under the convention above.
std::string signal_name(int number);

// Sends SIGKILL to the child. Callable from any thread; a child that is gone (or reaped) is not signalled.
class ChildKiller {
 public:
  explicit ChildKiller(std::shared_ptr<const Fd> pidfd) : pidfd_(std::move(pidfd)) {}
  void kill() const;

 private:
  std::shared_ptr<const Fd> pidfd_;  // shared with the Child, which lives on another thread
};

// Owned by one thread at a time. A child dropped before it was reaped is killed and reaped, so that no
// process is left running unwatched and no zombie stays behind.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::make_shared<const Fd>(std::move(pidfd))) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Nothing while the child runs, its status once it ended (the same status on every later call);
  // "Cannot poll child" when the system refused.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends; "Cannot wait for child" when the system refused.
  Result<ExitStatus> wait();
  ChildKiller killer() const { return ChildKiller(pidfd_); }

 private:
  Result<std::optional<ExitStatus>> reap(bool block);
  void kill_and_reap();

  pid_t pid_;
  std::shared_ptr<const Fd> pidfd_;
  std::optional<ExitStatus> status_;
};

}  // namespace corvinex::terminal
