#include "base/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "base/fd_passing.hpp"
#include "base/keeper_protocol.hpp"
#include "base/paths.hpp"
#include "base/proc_children.hpp"

extern char** environ;

namespace corvinex::proc {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) {
  return std::strerror(error);
}

// The step of the child's start-up that failed, reported to the parent with its errno.
enum class Step : int { Group, Session, Folder, Streams, Terminal, Exec };

struct ChildFailure {
  Step step;
  int error;
};

// Everything the child needs, prepared before the fork so the child allocates nothing.
struct Plan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Group group = Group::Inherit;
  const char* folder = nullptr;  // null: keep the working folder
  int folder_fd = -1;
  int terminal_fd = -1;
  int cgroup_fd = -1;
  bool take_terminal = true;  // below a keeper the terminal becomes the program's, not the keeper's
  bool reaper = false;
  int streams[3] = {-1, -1, -1};  // descriptor to put at 0, 1, 2; -1 leaves the inherited one
  bool merge_stderr = false;
  int report_fd = -1;
  int fallback_limit = 0;  // highest descriptor + 1 for the close loop when close_range is missing
  const int* keep = nullptr;
  std::size_t keep_count = 0;
};

[[noreturn]] void report_and_exit(int report_fd, Step step) {
  ChildFailure failure{step, errno};
  // Nothing more can be done when the report itself cannot be written; the exit status still says 127.
  [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe system calls only, no allocation, no locks.
[[noreturn]] void child_main(const Plan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // SIGKILL and SIGSTOP cannot be changed and the C library refuses its own two; nothing to report.
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // "0" names the writer: this process joins the group, and everything it starts is born there.
  if (plan.cgroup_fd >= 0 && ::write(plan.cgroup_fd, "0", 1) != 1)
    report_and_exit(plan.report_fd, Step::Group);
  if (plan.group == Group::NewSession && ::setsid() < 0) report_and_exit(plan.report_fd, Step::Session);
  if (plan.group == Group::NewGroup && ::setpgid(0, 0) < 0) report_and_exit(plan.report_fd, Step::Session);
  // Kept across the exec: orphans below the program come back to it instead of leaving its family.
  if (plan.reaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) report_and_exit(plan.report_fd, Step::Session);

  if (plan.folder_fd >= 0) {
    if (::fchdir(plan.folder_fd) < 0) report_and_exit(plan.report_fd, Step::Folder);
  } else if (plan.folder && ::chdir(plan.folder) < 0) {
    report_and_exit(plan.report_fd, Step::Folder);
  }

  if (plan.terminal_fd >= 0) {
    for (int target = 0; target < 3; ++target) {
      if (::dup2(plan.terminal_fd, target) < 0) report_and_exit(plan.report_fd, Step::Streams);
    }
    if (plan.take_terminal && ::ioctl(0, TIOCSCTTY, 0) < 0) report_and_exit(plan.report_fd, Step::Terminal);
  } else {
    for (int target = 0; target < 3; ++target) {
      if (plan.streams[target] >= 0) {
        // Every source is at 3 or above, so no earlier dup2 has overwritten it.
        if (::dup2(plan.streams[target], target) < 0) report_and_exit(plan.report_fd, Step::Streams);
      } else if (!(target == 2 && plan.merge_stderr)) {
        // An inherited stream must survive the exec even if the program marked it close-on-exec.
        int flags = ::fcntl(target, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC)) ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC);
      }
    }
    if (plan.merge_stderr && ::dup2(1, 2) < 0) report_and_exit(plan.report_fd, Step::Streams);
  }

  // Every other descriptor goes, including those another thread opened without close-on-exec. Marking them
  // close-on-exec instead of closing keeps the report pipe usable until the exec succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < plan.fallback_limit; ++fd) {
      bool kept = fd == plan.report_fd;
      for (std::size_t i = 0; i < plan.keep_count; ++i) kept = kept || fd == plan.keep[i];
      if (!kept) ::close(fd);
    }
  }
  for (std::size_t i = 0; i < plan.keep_count; ++i) {
    if (::fcntl(plan.keep[i], F_SETFD, 0) < 0) report_and_exit(plan.report_fd, Step::Streams);
  }

  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.report_fd, Step::Exec);
}

// Moves a descriptor to 3 or above so the child's dup2 onto 0..2 can never clobber another source.
Result<void> lift(Fd& fd) {
  if (!fd || fd.get() > 2) return ok();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail("cannot duplicate a descriptor: " + errno_text(errno));
  fd.reset(moved);
  return ok();
}

