/*
 * Restarts the current program under dbus-run-session with HOME and the XDG folders moved to a new
 * temporary directory. The environment is set in the parent before the fork, so the child inherits
 * it. The parent waits, removes the directory and passes on the exit status.
 */
#include "support/private_session.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace corvinex::testing {

int rerun_in_private_session(int argc, char** argv, const char* marker, const char* home_variable) {
  // The rerun finds this marker and runs its tests; without it, it would start itself again.
  setenv(marker, "1", 1);
  char home_template[] = "/tmp/corvinex-session-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (!home) return 1;
  const std::filesystem::path root(home);
  for (const char* sub : {"data", "config", "cache", "runtime"})
    std::filesystem::create_directories(root / sub);
  // The XDG specification requires a runtime folder that only its owner can access.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", home, 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  if (home_variable) setenv(home_variable, home, 1);
  // Resolved here: inside dbus-run-session, /proc/self/exe would name dbus-run-session.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = fork();
  if (pid == 0) {
    // The "--" keeps the program's own options from being read by dbus-run-session.
    std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::perror("dbus-run-session");
    // Reached only when the exec failed; _exit skips the exit handlers and buffered output copied
    // from the parent.
    _exit(1);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // A failed fork or a death by signal gives 1.
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace corvinex::testing
