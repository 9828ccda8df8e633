// The first process inside a launch's sandbox. The sandbox has a network of its own, so the approval proxy
// on the host's loopback is out of reach; this program listens on 127.0.0.1:PORT inside and carries each
// connection to the proxy's unix socket, bound in read-only. It starts the CLI as its child, reaps every
// process of the sandbox and ends with the CLI's status, which tears the sandbox down.
//
// As the first process of its process namespace it cannot be killed from inside (no signal handler is
// installed for a fatal signal), and it is not dumpable, so nothing the CLI runs can take its port over and
// answer the tool hook itself.
//
// Before the CLI starts it gets a session keyring of its own, fresh and empty: the one the program's session
// holds would let the CLI search and read every key stored there. Then it closes the keyrings to itself and
// everything it starts, which see a kernel without them. And PWD, which bubblewrap sets, is taken out of its
// environment, which holds only what the launch gave it.
//
// With "--output FD", FD is a unix socket that carries one descriptor: the write end of the CLI's output pipe,
// which becomes the CLI's standard output. The relay and bubblewrap then never hold the pipe, so its reader sees
// the end of the output as soon as the CLI and what it started closed it, even while the CLI runs on.
//
// Usage: corvinex-relay [--output FD] PORT SOCKET PROGRAM [ARGUMENT...]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd_passing.hpp"
#include "sandbox/syscall_numbers.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  dprintf(2, "corvinex-relay: %s: %s\n", what, strerror(errno));
  _exit(125);
}

bool write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, static_cast<size_t>(size));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

// Copies both ways until both directions ended; a half-close is passed on.
[[noreturn]] void pump(int client, const char* socket_path) {
  int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0) _exit(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
  if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  const int peer[2] = {upstream, client};
  bool open[2] = {true, true};
  char buffer[65536];
  while (open[0] || open[1]) {
    for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? client : upstream) : -1;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_all(peer[i], buffer, got)) {
        open[i] = false;
        shutdown(peer[i], SHUT_WR);
        if (got < 0) _exit(0);
      }
    }
  }
  _exit(0);
}

// The one descriptor the socket carries; -1 when none came.
int receive_descriptor(int channel) {
  char byte = 0;
  int received = -1;
  if (corvinex::fd_passing::receive(channel, &byte, 1, 0, &received) > 0) return received;
  if (received >= 0) close(received);
  return -1;
}

// Points a standard stream of the relay at the null device, so that it holds no pipe of the session's.
void let_go(int stream) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, stream) < 0) close(stream);
  if (null >= 0 && null != stream) close(null);
}

}  // namespace

int main(int argc, char** argv) {
  int output = -1;
  if (argc > 2 && strcmp(argv[1], "--output") == 0) {
    char* end = nullptr;
    const long channel = strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || channel < 3 || channel > 65535) {
      dprintf(2, "corvinex-relay: bad output socket\n");
      return 125;
    }
    output = receive_descriptor(static_cast<int>(channel));
    close(static_cast<int>(channel));
    if (output < 0) {
      dprintf(2, "corvinex-relay: no output pipe received\n");
      return 125;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 4) {
    dprintf(2, "usage: corvinex-relay [--output FD] PORT SOCKET PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  prctl(PR_SET_DUMPABLE, 0);
  const long port = strtol(argv[1], nullptr, 10);
  if (port <= 0 || port > 65535 || strlen(argv[2]) >= sizeof(sockaddr_un{}.sun_path)) {
    dprintf(2, "corvinex-relay: bad port or socket\n");
    return 125;
  }

  // A kernel without keyrings has none to share; any other failure must not leave the CLI the program's.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
    die("session keyring");
  // That was the sandbox's one join. From here on every keyring call answers as a kernel without keyrings
  // does: each join makes a keyring, and keyrings count against the user's quota of keys.
  if (const int refused = corvinex::sandbox::syscall_numbers::shut_keyrings()) {
    errno = refused;
    die("keyring filter");
  }
  unsetenv("PWD");

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (listen(listener, 64) != 0) die("listen");

  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigprocmask(SIG_BLOCK, &children, nullptr);
  int child_events = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_events < 0) die("signalfd");

  pid_t program = fork();
  if (program < 0) die("fork");
  if (program == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_DUMPABLE, 1);
    if (output >= 0 && dup2(output, 1) < 0) _exit(127);
    execv(argv[3], argv + 3);
    dprintf(2, "corvinex-relay: cannot start %s: %s\n", argv[3], strerror(errno));
    _exit(127);
  }
  // The CLI has its own copies now; standard error stays for the relay's messages.
  if (output >= 0) close(output);
  let_go(0);
  let_go(1);

  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {child_events, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(child_events, &info, sizeof info) > 0) {
      }
      int status = 0;
      for (pid_t done; (done = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (done != program) continue;
        // The first process of a namespace cannot end by its own signal, so a signal shows as 128 + it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    if (fds[0].revents & POLLIN) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pid_t worker = fork();
      if (worker == 0) {
        close(listener);
        close(child_events);
        pump(client, argv[2]);
      }
      close(client);
    }
  }
}