// A close-on-exec copy of a caller's descriptor at 3 or above; the caller keeps its own.
Result<Fd> borrow(int fd) {
  if (fd < 0) return Fd();
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail("cannot duplicate a descriptor: " + errno_text(errno));
  return Fd(copy);
}

// An unnamed file holding `entries`, each ended by a NUL, read from its start.
Result<Fd> environment_file(const std::vector<std::string>& entries) {
  Fd file(::memfd_create("corvinex-environment", MFD_CLOEXEC));
  if (!file) return fail("cannot create a file: " + errno_text(errno));
  TRY(lift(file));
  std::string text;
  for (const auto& entry : entries) {
    text += entry;
    text += '\0';
  }
  for (std::size_t done = 0; done < text.size();) {
    ssize_t put = ::write(file.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return fail("cannot write a file: " + errno_text(errno));
    done += static_cast<std::size_t>(put);
  }
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail("cannot write a file: " + errno_text(errno));
  return file;
}

Result<std::pair<Fd, Fd>> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
  return std::pair<Fd, Fd>(Fd(ends[0]), Fd(ends[1]));
}

bool holds_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

std::string step_text(Step step) {
  switch (step) {
    case Step::Group:
      return "cannot join its control group: ";
    case Step::Session:
      return "cannot start a new session or group: ";
    case Step::Folder:
      return "cannot enter the working folder: ";
    case Step::Streams:
      return "cannot set up the standard streams: ";
    case Step::Terminal:
      return "cannot take the controlling terminal: ";
    case Step::Exec:
      break;
  }
  return "";
}

// Why a start below a keeper failed, from the step its report names.
std::string keeper_failure_text(keeper::Step step, int error) {
  switch (step) {
    case keeper::Step::Session:
    case keeper::Step::Reaper:
      return step_text(Step::Session) + errno_text(error);
    case keeper::Step::Terminal:
      return step_text(Step::Terminal) + errno_text(error);
    case keeper::Step::Keeper:
      return "its keeper could not start it: " + errno_text(error);
    case keeper::Step::Exec:
      break;
  }
  return errno_text(error);
}

int fallback_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 65536;
  rlim_t highest = limit.rlim_max == RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
  if (highest == RLIM_INFINITY || highest > (1u << 20)) highest = 1u << 20;
  return static_cast<int>(highest);
}

ExitStatus status_of(int code, int value) {
  ExitStatus status;
  if (code == CLD_EXITED) {
    status.code = value;
  } else {
    status.signal = value;
  }
  return status;
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;
  return status_of(info.si_code, info.si_status);
}

// One report of a keeper and the descriptor it carries, if any; nothing at the end of the stream or on an
// error, with errno set (EAGAIN when `flags` asked not to wait and nothing has come).
std::optional<keeper::Report> receive_report(int socket, int flags, Fd* carried = nullptr) {
  keeper::Report report{};
  int fd = -1;
  const ssize_t got = fd_passing::receive(socket, &report, sizeof report, flags, &fd);
  Fd received(fd);
  if (carried) *carried = std::move(received);
  if (got == 0) errno = EPIPE;
  if (got != static_cast<ssize_t>(sizeof report)) {
    if (got > 0) errno = EPROTO;
    return std::nullopt;
  }
  return report;
}

// Whether `fd` is readable, or becomes so within `limit`: for a pidfd, whether its process has ended by then.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    pollfd readiness{fd, POLLIN, 0};
    const int ready =
        ::poll(&readiness, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 0x7fffffff)));
    if (ready != 0) {
      if (ready > 0 || errno != EINTR) return ready > 0;
      continue;
    }
    if (left.count() == 0) return false;
  }
}

