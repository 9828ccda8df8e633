#include "approval/approval_proxy.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "approval/approval_text.hpp"
#include "base/fd.hpp"
#include "base/unicode.hpp"
#include "url/url.hpp"

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kHeadLimit = 16384;
constexpr std::uint64_t kBodyLimit = 1048576;
constexpr std::size_t kTunnelBuffer = 64 * 1024;
constexpr int kPipeSize = 1 << 20;

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelRefused = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelUnreachable = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kPlainHttpBody = "Plain HTTP is disabled; use HTTPS through CONNECT.\n";

// What every thread of one proxy shares.
struct Shared {
  ProxyHandler handler;
  std::chrono::milliseconds wait;
  ProxyTimes times;
  std::shared_ptr<std::atomic<bool>> stop;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recv_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Reads the head one byte at a time so that nothing after it (the hook body) is taken early.
std::optional<std::string> read_head(int fd) {
  std::string head;
  while (head.size() < kHeadLimit && !head.ends_with("\r\n\r\n")) {
    char c = 0;
    if (!recv_exact(fd, &c, 1)) return std::nullopt;
    head.push_back(c);
  }
  return head;
}

// Lines split at LF with one trailing CR removed, as HTTP heads are read.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto lf = head.find('\n');
    auto line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

// An unsigned decimal with an optional leading "+", nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_content_length(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  auto lines = head_lines(head);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !is_content_length(lines[i].substr(0, colon))) continue;
    if (auto value = parse_unsigned(unicode::trim(lines[i].substr(colon + 1)))) return value;
  }
  return std::nullopt;
}

// Asks the handler on a worker thread of its own and waits at most `wait`. Nothing when the worker cannot be
// started; a time-out, a failed handler or a stopped proxy give false. A late answer is dropped.
std::optional<bool> decide(const std::shared_ptr<const Shared>& shared, std::string kind,
                           std::string payload) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> answer;
    bool finished = false;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, shared, kind = std::move(kind), payload = std::move(payload)] {
      std::optional<bool> answer;
      try {
        answer = shared->handler(kind, payload);
      } catch (...) {
      }
      std::lock_guard lock(slot->mutex);
      slot->answer = answer;
      slot->finished = true;
      slot->done.notify_all();
    }).detach();
  } catch (...) {
    return std::nullopt;
  }
  std::unique_lock lock(slot->mutex);
  slot->done.wait_for(lock, shared->wait, [&] { return slot->finished; });
  return slot->answer.value_or(false) && !shared->stop->load();
}

std::string hook_answer(bool allowed) {
  std::string body =
      std::string(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")") +
      (allowed ? "allow" : "deny") + R"(","permissionDecisionReason":"Local device approval"}})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void hook_endpoint(int fd, std::string_view head, const std::shared_ptr<const Shared>& shared) {
  auto length = content_length(head);
  if (!length || *length > kBodyLimit) {
    send_all(fd, kBadRequest);
    return;
  }
  std::string body(static_cast<std::size_t>(*length), '\0');
  if (!recv_exact(fd, body.data(), body.size()) || !unicode::valid_utf8(body)) return;
  auto allowed = decide(shared, "TOOL", std::move(body));
  if (!allowed) return;
  send_all(fd, hook_answer(*allowed));
}

// Connects to every address the host resolves to in turn. An IPv6 literal comes bracketed from the URL and is
// resolved without its brackets.
Fd connect_upstream(std::string host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return Fd();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (auto* at = found; at; at = at->ai_next) {
    Fd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) == 0) return fd;
  }
  return Fd();
}

