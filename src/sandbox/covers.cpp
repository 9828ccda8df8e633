#include "sandbox/covers.hpp"

#include <linux/nsfs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "base/fd_passing.hpp"
#include "base/paths.hpp"

namespace corvinex::sandbox {
namespace {

// The mount namespace a first program sent; none when the channel ended.
std::optional<Fd> receive_namespace(int channel) {
  char byte = 0;
  int fd = -1;
  const ssize_t got = fd_passing::receive(channel, &byte, 1, 0, &fd);
  Fd received(fd);
  if (got <= 0) return std::nullopt;
  return received;
}

// Joins the sandbox's mount namespace, through the user namespace that owns it, in a process of its own (a
// user namespace is joined only by a single-threaded process) and covers every file there. A file that is
// gone needs no cover; any other failure fails the whole.
bool cover(int mount_namespace, const std::vector<std::string>& files) {
  Fd owner(::ioctl(mount_namespace, NS_GET_USERNS));
  if (!owner) return false;
  std::vector<const char*> targets;
  targets.reserve(files.size());
  for (const auto& file : files) targets.push_back(file.c_str());
  const char* source = kCoverFileInside.data();

  // No handler of the program may run in the child: it makes system calls only, then ends.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setns(owner.get(), CLONE_NEWUSER) != 0 || ::setns(mount_namespace, CLONE_NEWNS) != 0) ::_exit(1);
    for (const char* target : targets) {
      // A bind of the read-only cover is itself read-only, without set-id and devices.
      if (::mount(source, target, nullptr, MS_BIND, nullptr) != 0 && errno != ENOENT && errno != ENOTDIR)
        ::_exit(2);
    }
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void serve(Fd channel, std::vector<std::string> files) {
  while (auto mount_namespace = receive_namespace(channel.get())) {
    bool covered = false;
    try {
      covered = *mount_namespace && cover(mount_namespace->get(), files);
    } catch (...) {
    }
    const char answer = covered ? 'y' : 'n';
    while (::send(channel.get(), &answer, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

Result<Fd> serve_covers(std::vector<std::string> files) {
  const Failure cannot = fail("Cannot start the sandbox");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return cannot;
  Fd ours(ends[0]), theirs(ends[1]);
  try {
    std::thread(serve, std::move(ours), std::move(files)).detach();
  } catch (...) {
    return cannot;
  }
  return theirs;
}

std::filesystem::path cover_program() {
#ifdef CORVINEX_COVER_BUILD_PATH
  return paths::helper_program("corvinex-cover", CORVINEX_COVER_BUILD_PATH);
#else
  return paths::helper_program("corvinex-cover", "/usr/libexec/corvinex/corvinex-cover");
#endif
}

}  // namespace corvinex::sandbox
