#include "approval/approval_proxy.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "approval/approval_text.hpp"
#include "base/fd.hpp"
#include "base/unicode.hpp"
#include "url/url.hpp"

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

constexpr std::size_t kHeadLimit = 16384;
constexpr std::uint64_t kBodyLimit = 1048576;
constexpr std::size_t kTunnelBuffer = 64 * 1024;
// Input a client still sends after its answer is read and dropped up to this much before the close.
constexpr std::size_t kDrainLimit = 256 * 1024;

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

  std::mutex places;
  // Connections reading their head, by order of arrival: the first is the one that has waited longest.
  std::map<std::uint64_t, int> heads;  // guarded by places
  std::uint64_t arrivals = 0;          // guarded by places
  std::size_t hooks = 0;               // guarded by places
  std::size_t others = 0;              // guarded by places
};

Deadline after(std::chrono::milliseconds limit) { return SteadyClock::now() + limit; }

// Waits until `fd` reports one of `events` (or an error, which the next call on it shows); false once
// `deadline` has passed.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The sockets are non-blocking; every read and write waits at most until its deadline.
bool send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (!(n < 0 && (errno == EINTR || (errno == EAGAIN && wait_for(fd, POLLOUT, deadline))))) {
      return false;
    }
  }
  return true;
}

// Some bytes, at most `size`: their count, 0 at the end of the stream, -1 on an error or the deadline.
ssize_t receive(int fd, char* out, std::size_t size, Deadline deadline, int flags = 0) {
  for (;;) {
    ssize_t n = ::recv(fd, out, size, flags);
    if (n >= 0) return n;
    if (errno == EINTR || (errno == EAGAIN && wait_for(fd, POLLIN, deadline))) continue;
    return -1;
  }
}