// Both ends of an open tunnel and the last time either direction moved. It ends when the server closes, when
// either side fails, or when neither direction has moved for the idle limit, so a long answer streamed to a
// client that sends nothing meanwhile is not cut. The client's close reaches the server as a half-close.
class Tunnel {
 public:
  Tunnel(Fd client, Fd upstream, std::chrono::milliseconds idle)
      : client_(std::move(client)), upstream_(std::move(upstream)), idle_(idle) {
    // Non-blocking, so that a wait is always one that counts against the idle limit.
    for (int fd : {client_.get(), upstream_.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    touch();
  }

  // Copies from the client until it closes, then half-closes the upstream so the server still answers.
  void client_to_upstream() {
    if (pump(client_.get(), upstream_.get())) {
      ::shutdown(upstream_.get(), SHUT_WR);
    } else {
      end();
    }
  }

  // Copies from the server until it closes; then the whole tunnel ends.
  void upstream_to_client() {
    pump(upstream_.get(), client_.get());
    end();
  }

  void end() {
    if (ended_.exchange(true)) return;
    ::shutdown(client_.get(), SHUT_RDWR);
    ::shutdown(upstream_.get(), SHUT_RDWR);
  }

 private:
  void touch() { last_move_.store(SteadyClock::now().time_since_epoch().count()); }

  // Waits until one of `fds` is ready; false once neither direction has moved for the idle limit.
  bool ready(pollfd* fds, nfds_t count) {
    for (;;) {
      auto last = SteadyClock::time_point(SteadyClock::duration(last_move_.load()));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(last + idle_ - SteadyClock::now());
      if (left <= 0ms) return false;
      int n = ::poll(fds, count,
                     static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT32_MAX)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  bool ready(int fd, short events) {
    pollfd p{fd, events, 0};
    return ready(&p, 1);
  }

  // True when `from` reached its end of stream; false on an error, a failed write or the idle limit. The
  // bytes move through a pipe with splice, never through the process's memory; without a pipe they go through
  // a buffer.
  bool pump(int from, int to) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return copy(from, to);
    Fd drain(ends[0]), fill(ends[1]);
    ::fcntl(fill.get(), F_SETPIPE_SZ, kPipeSize);  // a larger pipe means fewer calls; the default also works
    // A splice into a socket whose peer has gone raises SIGPIPE, as a send without MSG_NOSIGNAL would: keep
    // it blocked in this thread and take it back before unblocking.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    bool ended = splice_through(from, to, fill.get(), drain.get());
    timespec now{};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ended;
  }

  // Fills the pipe from `from` while it drains into `to`, so that neither side waits for the other.
  bool splice_through(int from, int to, int fill, int drain) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    int capacity = ::fcntl(fill, F_GETPIPE_SZ);
    const auto room = static_cast<std::size_t>(capacity > 0 ? capacity : 65536);
    std::size_t held = 0;
    bool end_of_stream = false;
    for (;;) {
      bool moved = false;
      if (!end_of_stream && held < room) {
        ssize_t n = ::splice(from, nullptr, fill, nullptr, room - held, kFlags);
        if (n > 0) {
          held += static_cast<std::size_t>(n);
          moved = true;
        } else if (n == 0) {
          end_of_stream = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return false;
        }
      }
      if (held > 0) {
        ssize_t n = ::splice(drain, nullptr, to, nullptr, held, kFlags);
        if (n > 0) {
          held -= static_cast<std::size_t>(n);
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return false;
        }
      }
      if (end_of_stream && held == 0) return true;
      if (moved) {
        touch();
        continue;
      }
      pollfd fds[2];
      nfds_t count = 0;
      if (!end_of_stream && held < room) fds[count++] = {from, POLLIN, 0};
      if (held > 0) fds[count++] = {to, POLLOUT, 0};
      if (!ready(fds, count)) return false;
    }
  }

  bool copy(int from, int to) {
    char buffer[kTunnelBuffer];
    for (;;) {
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EAGAIN && ready(from, POLLIN)) continue;
        if (errno == EINTR) continue;
        return false;
      }
      touch();
      for (const char* at = buffer; n > 0;) {
        ssize_t m = ::send(to, at, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (m > 0) {
          touch();
          at += m;
          n -= m;
        } else if (!(m < 0 && (errno == EINTR || (errno == EAGAIN && ready(to, POLLOUT))))) {
          return false;
        }
      }
    }
  }

  Fd client_;
  Fd upstream_;
  std::chrono::milliseconds idle_;
  std::atomic<SteadyClock::rep> last_move_{0};
  std::atomic<bool> ended_{false};
};

void connect_tunnel(Fd& client, const url::Url& target, const std::shared_ptr<const Shared>& shared) {
  auto host = target.host();
  auto port = target.port().value_or(443);
  auto allowed = decide(shared, "CONNECT", host + ":" + std::to_string(port));
  if (!allowed) return;
  if (!*allowed) {
    send_all(client.get(), kTunnelRefused);
    return;
  }
  Fd upstream = connect_upstream(host, port);
  if (!upstream) {
    send_all(client.get(), kTunnelUnreachable);
    return;
  }
  if (!send_all(client.get(), kTunnelOpen)) return;
  auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(upstream), shared->times.tunnel_idle);
  try {
    std::thread([tunnel] { tunnel->client_to_upstream(); }).detach();
  } catch (...) {
    tunnel->end();
    return;
  }
  tunnel->upstream_to_client();
}

