#include "terminal/terminal_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/unicode.hpp"

namespace corvinex::terminal {
namespace {

constexpr char kCannotOpenPty[] = "Cannot open PTY";

// Everything the forked child touches, prepared before the fork: between fork and exec the child of a
// threaded process may only make system calls, so it allocates nothing and takes no lock.
struct ChildSetup {
  int slave;
  int folder;
  int error_pipe;
  int descriptor_limit;
  const char* program;
  char* const* argv;
  char* const* envp;
};

[[noreturn]] void fail_in_child(int error_pipe) {
  int error = errno;
  while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Leaves the descriptors at and above 3 to the exec: those marked close-on-exec (the error pipe among them)
// close there, every other one is closed now.
void close_inherited_descriptors(int limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: walk every number the process may hold.
  for (int fd = 3; fd < limit; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::close(fd);
  }
}

[[noreturn]] void run_child(const ChildSetup& setup) {
  // An ignored signal survives exec (the application ignores SIGPIPE), so every disposition goes back to
  // the default. The few numbers the C library reserves for itself refuse and are skipped.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &default_action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_in_child(setup.error_pipe);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(setup.slave, fd) < 0) fail_in_child(setup.error_pipe);
  }
  if (::setsid() < 0) fail_in_child(setup.error_pipe);
  if (::ioctl(0, TIOCSCTTY, 0) != 0) fail_in_child(setup.error_pipe);
  if (::fchdir(setup.folder) != 0) fail_in_child(setup.error_pipe);
  close_inherited_descriptors(setup.descriptor_limit);
  ::execve(setup.program, setup.argv, setup.envp);
  fail_in_child(setup.error_pipe);
}

// The highest descriptor number plus one that the child may hold: the hard open-files limit.
Result<int> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail("Cannot read the file descriptor limit");
  if (limit.rlim_max != RLIM_INFINITY)
    return static_cast<int>(std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(INT_MAX)));
  // The system's per-process maximum.
  Fd file(::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  ssize_t n = file ? ::read(file.get(), text, sizeof text - 1) : -1;
  char* end = nullptr;
  long value = n > 0 ? std::strtol(text, &end, 10) : 0;
  if (n <= 0 || end == text || value <= 0 || value > INT_MAX)
    return fail("Cannot determine a finite file descriptor limit");
  return static_cast<int>(value);
}

// Descriptors 0 to 2 are about to become the terminal in the child; a descriptor of ours that happens to
// carry one of those numbers (the application's own standard streams were closed) moves above them.
Result<Fd> above_standard_streams(Fd fd, const std::string& message) {
  if (fd.get() > 2) return fd;
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return fail(message);
  return moved;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

void Command::set_env(std::string_view name, std::string value) {
  auto found = std::find_if(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
  if (found != env.end())
    found->second = std::move(value);
  else
    env.emplace_back(std::string(name), std::move(value));
}

void Command::remove_env(std::string_view name) {
  std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
}

const std::string* Command::get_env(std::string_view name) const {
  auto found = std::find_if(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
  return found == env.end() ? nullptr : &found->second;
}

Result<Child> spawn_pinned(const PtyMaster& master, const std::string& program,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& env, int folder) {
  Command command{program, arguments, {}};
  for (const auto& [name, value] : env) command.set_env(name, value);
  command.remove_env("PWD");
  return spawn_pinned_command(master, command, folder, "Cannot start terminal");
}

Result<Child> spawn_pinned_command(const PtyMaster& master, const Command& command, int folder,
                                   const std::string& message) {
  auto path = master.slave_path();
  if (!path) return fail(kCannotOpenPty);
  Fd slave(::open(path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail(kCannotOpenPty);
  slave = TRY(above_standard_streams(std::move(slave), kCannotOpenPty));

  std::vector<std::string> argv_texts{command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : command.env) env_texts.push_back(name + "=" + value);
  if (const std::string* shell = command.get_env("SHELL"); !shell || shell->empty()) {
    std::erase_if(env_texts, [](const std::string& text) { return text.starts_with("SHELL="); });
    env_texts.push_back("SHELL=" + passwd_shell());
  }
  int limit = TRY(descriptor_limit());
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  Fd folder_copy;
  if (folder >= 0 && folder <= 2) {
    folder_copy.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
    if (!folder_copy) return fail(message);
    folder = folder_copy.get();
  }
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(message);
  Fd error_read(pipe_ends[0]);
  Fd error_write(pipe_ends[1]);
  error_read = TRY(above_standard_streams(std::move(error_read), message));
  error_write = TRY(above_standard_streams(std::move(error_write), message));

  const ChildSetup setup{slave.get(), folder,     error_write.get(), limit, command.program.c_str(),
                         argv.data(), envp.data()};
  // No handler of the application may run in the child before its dispositions are reset.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) run_child(setup);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(message);
  error_write.reset();

  // Nobody else reaps our children, so the id still names this child until we wait for it.
  Fd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(message);
  }
  Child child(pid, std::move(pidfd));

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // A start-up step or the exec failed: the child is ending by itself; reap it here.
    (void)child.wait();
    return fail(message);
  }
  // A failed read leaves the start unknown: the dropped child is killed and reaped.
  if (n < 0) return fail(message);
  return child;
}

std::string passwd_shell() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (error == 0 && found && found->pw_shell) {
    std::string shell(found->pw_shell);
    if (!shell.empty() && unicode::valid_utf8(shell) && ::access(shell.c_str(), X_OK) == 0) return shell;
  }
  return "/bin/sh";
}

}  // namespace corvinex::terminal
