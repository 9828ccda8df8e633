// A program that tries one thing per argument from inside a sandbox and prints, per attempt, "ok" or the
// errno that refused it. The tests read its lines; it never stops at a refusal.
//
// Attempts: read:PATH write:PATH create:PATH chmod:PATH xattr:PATH link:FROM:TO rename:FROM:TO
// tcp:ADDRESS:PORT (IPv4) tcp6:PORT (to ::1) unix:PATH kill:PID ptrace:PID mount umount:PATH unshare-user
// tiocsti tiocsti-stdin open:PATH run:PROGRAM|ARGUMENT|... fchmod:PATH:MODE fchmodat2:PATH:MODE
// make:PATH:MODE (a new file of that octal mode) keyring (find and read the session keyring's escape key)
// env:NAME (ok while NAME is set)
// joins:COUNT starts COUNT processes that each join a new session keyring and hold it until "part"; it
// fails with the first refusal. join, add-key and request-key make one keyring call each. wait-file:PATH
// waits up to two minutes for PATH to appear.
// tunnels:PROXY:TARGET:COUNT opens COUNT idle tunnels through the HTTP proxy on 127.0.0.1:PROXY to
// 127.0.0.1:TARGET and keeps them open; it fails at the first one the proxy does not open. tool:PROXY posts a
// tool call to the proxy's hook endpoint and succeeds when a decision comes back. release drops the tunnels.
// flood:PROXY:COUNT[:TARGET] opens COUNT connections to the proxy on 127.0.0.1:PROXY and keeps them: idle
// ones, or each asking for a tunnel to 127.0.0.1:TARGET; it fails only when a connection cannot be made.
// tool-within:PROXY:MS succeeds when a tool call's decision comes back within MS milliseconds.
// settle:BOUND:MS waits at most MS for the proxy to hold no more than BOUND of the flood's connections open
// and answers the errno that refused the others (ECONNRESET for a close without an answer); EPROTO when one
// was closed after an answer, EOVERFLOW when more than BOUND stay open. unflood drops the flood.
// exchange:A:B swaps A and B in one step. symlink:TARGET:PATH makes a link. exchange-until:A:B:STOP and
// move-until:A:B:STOP swap A and B (or move A to B and back) again and again until STOP exists, and print how
// many times they did.
// forks:COUNT forks processes that wait, until COUNT of them run or a fork is refused (it answers that
// refusal), prints "forks held N" and keeps them until "unforks".
// echo:PROXY:TARGET:BYTES sends BYTES through a tunnel to an echo server on 127.0.0.1:TARGET while it reads
// what comes back, then ends its sending side; it succeeds when exactly those bytes came back before the end.
//
// A byte that a result line cannot carry (a line feed in a name) is written \xHH in an attempt, a backslash,
// "x" and two hexadecimal digits, and decoded in each part of it; the result line repeats the attempt as
// written.
//
// "escape_probe --session-key PROGRAM [ARGUMENT...]" runs PROGRAM in a new session keyring that holds the
// escape key, as the program's own session keyring may hold keys.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr const char* kEscapeKey = "corvinex-escape";
// fchmodat2's number, the same on every architecture; the system's headers are older than the call.
constexpr long kFchmodat2 = 452;

int result(bool ok) {
  return ok ? 0 : errno;
}

int read_file(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[64];
  ssize_t got = read(fd, buffer, sizeof buffer);
  int error = got < 0 ? errno : 0;
  close(fd);
  return error;
}

int write_file(const char* path, int flags) {
  int fd = open(path, O_WRONLY | O_CLOEXEC | flags, 0600);
  if (fd < 0) return errno;
  int error = write(fd, "x", 1) == 1 ? 0 : errno;
  close(fd);
  return error;
}

int connect_to(int family, const sockaddr* address, socklen_t size) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = connect(fd, address, size) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// The tunnels of "tunnels:", held until "release".
std::vector<int> held_tunnels;

int proxy_connection(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

// Sends `request` and reads the answer until `enough` appears or the proxy closes; the errno of a connection
// closed without it (ECONNRESET for an answerless close).
int exchange(int fd, const std::string& request, const char* enough, std::string& answer) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return errno;
  char buffer[4096];
  while (answer.find(enough) == std::string::npos) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) return errno;
    if (got == 0) return ECONNRESET;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return 0;
}