void plain_http_refusal(int fd, const url::Url& target, const std::shared_ptr<const Shared>& shared) {
  try {
    shared->handler("DENY_HTTP", target.href());
  } catch (...) {
  }
  send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(kPlainHttpBody.size()) +
                   "\r\nConnection: close\r\n\r\n" + std::string(kPlainHttpBody));
}

// Serves one accepted connection: one request, one answer, then the connection closes. Read errors, time-outs
// and heads or bodies that are not UTF-8 end it without an answer.
void proxy_request(Fd connection, const std::shared_ptr<const Shared>& shared) {
  int fd = connection.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !set_timeouts(fd, shared->times.io))
    return;
  auto head = read_head(fd);
  if (!head || !unicode::valid_utf8(*head)) return;

  auto words = text::words(head_lines(*head).front());
  if (words.size() != 3 || !head->ends_with("\r\n\r\n")) {
    send_all(fd, kBadRequest);
    return;
  }
  const auto method = words[0];
  const auto target = words[1];
  if (method == "POST" && target == "/tool") {
    hook_endpoint(fd, *head, shared);
    return;
  }
  const bool connect = method == "CONNECT";
  auto url = connect ? url::Url::parse("https://" + std::string(target) + "/") : url::Url::parse(target);
  if (!url || url->host().empty() || !url->username().empty() || !url->password().empty() ||
      (!connect && url->scheme() != "http")) {
    send_all(fd, kBadRequest);
    return;
  }
  if (connect) {
    connect_tunnel(connection, *url, shared);
  } else {
    plain_http_refusal(fd, *url, shared);
  }
}

// Errors of accept4 that concern one connection, or a passing shortage, and not the listener.
bool passing(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void accept_loop(Fd listener, std::shared_ptr<const Shared> shared) {
  const int pause = static_cast<int>(shared->times.accept_pause.count());
  while (!shared->stop->load()) {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) {
      try {
        std::thread(
            [shared](Fd accepted) {
              try {
                proxy_request(std::move(accepted), shared);
              } catch (...) {
              }
            },
            std::move(connection))
            .detach();
      } catch (...) {
        // The connection closes with the thread's argument.
      }
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Wake for a connection at once, or after the pause to look at `stop`.
      pollfd p{listener.get(), POLLIN, 0};
      ::poll(&p, 1, pause);
    } else if (passing(errno)) {
      std::this_thread::sleep_for(shared->times.accept_pause);
    } else {
      return;
    }
  }
}

}  // namespace

Result<Proxy> Proxy::start(ProxyHandler handler, std::chrono::milliseconds wait, ProxyTimes times) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("Cannot bind approval proxy");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail("Cannot bind approval proxy");
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("Cannot start approval proxy");

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<const Shared>(Shared{std::move(handler), wait, times, stop});
  try {
    std::thread(accept_loop, std::move(listener), std::move(shared)).detach();
  } catch (...) {
    return fail("Cannot start approval proxy");
  }
  return Proxy{std::move(stop), ntohs(address.sin_port)};
}

void proxy_env(proc::Command& command, std::uint16_t port) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  const std::pair<std::string_view, std::string_view> settings[] = {
      {"HTTPS_PROXY", proxy}, {"HTTP_PROXY", proxy}, {"ALL_PROXY", proxy}, {"https_proxy", proxy},
      {"http_proxy", proxy},  {"all_proxy", proxy},  {"NO_PROXY", ""},     {"no_proxy", ""},
  };
  for (const auto& [name, value] : settings) {
    std::erase_if(command.env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    command.env.push_back(std::string(name) + "=" + std::string(value));
  }
}

}  // namespace corvinex::approval