// Ends the keeper of `pidfd` (process `keeper`, a child of ours) and reaps it. One that has not ended within
// `limit` is killed, and before it everything below it: a killed keeper's children would go to the system's
// first process. Each child is signalled through a pidfd that still named a child of the keeper after it was
// opened, so an id the keeper reaped meanwhile and the system gave to another process is never hit.
void end_keeper(pid_t keeper, int pidfd, std::chrono::milliseconds limit) {
  if (!readable_within(pidfd, limit)) {
    // A killed child's own children come to the keeper: rounds until none is left living.
    const auto deadline = Clock::now() + kKeeperEndDeadline;
    for (;;) {
      pid_t found[1024];
      const std::size_t count = children_of(keeper, found, std::size(found), true);
      if (count == 0 || Clock::now() > deadline) break;
      for (std::size_t i = 0; i < count; ++i) {
        Fd child(::pidfd_open(found[i], 0));
        Standing now;
        if (child && standing(found[i], &now) && now.parent == keeper)
          ::pidfd_send_signal(child.get(), SIGKILL, nullptr, 0);
      }
      ::usleep(1000);
    }
    ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    // SIGKILL ends even a stopped process; one the kernel holds on to all the same is left, never waited on.
    if (!readable_within(pidfd, kKeeperEndDeadline)) return;
  }
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
}

}  // namespace

std::string signal_name(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return signal == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  }
  if (const char* name = ::sigabbrev_np(signal)) return std::string("SIG") + name;
  return "SIG" + std::to_string(signal);
}

std::string ExitStatus::signal_name() const {
  return signal ? proc::signal_name(*signal) : std::string();
}

struct Child::State {
  pid_t pid = -1;
  Fd pidfd;
  bool group_leader = false;
  // Below a keeper: the keeper, a child of ours, and the socket to it. The program is the keeper's child and
  // is reaped by it once we allow it.
  pid_t keeper_pid = -1;
  Fd keeper_pidfd;
  Fd keeper_socket;
  std::mutex mutex;
  bool reaped = false;               // guarded by mutex
  bool detached = false;             // guarded by mutex
  std::optional<ExitStatus> status;  // guarded by mutex; set when reaped here
  // Below a keeper: when the program was first seen ended without the keeper's report. Guarded by mutex.
  std::optional<Clock::time_point> unreported_since;

  // What becomes readable once there is news of the end: the keeper's report, or the process's end.
  int ready_fd() const { return keeper_socket ? keeper_socket.get() : pidfd.get(); }

  // Takes the keeper's report of the end, if it has come, and lets the keeper reap the program.
  Result<std::optional<ExitStatus>> reap_below_keeper_locked() {
    auto report = receive_report(keeper_socket.get(), MSG_DONTWAIT);
    if (!report) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return unreported_end();
      // The keeper has gone and with it what we knew of the program: it must never be signalled again.
      reaped = true;
      return fail("cannot wait for the process: its keeper has ended");
    }
    if (report->kind != keeper::Kind::Ended || report->pid != pid) return std::optional<ExitStatus>();
    reaped = true;
    status = status_of(report->first, report->second);
    // Never waits: a keeper that does not take it is killed when the Child is dropped.
    const char reap = keeper::kReap;
    while (::send(keeper_socket.get(), &reap, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    return status;
  }

  // No report yet. Only the keeper can reap the program and tell its status: once the program has ended, the
  // keeper has its deadline to report it, and is killed when it has not (it was stopped, say).
  Result<std::optional<ExitStatus>> unreported_end() {
    pollfd ended{pidfd.get(), POLLIN, 0};
    if (::poll(&ended, 1, 0) <= 0) return std::optional<ExitStatus>();
    const auto now = Clock::now();
    if (!unreported_since) unreported_since = now;
    if (now - *unreported_since < kKeeperEndDeadline) return std::optional<ExitStatus>();
    end_keeper(keeper_pid, keeper_pidfd.get(), std::chrono::milliseconds(0));
    reaped = true;
    return fail("cannot wait for the process: its keeper does not answer");
  }

  Result<void> take_keeper_report(Fd socket, Fd start, const std::string& cannot) {
    // The keeper now runs; its first report, within its deadline, says whether it started the program.
    const auto deadline = Clock::now() + kKeeperStartDeadline;
    Fd program_pidfd;
    const bool ready = readable_within(socket.get(), kKeeperStartDeadline);
    auto report = receive_report(socket.get(), MSG_DONTWAIT, &program_pidfd);
    if (!report || report->kind != keeper::Kind::Started || !program_pidfd) {
      const int error = ready ? errno : ETIMEDOUT;
      // A keeper that failed ends by itself; one that answered nonsense or nothing is killed: nothing is
      // left.
      end_keeper(
          pid, pidfd.get(),
          report && report->kind == keeper::Kind::Failed ? kKeeperEndDeadline : std::chrono::milliseconds(0));
      if (!report) return fail(cannot + "its keeper ended: " + errno_text(error));
      if (report->kind != keeper::Kind::Failed) return fail(cannot + "its keeper answered nothing usable");
      return fail(cannot + keeper_failure_text(static_cast<keeper::Step>(report->first), report->second));
    }
    // The program runs only after that report, so that it cannot hold it back by stopping its keeper; whether
    // its start-up reached the exec it tells us itself, the keeper being free to stop by then.
    keeper::StartFailure failure{};
    ssize_t got = -1;
    if (readable_within(start.get(),
                        std::max(std::chrono::milliseconds(0),
                                 std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())))) {
      while ((got = ::read(start.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
      }
    }
    if (got != 0) {
      // The keeper kills what it holds once its socket closes; one that never let the program go is killed.
      socket.reset();
      end_keeper(pid, pidfd.get(), got < 0 ? std::chrono::milliseconds(0) : kKeeperEndDeadline);
      if (got < 0) return fail(cannot + "its keeper does not answer");
      if (got != static_cast<ssize_t>(sizeof failure))
        return fail(cannot + "the start-up report was cut short");
      return fail(cannot + keeper_failure_text(failure.step, failure.error));
    }
    keeper_pid = pid;
    keeper_pidfd = std::move(pidfd);
    keeper_socket = std::move(socket);
    pid = report->pid;
    pidfd = std::move(program_pidfd);
    return ok();
  }

  // Reaps the child if it has ended. Called with the mutex held, so no signal can race the reaping.
  Result<std::optional<ExitStatus>> reap_locked() {
    if (reaped) {
      if (status) return status;
      return fail("the process was reaped elsewhere");
    }
    if (keeper_socket) return reap_below_keeper_locked();
    siginfo_t info{};
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                   WEXITED | WNOHANG) == 0)
        break;
      if (errno == EINTR) continue;
      int error = errno;
      // ECHILD: someone reaped it behind our back; from now on it must never be signalled.
      if (error == ECHILD) reaped = true;
      return fail("cannot wait for the process: " + errno_text(error));
    }
    auto ended = status_of(info);
    if (ended) {
      reaped = true;
      status = ended;
    }
    return ended;
  }
};