// Reads the head up to its blank line or the size limit, whichever comes first, and nothing after it: the
// bytes are looked at before they are taken, so the hook body stays in the socket.
std::optional<std::string> read_head(int fd, Deadline deadline) {
  std::string head;
  char buffer[kHeadLimit];
  while (head.size() < kHeadLimit) {
    ssize_t n = receive(fd, buffer, kHeadLimit - head.size(), deadline, MSG_PEEK);
    if (n <= 0) return std::nullopt;
    std::size_t had = head.size();
    head.append(buffer, static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
    std::size_t take = end == std::string::npos ? static_cast<std::size_t>(n) : end + 4 - had;
    head.resize(had + take);
    // The peeked bytes are queued, so this takes exactly them.
    for (std::size_t taken = 0; taken < take;) {
      ssize_t m = receive(fd, buffer, take - taken, deadline);
      if (m <= 0) return std::nullopt;
      taken += static_cast<std::size_t>(m);
    }
    if (end != std::string::npos) break;
  }
  return head;
}

// Reads exactly `length` bytes. The buffer grows with what has arrived, never ahead of it by the declared size.
std::optional<std::string> read_body(int fd, std::size_t length, Deadline deadline) {
  std::string body;
  char buffer[16384];
  while (body.size() < length) {
    ssize_t n = receive(fd, buffer, std::min(sizeof buffer, length - body.size()), deadline);
    if (n <= 0) return std::nullopt;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

// Ends a connection so that the client reads the whole answer and then its end: a close with unread input
// would reset the connection and could take the answer's last bytes with it. The sending side is shut down
// first, then what the client still sends is read and dropped for a short while.
void close_gently(Fd connection, std::chrono::milliseconds drain) {
  int fd = connection.get();
  if (::shutdown(fd, SHUT_WR) != 0) return;
  Deadline deadline = after(drain);
  char buffer[16384];
  for (std::size_t dropped = 0; dropped < kDrainLimit;) {
    ssize_t n = receive(fd, buffer, sizeof buffer, deadline);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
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
// started; a time-out, a failed handler or a stopped proxy give false. A late answer is dropped. Once the
// proxy is stopped the handler is not asked at all: its launch has ended.
std::optional<bool> decide(const std::shared_ptr<Shared>& shared, std::string kind, std::string payload) {
  if (shared->stop->load()) return false;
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

// `ask`: whether the handler decides; a tool call that got no place of its own is denied without asking.
void hook_endpoint(int fd, std::string_view head, const std::shared_ptr<Shared>& shared, bool ask) {
  auto length = content_length(head);
  if (!length || *length > kBodyLimit) {
    send_all(fd, kBadRequest, after(shared->times.io));
    return;
  }
  auto body = read_body(fd, static_cast<std::size_t>(*length), after(shared->times.io));
  if (!body || !unicode::valid_utf8(*body)) return;
  std::optional<bool> allowed = false;
  if (ask) allowed = decide(shared, "TOOL", std::move(*body));
  if (!allowed) return;
  send_all(fd, hook_answer(*allowed), after(shared->times.io));
}

struct Address {
  int family = 0, type = 0, protocol = 0;
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::vector<Address> addresses_of(const addrinfo* list) {
  std::vector<Address> out;
  for (const auto* at = list; at; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address{at->ai_family, at->ai_socktype, at->ai_protocol, {}, at->ai_addrlen};
    std::memcpy(&address.storage, at->ai_addr, at->ai_addrlen);
    out.push_back(address);
  }
  return out;
}

// The addresses of `host`, or none when it does not resolve before `deadline`. Names are looked up on a
// thread of their own, which the system's resolver ends in its own time when the answer comes too late.
std::vector<Address> resolve(const std::string& host, std::uint16_t port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    return addresses_of(found);
  }
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<Address> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = AI_NUMERICSERV;
  try {
    std::thread([lookup, host, service, hints] {
      std::vector<Address> addresses;
      addrinfo* list = nullptr;
      if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
        try {
          addresses = addresses_of(list);
        } catch (...) {
        }
        ::freeaddrinfo(list);
      }
      std::lock_guard lock(lookup->mutex);
      lookup->addresses = std::move(addresses);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {
    return {};
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return {};
  return std::move(lookup->addresses);
}

// Connects to every address the host resolves to in turn, all before `deadline`. An IPv6 literal comes
// bracketed from the URL and is resolved without its brackets.
Fd connect_upstream(std::string host, std::uint16_t port, Deadline deadline) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (const Address& address : resolve(host, port, deadline)) {
    Fd fd(::socket(address.family, address.type | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) return fd;
    if (errno != EINPROGRESS) continue;
    if (!wait_for(fd.get(), POLLOUT, deadline)) return Fd();
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return fd;
  }
  return Fd();
}

// One direction of a tunnel: bytes read from `from` wait in the buffer until `to` takes them.
struct Flow {
  int from = -1, to = -1;
  char buffer[kTunnelBuffer];
  std::size_t start = 0, end = 0;
  bool ended = false;     // `from` reached its end of stream
  bool shut = false;      // and `to` was told so
  bool holding() const { return start < end; }
  bool wants_input() const { return !ended && !holding(); }
};

// Moves what can move now without waiting: true when anything moved, false when nothing could; nothing on an
// error of either side.
std::optional<bool> step(Flow& flow) {
  bool moved = false;
  if (flow.wants_input()) {
    ssize_t n = ::recv(flow.from, flow.buffer, sizeof flow.buffer, 0);
    if (n > 0) {
      flow.start = 0;
      flow.end = static_cast<std::size_t>(n);
      moved = true;
    } else if (n == 0) {
      flow.ended = true;
      moved = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      return std::nullopt;
    }
  }
  if (flow.holding()) {
    ssize_t n = ::send(flow.to, flow.buffer + flow.start, flow.end - flow.start, MSG_NOSIGNAL);
    if (n > 0) {
      flow.start += static_cast<std::size_t>(n);
      moved = true;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return std::nullopt;
    }
  }
  if (flow.ended && !flow.holding() && !flow.shut) {
    ::shutdown(flow.to, SHUT_WR);
    flow.shut = true;
  }
  return moved;
}

// Relays both directions on this thread until the server's side ends (after its last bytes reached the
// client), either side fails, or neither direction has moved for `idle`; so a long answer streamed to a
// client that sends nothing meanwhile is not cut. The client's end reaches the server as a half-close. Each
// socket is polled only for what can move next: input while its buffer is empty, output while it holds bytes.
void relay(int client, int upstream, std::chrono::milliseconds idle) {
  // A side that does not read gets no more than this of bytes it has not been sent yet: beyond it, the bytes
  // wait in the way before it, and the proxy, once the way is full, waits too. Bytes in flight are not
  // limited, so a side that reads gets them as fast as before.
  const int unsent = 256 * 1024;
  for (int fd : {client, upstream}) ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  auto flows = std::make_unique<Flow[]>(2);
  Flow& up = flows[0];
  Flow& down = flows[1];
  up.from = down.to = client;
  up.to = down.from = upstream;
  Deadline quiet_until = after(idle);
  for (;;) {
    auto moved_up = step(up);
    auto moved_down = step(down);
    if (!moved_up || !moved_down) return;
    if (down.ended && !down.holding()) return;
    if (*moved_up || *moved_down) {
      quiet_until = after(idle);
      continue;
    }
    short client_events = static_cast<short>((up.wants_input() ? POLLIN : 0) | (down.holding() ? POLLOUT : 0));
    short upstream_events = static_cast<short>((down.wants_input() ? POLLIN : 0) | (up.holding() ? POLLOUT : 0));
    pollfd fds[2] = {{client_events ? client : -1, client_events, 0},
                     {upstream_events ? upstream : -1, upstream_events, 0}};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_until - SteadyClock::now());
    if (left <= 0ms) return;
    int n = ::poll(fds, 2, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX)));
    if (n < 0 && errno != EINTR) return;
  }
}

void connect_tunnel(int client, const url::Url& target, const std::shared_ptr<Shared>& shared) {
  auto host = target.host();
  auto port = target.port().value_or(443);
  auto allowed = decide(shared, "CONNECT", host + ":" + std::to_string(port));
  if (!allowed) return;
  if (!*allowed) {
    send_all(client, kTunnelRefused, after(shared->times.io));
    return;
  }
  Fd upstream = connect_upstream(host, port, after(shared->times.upstream));
  if (!upstream) {
    send_all(client, kTunnelUnreachable, after(shared->times.io));
    return;
  }
  if (!send_all(client, kTunnelOpen, after(shared->times.io))) return;
  relay(client, upstream.get(), shared->times.tunnel_idle);
}

void plain_http_refusal(int fd, const url::Url& target, const std::shared_ptr<Shared>& shared) {
  if (!shared->stop->load()) {
    try {
      shared->handler("DENY_HTTP", target.href());
    } catch (...) {
    }
  }
  send_all(fd,
           "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(kPlainHttpBody.size()) +
               "\r\nConnection: close\r\n\r\n" + std::string(kPlainHttpBody),
           after(shared->times.io));
}

// Serves one accepted connection: one request, one answer. Read errors, time-outs and heads or bodies that
// are not UTF-8 end it without an answer. The whole head must arrive within the I/O limit of the accept.
void proxy_request(int fd, std::uint64_t arrival, const std::shared_ptr<Shared>& shared) {
  auto head = read_head(fd, after(shared->times.io));
  const bool readable = head && unicode::valid_utf8(*head);
  std::vector<std::string_view> words;
  if (readable) words = text::words(head_lines(*head).front());
  const bool whole = words.size() == 3 && head->ends_with("\r\n\r\n");
  const bool tool = whole && words[0] == "POST" && words[1] == "/tool";

  // The head's place is given up for one of the hook's (a tool call) or one of the others (anything else). A
  // tool call that finds the hook's places taken keeps its head's place while it is denied, so that those
  // answers are bounded too.
  std::size_t Shared::*place = nullptr;
  {
    std::lock_guard lock(shared->places);
    auto waiting = shared->heads.find(arrival);
    if (waiting == shared->heads.end()) return;  // shut down to make room for a newer connection
    if (!readable) {
      shared->heads.erase(waiting);
      return;
    }
    if (!tool || shared->hooks < kHookPlaces) {
      shared->heads.erase(waiting);
      place = tool ? &Shared::hooks : &Shared::others;
      if ((*shared).*place >= (tool ? kHookPlaces : kMaxConnections)) return;
      ++((*shared).*place);
    }
  }
  struct Release {
    Shared& shared;
    std::size_t Shared::*place;
    std::uint64_t arrival;
    ~Release() {
      std::lock_guard lock(shared.places);
      if (place) {
        --(shared.*place);
      } else {
        shared.heads.erase(arrival);
      }
    }
  } release{*shared, place, arrival};

  if (!whole) {
    send_all(fd, kBadRequest, after(shared->times.io));
    return;
  }
  if (tool) {
    hook_endpoint(fd, *head, shared, place != nullptr);
    return;
  }
  const auto method = words[0];
  const auto target = words[1];
  const bool connect = method == "CONNECT";
  auto url = connect ? url::Url::parse("https://" + std::string(target) + "/") : url::Url::parse(target);
  if (!url || url->host().empty() || !url->username().empty() || !url->password().empty() ||
      (!connect && url->scheme() != "http")) {
    send_all(fd, kBadRequest, after(shared->times.io));
    return;
  }
  if (connect) {
    connect_tunnel(fd, *url, shared);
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

// An accepted connection and its place among those waiting for their head.
struct Accepted {
  Fd connection;
  std::uint64_t arrival = 0;
};

// Gives the connection a place among those waiting for their head; when all are taken, the one that has
// waited longest is shut down (its thread then ends without an answer) and gives its place up.
std::uint64_t wait_for_head(Shared& shared, int fd) {
  std::lock_guard lock(shared.places);
  if (shared.heads.size() >= kHeadPlaces) {
    auto oldest = shared.heads.begin();
    ::shutdown(oldest->second, SHUT_RDWR);
    shared.heads.erase(oldest);
  }
  const std::uint64_t arrival = shared.arrivals++;
  shared.heads.emplace(arrival, fd);
  return arrival;
}

void accept_loop(Fd listener, std::shared_ptr<Shared> shared) {
  const int pause = static_cast<int>(shared->times.accept_pause.count());
  while (!shared->stop->load()) {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) {
      std::unique_ptr<Accepted> accepted;
      try {
        accepted = std::make_unique<Accepted>();
      } catch (...) {
        continue;
      }
      accepted->arrival = wait_for_head(*shared, connection.get());
      accepted->connection = std::move(connection);
      Accepted* handed = accepted.get();
      try {
        std::thread([shared, handed] {
          std::unique_ptr<Accepted> owned(handed);
          try {
            proxy_request(owned->connection.get(), owned->arrival, shared);
          } catch (...) {
          }
          // Whatever ended the request, its place among the heads is given up before the descriptor closes.
          {
            std::lock_guard lock(shared->places);
            shared->heads.erase(owned->arrival);
          }
          try {
            close_gently(std::move(owned->connection), shared->times.drain);
          } catch (...) {
          }
        }).detach();
        accepted.release();
      } catch (...) {
        // No thread: the connection gives its place up before it closes, so that no later shutdown can reach
        // a descriptor that has been reused meanwhile.
        std::lock_guard lock(shared->places);
        shared->heads.erase(accepted->arrival);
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
  std::shared_ptr<Shared> shared;
  try {
    shared = std::make_shared<Shared>();
  } catch (...) {
    return fail("Cannot start approval proxy");
  }
  shared->handler = std::move(handler);
  shared->wait = wait;
  shared->times = times;
  shared->stop = stop;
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
