#include "sandbox/covers.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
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

// Why the child could not put a cover in place: which one, and the errno, or that the path now leads to
// something other than what the walk found.
struct Refusal {
  std::size_t index = 0;
  int error = 0;
  bool changed = false;
};

// What the child reports when it could not even join the sandbox.
constexpr std::size_t kNoCover = static_cast<std::size_t>(-1);

// In the child only: system calls, no allocation. An empty read-only file system to cover a folder with.
int empty_file_system() {
  const int context = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return -1;
  int mounted = -1;
  if (::fsconfig(context, FSCONFIG_SET_STRING, "mode", "0755", 0) == 0 &&
      ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
    mounted = ::fsmount(context, FSMOUNT_CLOEXEC,
                        MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  const int error = errno;
  ::close(context);
  errno = error;
  return mounted;
}

// In the child only. Puts one cover in place: the path is opened without following any link, must still be
// what the walk found, and the cover is moved onto that open file, so no path is looked up again. `file`: the
// cover file, open; `folder`: a folder cover already in place that later ones are cloned from (-1 until the
// first is made). The errno, -1 when the path leads to something else, 0 once covered.
int put(const Cover& cover, int file, int& folder) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int target = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, cover.path.c_str(), &how, sizeof how));
  if (target < 0) return errno;
  struct stat found {};
  int error = 0;
  if (::fstat(target, &found) != 0) {
    error = errno;
  } else if (found.st_dev != cover.device || found.st_ino != cover.inode ||
             S_ISDIR(found.st_mode) != (cover.kind == Cover::Kind::Folder)) {
    error = -1;
  }
  int tree = -1;
  if (error == 0) {
    const bool first_folder = cover.kind == Cover::Kind::Folder && folder < 0;
    // A clone of the read-only cover keeps its mount flags: it is read-only, without set-id and devices.
    tree = first_folder ? empty_file_system()
                        : ::open_tree(cover.kind == Cover::Kind::File ? file : folder, "",
                                      OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (tree < 0 ||
        ::move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
      error = errno;
    } else if (first_folder) {
      folder = tree;  // now in place: the later folder covers are clones of it
      tree = -1;
    }
  }
  if (tree >= 0) ::close(tree);
  ::close(target);
  return error;
}

// Joins the sandbox's mount namespace, through the user namespace that owns it, in a process of its own (a
// user namespace is joined only by a single-threaded process) and puts every cover in place there. Any cover
// that cannot be put in place fails the whole: an empty answer, else what stopped it.
std::string cover(int mount_namespace, const std::vector<Cover>& covers) {
  Fd owner(::ioctl(mount_namespace, NS_GET_USERNS));
  if (!owner) return "cannot reach the sandbox: " + std::string(std::strerror(errno));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "cannot reach the sandbox: " + std::string(std::strerror(errno));
  Fd report(ends[0]), reporter(ends[1]);
  const char* cover_file = kCoverFileInside.data();

  // No handler of the program may run in the child: it makes system calls only, then ends.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    Refusal refusal{kNoCover, 0, false};
    int file = -1, folder = -1;
    if (::setns(owner.get(), CLONE_NEWUSER) != 0 || ::setns(mount_namespace, CLONE_NEWNS) != 0 ||
        (file = ::open(cover_file, O_PATH | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      refusal.error = errno;
    } else {
      for (std::size_t i = 0; i < covers.size() && refusal.index == kNoCover; ++i) {
        if (const int error = put(covers[i], file, folder); error != 0)
          refusal = {i, error > 0 ? error : 0, error < 0};
      }
      if (refusal.index == kNoCover) ::_exit(0);
    }
    [[maybe_unused]] const ssize_t sent = ::write(reporter.get(), &refusal, sizeof refusal);
    ::_exit(1);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return "cannot start the process that covers: " + std::string(std::strerror(errno));
  reporter.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "the process that covers was lost";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  Refusal refusal{};
  ssize_t got;
  while ((got = ::read(report.get(), &refusal, sizeof refusal)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof refusal)) return "the process that covers failed";
  if (refusal.index >= covers.size())
    return "cannot join the sandbox: " + std::string(std::strerror(refusal.error));
  return "cannot cover " + covers[refusal.index].path + ": " +
         (refusal.changed ? "it is not what the launch found there" : std::strerror(refusal.error));
}

void serve(Fd channel, std::vector<Cover> covers, std::vector<ListedFolder> listed) {
  while (auto mount_namespace = receive_namespace(channel.get())) {
    std::string refused = "cannot reach the sandbox";
    try {
      // A launch with nothing to cover still waits here for the check below; joining its sandbox would only
      // cost a fork of this whole program.
      if (*mount_namespace) refused = covers.empty() ? std::string() : cover(mount_namespace->get(), covers);
      // Only now is every mount in place: what the walk judged must not have changed until then.
      if (refused.empty())
        if (auto changed = first_changed(listed)) refused = *changed + " changed while it was judged";
    } catch (...) {
    }
    // 'y', or 'n' and what stopped the covers.
    const std::string answer = refused.empty() ? "y" : "n" + refused;
    while (::send(channel.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

Result<Fd> serve_covers(std::vector<Cover> covers, std::vector<ListedFolder> listed) {
  const Failure cannot = fail("Cannot start the sandbox");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return cannot;
  Fd ours(ends[0]), theirs(ends[1]);
  try {
    std::thread(serve, std::move(ours), std::move(covers), std::move(listed)).detach();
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