Child::Child(std::unique_ptr<State> state, Fd in, Fd out, Fd err)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));  // ends the process this Child held, as its destructor would
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->detached) return;
    if (state_->keeper_socket) {
      // The keeper kills everything below it once its socket closes, then ends; it is reaped here.
      if (!state_->reaped) ::pidfd_send_signal(state_->pidfd.get(), SIGKILL, nullptr, 0);
      state_->keeper_socket.reset();
      end_keeper(state_->keeper_pid, state_->keeper_pidfd.get(), kKeeperEndDeadline);
      return;
    }
    if (state_->reaped) return;
  }
  // Failures are ignored: there is nobody left to tell, and a process that is gone needs nothing.
  (void)kill(SIGKILL);
  (void)wait();
}

pid_t Child::pid() const {
  return state_ ? state_->pid : -1;
}

int Child::pidfd() const {
  return state_ ? state_->pidfd.get() : -1;
}

pid_t Child::keeper() const {
  return state_ ? state_->keeper_pid : -1;
}

bool Child::reaped() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->reaped;
}

void Child::detach() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
  // A keeper whose socket closes kills what it keeps: it is given the socket for the rest of our life.
  (void)state_->keeper_socket.release();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return fail("no process");
  std::lock_guard lock(state_->mutex);
  return state_->reap_locked();
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return fail("no process");
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto ended = TRY(try_wait())) return ended;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>();
    // The pidfd becomes readable when the process ends; the lock is not held meanwhile, so other threads
    // can still signal the process. Below a keeper that does not report the end, the keeper's deadline must
    // be noticed: it is looked at again now and then.
    pollfd readiness{state_->ready_fd(), POLLIN, 0};
    if (state_->keeper_pid > 0) left = std::min(left, std::chrono::milliseconds(100));
    int timeout = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
    if (::poll(&readiness, 1, timeout) < 0 && errno != EINTR)
      return fail("cannot wait for the process: " + errno_text(errno));
  }
}

Result<ExitStatus> Child::wait() {
  for (;;) {
    if (auto ended = TRY(wait_for(std::chrono::hours(24)))) return *ended;
  }
}

Result<void> Child::kill(int signal) {
  if (!state_) return fail("no process");
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return ok();
  // Through the pidfd: even a stale call can only reach this very process, never a reuse of its id.
  if (::pidfd_send_signal(state_->pidfd.get(), signal, nullptr, 0) != 0)
    return fail("cannot signal the process: " + errno_text(errno));
  return ok();
}