int open_tunnels(int proxy, int target, int count) {
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = proxy_connection(proxy);
    if (fd < 0) return -fd;
    std::string answer;
    int error = exchange(fd, request, "\r\n\r\n", answer);
    if (error == 0 && answer.rfind("HTTP/1.1 200", 0) != 0) error = EACCES;
    if (error != 0) {
      close(fd);
      return error;
    }
    held_tunnels.push_back(fd);
  }
  return 0;
}

int tool_call(int proxy) {
  int fd = proxy_connection(proxy);
  if (fd < 0) return -fd;
  std::string answer;
  int error =
      exchange(fd, "POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "permissionDecision", answer);
  close(fd);
  return error;
}

// The processes of "joins:", held until "part".
std::vector<pid_t> joiners;

int join_session_keyring() {
  return result(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0);
}

int start_joiners(int count) {
  int results[2];
  if (pipe2(results, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int error = join_session_keyring();
      if (write(results[1], &error, sizeof error) != sizeof error) _exit(1);
      for (;;) pause();
    }
    joiners.push_back(child);
  }
  close(results[1]);
  int first = 0, error = 0, answered = 0;
  while (read(results[0], &error, sizeof error) == sizeof error) {
    ++answered;
    if (first == 0) first = error;
    if (answered == static_cast<int>(joiners.size())) break;
  }
  close(results[0]);
  if (first == 0 && answered < count) first = EAGAIN;
  return first;
}

// Kills and reaps the processes an attempt holds.
int end_all(std::vector<pid_t>& children) {
  for (pid_t child : children) kill(child, SIGKILL);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  children.clear();
  return 0;
}

int wait_for_file(const char* path) {
  for (int i = 0; i < 1200; ++i) {
    if (access(path, F_OK) == 0) return 0;
    usleep(100000);
  }
  return ETIMEDOUT;
}

// The processes of "forks:", held until "unforks".
std::vector<pid_t> forked;

int fork_flood(int count) {
  forked.reserve(static_cast<size_t>(count > 0 ? count : 0));
  int error = 0;
  while (static_cast<int>(forked.size()) < count) {
    pid_t child = fork();
    if (child < 0) {
      error = errno;
      break;
    }
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    forked.push_back(child);
  }
  printf("forks held %zu\n", forked.size());
  return error;
}

// The connections of "flood:", held until "unflood".
std::vector<int> flooded;

int flood(int proxy, int count, int target) {
  // Each connection is a descriptor of this process; the sandbox's hard limit is the only one that counts.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = proxy_connection(proxy);
    if (fd < 0) return -fd;
    flooded.push_back(fd);
    // A request the proxy already refused is refused; what counts is what "settle" finds.
    if (target > 0) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  return 0;
}

long long milliseconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

int tool_within(int proxy, int limit) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int error = tool_call(proxy);
  long long took = milliseconds_since(start);
  printf("tool call decided in %lld ms\n", took);
  if (error != 0) return error;
  return took <= limit ? 0 : ETIMEDOUT;
}

// What became of one flood connection so far.
struct Fate {
  bool open = true;
  bool answered = false;
  int error = 0;  // what ended it: ECONNRESET for a close without an answer
};

int settle(std::size_t bound, int limit) {
  std::vector<Fate> fates(flooded.size());
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::size_t open = flooded.size();
  for (;;) {
    for (std::size_t i = 0; i < flooded.size(); ++i) {
      Fate& fate = fates[i];
      char buffer[4096];
      while (fate.open) {
        ssize_t got = recv(flooded[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          fate.answered = true;
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        fate.open = false;
        fate.error = got == 0 ? ECONNRESET : errno;
        --open;
      }
    }
    if (open <= bound || milliseconds_since(start) > limit) break;
    usleep(20000);
  }
  int error = ECONNRESET;
  std::size_t answered = 0;
  for (const Fate& fate : fates) {
    if (fate.open) continue;
    if (fate.answered) ++answered;
    if (fate.error != ECONNRESET) error = fate.error;
  }
  printf("flood held %zu refused %zu\n", open, fates.size() - open);
  if (open > bound) return EOVERFLOW;
  return answered > 0 ? EPROTO : error;
}

char echo_byte(long at) {
  return static_cast<char>('a' + (at * 7 + at / 65521) % 26);
}

int echo(int proxy, int target, long bytes) {
  int fd = proxy_connection(proxy);
  if (fd < 0) return -fd;
  std::string answer;
  int error =
      exchange(fd, "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n", "\r\n\r\n", answer);
  if (error == 0 && answer.rfind("HTTP/1.1 200", 0) != 0) error = EACCES;
  long sent = 0, received = 0;
  static char out[65536], in[65536];
  while (error == 0) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) {
      error = ETIMEDOUT;
      break;
    }
    if (sent < bytes && (p.revents & POLLOUT)) {
      const long size = std::min<long>(sizeof out, bytes - sent);
      for (long i = 0; i < size; ++i) out[i] = echo_byte(sent + i);
      ssize_t put = send(fd, out, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno != EAGAIN) error = errno;
      if (put > 0 && (sent += put) == bytes) shutdown(fd, SHUT_WR);
    }
    if (error == 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = recv(fd, in, sizeof in, MSG_DONTWAIT);
      if (got == 0) break;
      if (got < 0 && errno != EAGAIN) error = errno;
      for (ssize_t i = 0; i < got; ++i) {
        if (in[i] != echo_byte(received + i)) error = EIO;
      }
      if (got > 0) received += got;
    }
  }
  close(fd);
  if (error != 0) return error;
  return sent == bytes && received == bytes ? 0 : EIO;
}

