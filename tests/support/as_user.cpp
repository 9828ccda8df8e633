/*
 * Runs a test body in a forked child that shares only a pipe with the parent: the child writes the
 * body's text into it, the parent reads to the end and then reaps the child. The variant for
 * nobody wraps the body in a step that drops privileges first. The path helpers create entries and
 * hand them to an owner, giving false at the first refusal.
 */
#include "support/as_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace corvinex::testing {

std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "child failed: fork";
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    // An exception must not leave the child, or it would unwind into the forked copy of the test
    // program.
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("child failed: ") + e.what();
    }
    const char* at = text.data();
    std::size_t left = text.size();
    // A write may take only part of the text, so the loop goes on from where the last one stopped.
    while (left > 0) {
      ssize_t n = ::write(fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reading comes before waitpid: a child with more text than the pipe holds would otherwise block
  // forever.
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child failed: " + out;
  return out;
}

std::string run_as_nobody(const std::function<std::string()>& body) {
  return run_in_child([&]() -> std::string {
    // Groups go first, since the right to change them is lost with the user id.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0))
      return "child failed: cannot become nobody";
    return body();
  });
}

bool chown_nobody(const std::string& path) {
  return ::lchown(path.c_str(), kNobody, kNogroup) == 0;
}

namespace {
bool own(const std::string& path, uid_t owner) {
  return owner == ::geteuid() || ::lchown(path.c_str(), owner, owner == 0 ? 0 : kNogroup) == 0;
}
}  // namespace

bool make_folder_of(const std::string& path, mode_t mode, uid_t owner) {
  // chmod sets the exact mode because the umask cuts mkdir's: 0777 under umask 022 would become
  // 0755.
  return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 && own(path, owner);
}

bool make_link_of(const std::string& path, const std::string& target, uid_t owner) {
  return ::symlink(target.c_str(), path.c_str()) == 0 && own(path, owner);
}

}  // namespace corvinex::testing