Result<void> Child::kill_group(int signal) {
  if (!state_) return fail("no process");
  if (!state_->group_leader) return fail("the process does not lead a process group");
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return ok();
  // While the leader is not reaped its id cannot be taken by a new process or group.
  if (::killpg(state_->pid, signal) != 0)
    return fail("cannot signal the process group: " + errno_text(errno));
  return ok();
}

Result<Child> spawn(const Command& command) {
  const std::string cannot = "cannot start " + command.program + ": ";
  if (command.program.empty() || command.program.front() != '/')
    return fail(cannot + "the path is not absolute");
  if (holds_nul(command.program) || holds_nul(command.arg0) || holds_nul(command.folder.native()))
    return fail(cannot + "a NUL byte");
  for (const auto& text : command.args)
    if (holds_nul(text)) return fail(cannot + "an argument holds a NUL byte");
  for (const auto& text : command.env)
    if (holds_nul(text) || text.find('=') == std::string::npos)
      return fail(cannot + "an environment entry is not NAME=value");
  if (command.stdin_mode == Stdio::Stdout || command.stdout_mode == Stdio::Stdout)
    return fail(cannot + "only standard error can follow standard output");
  if (command.terminal_fd >= 0 && command.group != Group::NewSession)
    return fail(cannot + "a controlling terminal needs a new session");
  for (int fd : command.keep_fds)
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) return fail(cannot + "a kept descriptor is not open above 2");
  if (command.keeper && command.group != Group::NewSession)
    return fail(cannot + "a keeper needs a new session");

  // Below a keeper, the keeper is started with the program's start-up and the program after its own
  // arguments; the socket between the two is the keeper's kept descriptor.
  Fd keeper_ours, keeper_theirs, keeper_environment, keeper_start_read, keeper_start_write;
  std::vector<std::string> keeper_args;
  std::vector<int> keep = command.keep_fds;
  const std::string keeper_path = command.keeper ? keeper_program().native() : std::string();
  if (command.keeper) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      return fail(cannot + "cannot create a socket: " + errno_text(errno));
    keeper_ours.reset(ends[0]);
    keeper_theirs.reset(ends[1]);
    TRY(lift(keeper_theirs));
    keep.push_back(keeper_theirs.get());
    // The program's environment reaches the keeper in a file of its own; the keeper's environment stays
    // empty.
    keeper_environment = TRY(environment_file(command.env));
    keep.push_back(keeper_environment.get());
    // The program's start-up reports its failure on this pipe, which closes empty at its exec.
    std::tie(keeper_start_read, keeper_start_write) = TRY(make_pipe());
    TRY(lift(keeper_start_write));
    keep.push_back(keeper_start_write.get());
    keeper_args = {std::to_string(keeper_theirs.get()), std::to_string(keeper_environment.get()),
                   std::to_string(keeper_start_write.get()), "--session"};
    if (command.terminal_fd >= 0) keeper_args.emplace_back("--terminal");
    if (command.reaper) keeper_args.emplace_back("--reaper");
    if (!command.arg0.empty() && command.arg0 != command.program)
      keeper_args.insert(keeper_args.end(), {"--arg0", command.arg0});
    keeper_args.emplace_back("--");
  }

  std::vector<char*> argv;
  argv.reserve(command.args.size() + keeper_args.size() + 3);
  if (command.keeper) {
    argv.push_back(const_cast<char*>(keeper_path.c_str()));
    for (const auto& arg : keeper_args) argv.push_back(const_cast<char*>(arg.c_str()));
  }
  // Below a keeper the program's path comes first, and the keeper passes its argv[0] on.
  const std::string& first = command.keeper || command.arg0.empty() ? command.program : command.arg0;
  argv.push_back(const_cast<char*>(first.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.env.size() + 1);
  if (!command.keeper)
    for (const auto& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The child's ends (closed here once the child has its copies) and the ends the Child keeps.
  Fd child_side[3];
  Fd parent_side[3];
  Fd null_device;
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  if (command.terminal_fd < 0) {
    for (int target = 0; target < 3; ++target) {
      if (modes[target] == Stdio::Null) {
        if (!null_device) {
          null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!null_device) return fail(cannot + "cannot open /dev/null: " + errno_text(errno));
          TRY(lift(null_device));
        }
        child_side[target] = TRY(borrow(null_device.get()));
      } else if (modes[target] == Stdio::Pipe) {
        auto [read_end, write_end] = TRY(make_pipe());
        child_side[target] = target == 0 ? std::move(read_end) : std::move(write_end);
        parent_side[target] = target == 0 ? std::move(write_end) : std::move(read_end);
        TRY(lift(child_side[target]));
      }
    }
  }
  Fd terminal = TRY(borrow(command.terminal_fd));
  Fd folder = TRY(borrow(command.folder_fd));
  Fd cgroup = TRY(borrow(command.cgroup_fd));
  auto [report_read, report_write] = TRY(make_pipe());
  TRY(lift(report_write));

  Plan plan;
  plan.program = command.keeper ? keeper_path.c_str() : command.program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.group = command.group;
  plan.folder = command.folder.empty() ? nullptr : command.folder.c_str();
  plan.folder_fd = folder.get();
  plan.terminal_fd = terminal.get();
  plan.cgroup_fd = cgroup.get();
  plan.take_terminal = !command.keeper;
  plan.reaper = command.reaper && !command.keeper;
  for (int target = 0; target < 3; ++target) plan.streams[target] = child_side[target].get();
  plan.merge_stderr = command.terminal_fd < 0 && command.stderr_mode == Stdio::Stdout;
  plan.report_fd = report_write.get();
  plan.fallback_limit = fallback_descriptor_limit();
  plan.keep = keep.data();
  plan.keep_count = keep.size();

  // Signals stay blocked across the fork so no handler of the program runs in the child before it has put
  // every signal back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) child_main(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(cannot + errno_text(fork_error));

  report_write.reset();
  for (auto& fd : child_side) fd.reset();
  terminal.reset();
  folder.reset();
  cgroup.reset();
  keeper_theirs.reset();
  keeper_environment.reset();
  keeper_start_write.reset();

  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  state->group_leader = command.group != Group::Inherit;
  state->pidfd.reset(::pidfd_open(pid, 0));
  int pidfd_error = errno;

  // The report pipe closes at the exec (success) or carries the failure of a start-up step.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);

  if (got != 0 || !state->pidfd) {
    // The child ends on its own after a failed step; kill it anyway when the start failed on our side.
    if (got == 0) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure))
      return fail(cannot + step_text(failure.step) + errno_text(failure.error));
    if (!state->pidfd) return fail(cannot + "cannot open a pidfd: " + errno_text(pidfd_error));
    return fail(cannot + "the start-up report was cut short");
  }
  if (command.keeper)
    TRY(state->take_keeper_report(std::move(keeper_ours), std::move(keeper_start_read), cannot));
  return Child(std::move(state), std::move(parent_side[0]), std::move(parent_side[1]),
               std::move(parent_side[2]));
}