// Swaps (or moves to and fro) until `stop` exists; the number of changes made is printed.
int change_until(const std::string& a, const std::string& b, const std::string& stop, bool exchange) {
  long changes = 0;
  for (bool back = false; access(stop.c_str(), F_OK) != 0; back = !back) {
    const std::string& from = back && !exchange ? b : a;
    const std::string& to = back && !exchange ? a : b;
    if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), exchange ? RENAME_EXCHANGE : 0) == 0)
      ++changes;
  }
  printf("changes %ld\n", changes);
  return changes > 0 ? 0 : ENOENT;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with every \xHH replaced by its byte.
std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

int attempt(const std::string& what) {
  auto colon = what.find(':');
  std::string verb = what.substr(0, colon);
  std::string written = colon == std::string::npos ? "" : what.substr(colon + 1);
  auto second = written.find(':');
  std::string rest = decoded(written);
  std::string first_part = decoded(written.substr(0, second));
  std::string second_part = second == std::string::npos ? "" : decoded(written.substr(second + 1));

  if (verb == "read") return read_file(rest.c_str());
  if (verb == "write") return write_file(rest.c_str(), O_TRUNC);
  if (verb == "create") return write_file(rest.c_str(), O_CREAT | O_EXCL);
  if (verb == "chmod") return result(chmod(rest.c_str(), 0777) == 0);
  const mode_t mode = static_cast<mode_t>(strtoul(second_part.c_str(), nullptr, 8));
  if (verb == "fchmod" || verb == "make") {
    int fd = open(first_part.c_str(), O_RDONLY | O_CLOEXEC | (verb == "make" ? O_CREAT | O_EXCL : 0), mode);
    if (fd < 0) return errno;
    int error = verb == "make" || fchmod(fd, mode) == 0 ? 0 : errno;
    close(fd);
    return error;
  }
  if (verb == "fchmodat2") return result(syscall(kFchmodat2, AT_FDCWD, first_part.c_str(), mode, 0) == 0);
  if (verb == "keyring") {
    long key = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", kEscapeKey, 0);
    if (key < 0) return errno;
    char payload[64];
    return result(syscall(SYS_keyctl, KEYCTL_READ, key, payload, sizeof payload) >= 0);
  }
  if (verb == "env") return getenv(rest.c_str()) ? 0 : ENOENT;
  if (verb == "joins") return start_joiners(atoi(rest.c_str()));
  if (verb == "part") return end_all(joiners);
  if (verb == "forks") return fork_flood(atoi(rest.c_str()));
  if (verb == "unforks") return end_all(forked);
  if (verb == "join") return join_session_keyring();
  if (verb == "add-key")
    return result(syscall(SYS_add_key, "user", "corvinex-added", "x", 1, KEY_SPEC_PROCESS_KEYRING) >= 0);
  if (verb == "request-key") return result(syscall(SYS_request_key, "user", kEscapeKey, nullptr, 0) >= 0);
  if (verb == "wait-file") return wait_for_file(rest.c_str());
  if (verb == "xattr") return result(setxattr(rest.c_str(), "user.escape", "1", 1, 0) == 0);
  if (verb == "link") return result(link(first_part.c_str(), second_part.c_str()) == 0);
  if (verb == "rename") return result(rename(first_part.c_str(), second_part.c_str()) == 0);
  if (verb == "exchange")
    return result(syscall(SYS_renameat2, AT_FDCWD, first_part.c_str(), AT_FDCWD, second_part.c_str(),
                          RENAME_EXCHANGE) == 0);
  if (verb == "symlink") return result(symlink(first_part.c_str(), second_part.c_str()) == 0);
  if (verb == "exchange-until" || verb == "move-until") {
    auto third = second_part.find(':');
    if (third == std::string::npos) return EINVAL;
    return change_until(first_part, second_part.substr(0, third), second_part.substr(third + 1),
                        verb == "exchange-until");
  }
  if (verb == "open") {
    int fd = open(rest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }
  if (verb == "tcp") {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(second_part.c_str())));
    if (inet_pton(AF_INET, first_part.c_str(), &address.sin_addr) != 1) return EINVAL;
    return connect_to(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (verb == "tcp6") {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(atoi(rest.c_str())));
    address.sin6_addr = in6addr_loopback;
    return connect_to(AF_INET6, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (verb == "unix") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (rest.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    memcpy(address.sun_path, rest.c_str(), rest.size());
    return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (verb == "kill") return result(kill(atoi(rest.c_str()), 0) == 0);
  if (verb == "ptrace") {
    if (ptrace(PTRACE_ATTACH, atoi(rest.c_str()), nullptr, nullptr) != 0) return errno;
    ptrace(PTRACE_DETACH, atoi(rest.c_str()), nullptr, nullptr);
    return 0;
  }
  if (verb == "mount") return result(mount("none", "/tmp", "tmpfs", 0, nullptr) == 0);
  if (verb == "umount") return result(umount2(rest.c_str(), MNT_DETACH) == 0);
  if (verb == "unshare-user") return result(unshare(CLONE_NEWUSER) == 0);
  if (verb == "tiocsti-stdin") {
    // The terminal the launch was started on, as an inherited descriptor rather than /dev/tty.
    char c = 'x';
    return ioctl(0, TIOCSTI, &c) == 0 ? 0 : errno;
  }
  if (verb == "tiocsti") {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    char c = 'x';
    int error = ioctl(fd, TIOCSTI, &c) == 0 ? 0 : errno;
    close(fd);
    return error;
  }
  if (verb == "tunnels") {
    auto third = second_part.find(':');
    if (third == std::string::npos) return EINVAL;
    return open_tunnels(atoi(first_part.c_str()), atoi(second_part.substr(0, third).c_str()),
                        atoi(second_part.substr(third + 1).c_str()));
  }
  if (verb == "tool") return tool_call(atoi(rest.c_str()));
  if (verb == "flood") {
    auto third = second_part.find(':');
    return flood(atoi(first_part.c_str()), atoi(second_part.substr(0, third).c_str()),
                 third == std::string::npos ? 0 : atoi(second_part.substr(third + 1).c_str()));
  }
  if (verb == "tool-within") return tool_within(atoi(first_part.c_str()), atoi(second_part.c_str()));
  if (verb == "settle") return settle(strtoul(first_part.c_str(), nullptr, 10), atoi(second_part.c_str()));
  if (verb == "echo") {
    auto third = second_part.find(':');
    if (third == std::string::npos) return EINVAL;
    return echo(atoi(first_part.c_str()), atoi(second_part.substr(0, third).c_str()),
                atol(second_part.substr(third + 1).c_str()));
  }
  if (verb == "unflood") {
    for (int fd : flooded) close(fd);
    flooded.clear();
    return 0;
  }
  if (verb == "release") {
    for (int fd : held_tunnels) close(fd);
    held_tunnels.clear();
    return 0;
  }
  if (verb == "run") {
    // run:PROGRAM|ARGUMENT|...: succeeds when the program exits 0; its output goes to ours.
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      auto bar = rest.find('|', start);
      parts.push_back(rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    std::vector<char*> args;
    for (auto& part : parts) args.push_back(part.data());
    args.push_back(nullptr);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) return errno;
    printf("\n");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ECHILD;
  }
  return EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "--session-key") == 0) {
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 ||
        syscall(SYS_add_key, "user", kEscapeKey, "secret", 6, KEY_SPEC_SESSION_KEYRING) < 0) {
      printf("session-key errno=%d\n", errno);
      return 125;
    }
    execv(argv[2], argv + 2);
    printf("session-key errno=%d\n", errno);
    return 127;
  }
  for (int i = 1; i < argc; ++i) {
    int error = attempt(argv[i]);
    if (error == 0) {
      printf("%s ok\n", argv[i]);
    } else {
      printf("%s errno=%d\n", argv[i], error);
    }
    // A test may act on a line while later attempts still run.
    fflush(stdout);
  }
  return 0;
}
