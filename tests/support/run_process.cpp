/*
 * Starts programs with posix_spawn and either runs them to their end or keeps them until they are
 * stopped. For a full run, one thread feeds the input while the caller reads both output streams,
 * and the exit status is collected only after both have ended. A program left running is killed
 * and reaped by its owner. Processes are also looked up through /proc.
 */
#include "support/run_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"

namespace corvinex::testing {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the pipes' other ends out of the child; if it held the writing end of
    // its own input, it would never see that input end. The copies dup2 makes on 0, 1 and 2 stay
    // open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
};

// The pointers lead into the given strings, which must outlive the result and stay unchanged.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          const std::vector<std::string>& env) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIGPIPE setting made above.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto args = pointers(argv);
  auto environment = pointers(env);
  pid_t pid = -1;
  int spawned =
      ::posix_spawn(&pid, argv.at(0).c_str(), &actions, &attributes, args.data(), environment.data());
  // The parent also gives up the child's ends: while it held a writing end, reading the output
  // would never reach its end.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in.read);
  ::close(out.write);
  ::close(err.write);
  if (spawned != 0) {
    ::close(in.write);
    ::close(out.read);
    ::close(err.read);
    throw std::runtime_error("cannot start " + argv.at(0));
  }

  // Input goes from its own thread because a child may fill its output pipe before it reads
  // everything; a single thread would then block in write while the child waits for a reader.
  // Closing the pipe tells the child that the input is over.
  std::thread feeder([fd = in.write, input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });

  ProcessResult result;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // There is no time limit: this lasts until each process holding the output pipes, children of
    // the child included, has closed them.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the stream that is still open can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // The thread reads the caller's input through a view, so it must end before this returns.
  feeder.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::pair<pid_t, std::string>> process_files(const char* name) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->path().filename().c_str()));
    // Names that are not numbers, such as "self", give 0 and are passed over.
    if (pid <= 0) continue;
    if (auto text = files::read_file(entry->path() / name)) found.emplace_back(pid, std::move(*text));
  }
  return found;
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
  auto args = pointers(argv);
  char* no_environment[] = {nullptr};
  if (::posix_spawn(&pid_, argv.at(0).c_str(), nullptr, nullptr, args.data(), no_environment) != 0)
    throw std::runtime_error("cannot start " + argv.at(0));
}

RunningProgram::~RunningProgram() {
  stop();
}

bool RunningProgram::runs(const std::filesystem::path& program) const {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
  if (error) return false;
  // The link in /proc names the resolved file, so a program given through a symbolic link has to
  // be resolved before comparing.
  auto file = std::filesystem::canonical(program, error);
  return !error && exe == file;
}

void RunningProgram::stop() {
  // Makes a second stop harmless, and keeps kill from getting -1, which would signal every process
  // the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waiting reaps the child, so no zombie is left and its number is not reused before this point.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace corvinex::testing