std::filesystem::path keeper_program() {
#ifdef CORVINEX_KEEPER_BUILD_PATH
  return paths::helper_program("corvinex-keeper", CORVINEX_KEEPER_BUILD_PATH);
#else
  return paths::helper_program("corvinex-keeper", "/usr/libexec/corvinex/corvinex-keeper");
#endif
}

Result<Output> run(Command command, std::chrono::milliseconds timeout, std::size_t output_limit) {
  command.stdout_mode = Stdio::Pipe;
  Child child = TRY(spawn(command));
  child.stdin_pipe().reset();
  Fd out = std::move(child.stdout_pipe());
  auto deadline = Clock::now() + timeout;

  Output result;
  std::optional<ExitStatus> status;
  char buffer[65536];
  while (out || !status) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (command.group != Group::Inherit) (void)child.kill_group(SIGKILL);
      (void)child.kill(SIGKILL);
      (void)child.wait();
      return fail("timed out");
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (out) watched[count++] = {out.get(), POLLIN, 0};
    if (!status) watched[count++] = {child.pidfd(), POLLIN, 0};
    int wait_ms = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
    if (::poll(watched, count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return fail("cannot wait for the process: " + errno_text(errno));
    }
    if (out && watched[0].revents != 0) {
      ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n > 0) {
        auto size = static_cast<std::size_t>(n);
        std::size_t room = output_limit - std::min(output_limit, result.out.size());
        result.out.append(buffer, std::min(size, room));
        if (size > room) result.truncated = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out.reset();  // end of the output; a read error ends it too
      }
    }
    if (!status) status = TRY(child.try_wait());
  }
  result.status = *status;
  return result;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace corvinex::proc
