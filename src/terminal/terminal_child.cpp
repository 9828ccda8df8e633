/*
 * Polls, waits for and kills one child process through its pidfd. try_wait and wait both go
 * through reap, which stores the status once waitid has delivered it, since the kernel hands it
 * over only once. Destruction and move assignment end a child whose status is not stored yet.
 */
#include "terminal/terminal_child.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>

namespace corvinex::terminal {

std::string signal_name(int number) {
  // Real-time signals come first because sigabbrev_np has no names for them; SIGRTMIN itself reads
  // "SIGRTMIN+0".
  if (number >= SIGRTMIN && number <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
  if (const char* abbreviation = ::sigabbrev_np(number)) return std::string("SIG") + abbreviation;
  return "SIG" + std::to_string(number);
}

void ChildKiller::kill() const {
  // A gone or reaped child answers ESRCH; nothing else can be reached through its pidfd.
  if (pidfd_ && pidfd_->valid()) ::pidfd_send_signal(pidfd_->get(), SIGKILL, nullptr, 0);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended before its pidfd is overwritten, or nothing could reap
    // it.
    kill_and_reap();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() {
  kill_and_reap();
}

void Child::kill_and_reap() {
  // A moved-from Child has no pidfd and leaves the process to its new owner.
  if (!pidfd_ || status_) return;
  ChildKiller(pidfd_).kill();
  (void)reap(true);
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
  if (status_) return status_;
  if (!pidfd_) return fail(block ? "Cannot wait for child" : "Cannot poll child");
  for (;;) {
    // Zeroed so that si_pid stays 0 when WNOHANG finds no ended child, which waitid also reports
    // as success.
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->get()), &info, flags) != 0) {
      if (errno == EINTR) continue;
      return fail(block ? "Cannot wait for child" : "Cannot poll child");
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running (WNOHANG)
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
      status.code = static_cast<std::uint32_t>(info.si_status);
    else
      status.signal = signal_name(info.si_status);
    status_ = status;
    return status_;
  }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  return reap(false);
}

Result<ExitStatus> Child::wait() {
  if (auto reaped = reap(true); !reaped) return fail(std::move(reaped).error());
  if (!status_) return fail("Cannot wait for child");
  return *status_;
}

}  // namespace corvinex::terminal
