// The first process inside a launch's sandbox. The approval proxy listens on no port of the host, only on the
// launch's unix socket, bound in read-only; this program listens on 127.0.0.1:PORT in the sandbox's own
// network, where the CLI's proxy settings and tool hook point, and carries each connection to that socket. It
// starts the CLI as its child, reaps every process of the sandbox and ends with the CLI's status, which tears
// the sandbox down.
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
// With "--tasks N", the relay and everything it starts hold at most N tasks (processes and threads) between
// them: its process limit, soft and hard, becomes N before the CLI starts. Inside the sandbox's own user
// namespace that limit counts only the sandbox's tasks, while the user's limit, taken when bubblewrap made
// the namespace, still counts them all. Nothing inside can raise it again.
//
// Usage: corvinex-relay [--output FD] [--tasks N] PORT SOCKET PROGRAM [ARGUMENT...]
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
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/fd_passing.hpp"
#include "sandbox/syscall_numbers.hpp"

namespace {

[[noreturn]] void die(const char* what) {
  dprintf(2, "corvinex-relay: %s: %s\n", what, strerror(errno));
  _exit(125);
}

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

constexpr size_t kBuffer = 65536;
// Beyond any process limit a kernel offers (its highest process id is 2^22).
constexpr long kMostTasks = 1L << 22;
// Between tries of the proxy's socket while its queue is full, and of accepting after a shortage.
constexpr int kRetryMs = 10;
// After the proxy's answer, what the client still sends is dropped for at most this long (and this much)
// before its connection closes, so that unread input does not turn the close into a reset.
constexpr int kDrainMs = 1000;
constexpr size_t kDrainLimit = 256 * 1024;

char scratch[kBuffer];

// One direction of a connection: bytes read from `from` that `to` did not take at once wait in the buffer,
// which is made the first time that happens.
struct Flow {
  int from = -1, to = -1;
  char* buffer = nullptr;
  size_t start = 0, end = 0;
  bool carried = false;  // some bytes came
  bool ended = false;    // `from` reached its end of stream
  bool shut = false;     // and `to` was told so
  bool holding() const { return start < end; }
  bool wants_input() const { return !ended && !holding(); }
};

// Errors after which the same call may simply be made again.
bool again(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Errors that say the process is short of descriptors or memory for now.
bool short_of(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Moves what can move now without waiting: -1 on an error of either side, else whether anything moved.
int step(Flow& flow) {
  int moved = 0;
  if (flow.wants_input()) {
    ssize_t got = recv(flow.from, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got > 0) {
      flow.carried = true;
      moved = 1;
      ssize_t put = send(flow.to, scratch, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && !again(errno)) return -1;
      if (put < got) {
        if (put < 0) put = 0;
        if (!flow.buffer && !(flow.buffer = static_cast<char*>(malloc(kBuffer)))) return -1;
        memcpy(flow.buffer, scratch + put, static_cast<size_t>(got - put));
        flow.start = 0;
        flow.end = static_cast<size_t>(got - put);
      }
    } else if (got == 0) {
      flow.ended = true;
      moved = 1;
    } else if (!again(errno)) {
      return -1;
    }
  }
  if (flow.holding()) {
    ssize_t put = send(flow.to, flow.buffer + flow.start, flow.end - flow.start, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      flow.start += static_cast<size_t>(put);
      moved = 1;
    } else if (put < 0 && !again(errno)) {
      return -1;
    }
  }
  if (flow.ended && !flow.holding() && !flow.shut) {
    shutdown(flow.to, SHUT_WR);
    flow.shut = true;
  }
  return moved;
}

struct Connection {
  bool used = false;
  bool connected = false;  // the proxy's socket took it
  int client = -1;
  int upstream = -1;  // closed once the proxy's side has ended
  Flow up, down;      // client to proxy, proxy to client
  long long drain_until = 0;
  size_t dropped = 0;
  int polled = -1;  // its first entry in the poll set, or -1
  int entries = 0;
};

// Every connection from inside, carried to the proxy's unix socket by this one process: a flood of
// connections costs no process or thread each, and the proxy, which decides what it holds, closes what it
// refuses at once. Bytes move both ways as they come, and an end of stream is passed on as a half-close. Once
// the proxy's side has ended, the client is told and the proxy's socket closed; the connection itself closes
// at once when the proxy sent nothing (it was refused), and otherwise once the client ends it or the drain is
// over. No more than kConnections are held at once; more wait in the listener's queue.
class Relay {
 public:
  static constexpr int kConnections = 512;
  static constexpr int kEntries = 1 + 2 * kConnections;

  Relay(int listener, const char* socket_path) : listener_(listener) {
    int flags = fcntl(listener, F_GETFL);
    if (flags >= 0) fcntl(listener, F_SETFL, flags | O_NONBLOCK);
    address_.sun_family = AF_UNIX;
    strncpy(address_.sun_path, socket_path, sizeof address_.sun_path - 1);
  }

  // Fills `fds` (room for kEntries) with what the relay waits for; answers how many.
  int fill(pollfd* fds, long long now) {
    fds_ = fds;
    int count = 0;
    listening_ = used_ < kConnections && now >= accept_after_ ? count : -1;
    if (listening_ >= 0) fds[count++] = {listener_, POLLIN, 0};
    for (Connection& c : connections_) {
      c.polled = -1;
      if (!c.used || !c.connected) continue;
      c.polled = count;
      // While draining, only what the client still sends is waited for.
      short client =
          c.upstream < 0
              ? POLLIN
              : static_cast<short>((c.up.wants_input() ? POLLIN : 0) | (c.down.holding() ? POLLOUT : 0));
      fds[count++] = {client ? c.client : -1, client, 0};
      if (c.upstream >= 0) {
        short upstream =
            static_cast<short>((c.down.wants_input() ? POLLIN : 0) | (c.up.holding() ? POLLOUT : 0));
        fds[count++] = {upstream ? c.upstream : -1, upstream, 0};
      }
      c.entries = count - c.polled;
    }
    return count;
  }

  // How long the poll may wait, in milliseconds: -1 for as long as it takes.
  int timeout(long long now) const {
    long long wait = -1;
    auto sooner = [&](long long ms) { wait = wait < 0 || ms < wait ? ms : wait; };
    if (used_ < kConnections && now < accept_after_) sooner(accept_after_ - now);
    for (const Connection& c : connections_) {
      if (!c.used) continue;
      if (!c.connected) sooner(kRetryMs);
      if (c.connected && c.upstream < 0) sooner(c.drain_until > now ? c.drain_until - now : 0);
    }
    return static_cast<int>(wait);
  }

  // Serves what the poll found ready, then what waits for a time.
  void serve(long long now) {
    if (listening_ >= 0 && fds_[listening_].revents) accept_all(now);
    for (Connection& c : connections_) {
      if (!c.used) continue;
      if (!c.connected) {
        try_connect(c);
        continue;
      }
      bool ready = false;
      for (int i = 0; c.polled >= 0 && i < c.entries; ++i) ready = ready || fds_[c.polled + i].revents;
      if (ready) carry(c, now);
      if (c.used && c.upstream < 0 && now >= c.drain_until) finish(c);
    }
  }

 private:
  void accept_all(long long now) {
    for (int taken = 0; taken < 64 && used_ < kConnections; ++taken) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (short_of(errno)) accept_after_ = now + kRetryMs;
        if (again(errno) || short_of(errno)) return;
        continue;  // an error of that one connection
      }
      for (Connection& c : connections_) {
        if (c.used) continue;
        c = Connection{};
        c.used = true;
        c.client = client;
        ++used_;
        try_connect(c);
        break;
      }
    }
  }

  // Connects to the proxy's socket; while its queue is full, or descriptors are short, the connection waits
  // and is tried again shortly.
  void try_connect(Connection& c) {
    if (c.upstream < 0) c.upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.upstream < 0) {
      if (!short_of(errno)) finish(c);
      return;
    }
    if (connect(c.upstream, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      if (!again(errno)) finish(c);
      return;
    }
    c.connected = true;
    c.up.from = c.down.to = c.client;
    c.up.to = c.down.from = c.upstream;
  }

  void carry(Connection& c, long long now) {
    if (c.upstream < 0) {
      drain(c);
      return;
    }
    if (step(c.up) < 0 || step(c.down) < 0) {
      finish(c);
      return;
    }
    if (!c.down.ended || c.down.holding()) return;
    // The proxy's side has ended, and the client was told.
    close(c.upstream);
    c.upstream = -1;
    if (!c.down.carried) {
      finish(c);
      return;
    }
    c.drain_until = now + kDrainMs;
    drain(c);
  }

  void drain(Connection& c) {
    for (;;) {
      ssize_t got = recv(c.client, scratch, sizeof scratch, MSG_DONTWAIT);
      if (got < 0 && again(errno)) return;
      if (got <= 0 || (c.dropped += static_cast<size_t>(got)) >= kDrainLimit) {
        finish(c);
        return;
      }
    }
  }

  void finish(Connection& c) {
    close(c.client);
    if (c.upstream >= 0) close(c.upstream);
    free(c.up.buffer);
    free(c.down.buffer);
    c = Connection{};
    --used_;
  }

  int listener_;
  sockaddr_un address_{};
  Connection connections_[kConnections];
  int used_ = 0;
  long long accept_after_ = 0;
  pollfd* fds_ = nullptr;
  int listening_ = -1;
};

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
  long tasks = 0;
  for (; argc > 2; argc -= 2, argv += 2) {
    const bool is_output = strcmp(argv[1], "--output") == 0;
    if (!is_output && strcmp(argv[1], "--tasks") != 0) break;
    char* end = nullptr;
    const long value = strtol(argv[2], &end, 10);
    if (!is_output) {
      if (*argv[2] == '\0' || *end != '\0' || value < 1 || value > kMostTasks) {
        dprintf(2, "corvinex-relay: bad task limit\n");
        return 125;
      }
      tasks = value;
      continue;
    }
    if (*argv[2] == '\0' || *end != '\0' || value < 3 || value > 65535) {
      dprintf(2, "corvinex-relay: bad output socket\n");
      return 125;
    }
    output = receive_descriptor(static_cast<int>(value));
    close(static_cast<int>(value));
    if (output < 0) {
      dprintf(2, "corvinex-relay: no output pipe received\n");
      return 125;
    }
  }
  if (argc < 4) {
    dprintf(2, "usage: corvinex-relay [--output FD] [--tasks N] PORT SOCKET PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  prctl(PR_SET_DUMPABLE, 0);
  if (tasks > 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0) die("task limit");
    // Lowered only: raising the hard limit is not this process's to do.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > static_cast<rlim_t>(tasks))
      limit.rlim_max = static_cast<rlim_t>(tasks);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) die("task limit");
  }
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
  if (listen(listener, SOMAXCONN) != 0) die("listen");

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

  Relay relay(listener, argv[2]);
  static pollfd fds[1 + Relay::kEntries];
  for (;;) {
    const long long now = now_ms();
    fds[0] = {child_events, POLLIN, 0};
    const int count = 1 + relay.fill(fds + 1, now);
    if (poll(fds, static_cast<nfds_t>(count), relay.timeout(now)) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents & POLLIN) {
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
    relay.serve(now_ms());
  }
}
