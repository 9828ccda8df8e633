#include "approval/approval_proxy.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "url/url.hpp"

namespace corvinex::approval {

// What every thread of one proxy shares.
struct ProxyState {
  ProxyHandler handler;
  std::chrono::milliseconds wait;
  ProxyTimes times;
  std::shared_ptr<std::atomic<bool>> stop;

  std::mutex places;
  std::size_t hooks = 0;     // guarded by places
  std::size_t others = 0;    // guarded by places
  std::vector<Fd> added;     // listeners handed in by `Proxy::serve`, not yet taken up; guarded by places
  std::vector<Fd> answered;  // answered connections for the accept thread to end; guarded by places
  bool accepting = true;     // the accept thread still runs; guarded by places
};

namespace {

using namespace std::chrono_literals;
using Shared = ProxyState;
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

// A proxy's port is drawn from here to the last port: the dynamic ports, which the system hands out for a
// listener's own choice, all above those that need a privilege to bind. Only the relay binds it, in the
// sandbox's own network, where nothing else listens yet.
constexpr unsigned kFirstSandboxPort = 49152;

// The accept thread takes at most this many connections from one listener before it reads the heads that
// have come: fewer than half the heads' places, so that a connection whose head comes at once is read before
// newer connections can push it out.
constexpr int kAcceptBatch = 64;

// A place among the hook's or the others' that one connection took. It is given back once the last thread
// that holds it ends: the connection's own, or the decision or name lookup it started, either of which may
// outlive the connection. So a decision that never comes keeps its place, and no further thread starts in its
// stead.
class Place {
 public:
  explicit Place(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (!count_) return;
    std::lock_guard lock(shared_->places);
    --((*shared_).*count_);
  }

  // Takes one of `count`'s places when fewer than `limit` are taken.
  bool take(std::size_t Shared::*count, std::size_t limit) {
    std::lock_guard lock(shared_->places);
    if ((*shared_).*count >= limit) return false;
    ++((*shared_).*count);
    count_ = count;
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t Shared::*count_ = nullptr;
};
using Held = std::shared_ptr<const Place>;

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

// Reads exactly `length` bytes. The buffer grows with what has arrived, never ahead of it by the declared
// size.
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
// first, then what the client still sends is read and dropped for a short while: by the accept thread, in a
// place among the heads', so that no thread waits for it; by this thread once the accept thread has ended.
void close_gently(Fd connection, const std::shared_ptr<Shared>& shared) {
  int fd = connection.get();
  if (::shutdown(fd, SHUT_WR) != 0) return;
  {
    std::lock_guard lock(shared->places);
    if (shared->accepting) {
      shared->answered.push_back(std::move(connection));
      return;
    }
  }
  Deadline deadline = after(shared->times.drain);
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

// What a request line says: whether the head is whole with three words in its first line, and whether it is a
// tool call.
struct RequestLine {
  std::vector<std::string_view> words;
  bool whole = false;
  bool tool = false;
};

RequestLine request_line(std::string_view head) {
  RequestLine line;
  line.words = text::words(head_lines(head).front());
  line.whole = line.words.size() == 3 && head.ends_with("\r\n\r\n");
  line.tool = line.whole && line.words[0] == "POST" && line.words[1] == "/tool";
  return line;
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
// started; a time-out, a failed handler or a stopped proxy give false. A late answer is dropped; the worker
// holds the connection's place until it ends. Once the proxy is stopped the handler is not asked at all: its
// launch has ended.
std::optional<bool> decide(const std::shared_ptr<Shared>& shared, const Held& place, std::string kind,
                           std::string payload) {
  if (shared->stop->load()) return false;
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> answer;
    bool finished = false;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, shared, place, kind = std::move(kind), payload = std::move(payload)] {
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

// The hook's answer to a head whose length line is missing or too large, or nothing when the body may follow.
std::optional<std::string_view> refused_length(std::string_view head) {
  auto length = content_length(head);
  if (!length || *length > kBodyLimit) return kBadRequest;
  return std::nullopt;
}

void hook_endpoint(int fd, std::string_view head, const std::shared_ptr<Shared>& shared, const Held& place) {
  if (auto refused = refused_length(head)) {
    send_all(fd, *refused, after(shared->times.io));
    return;
  }
  auto length = content_length(head);
  auto body = read_body(fd, static_cast<std::size_t>(*length), after(shared->times.io));
  if (!body || !unicode::valid_utf8(*body)) return;
  auto allowed = decide(shared, place, "TOOL", std::move(*body));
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
// thread of their own, which the system's resolver ends in its own time when the answer comes too late; until
// then it holds the connection's place.
std::vector<Address> resolve(const std::string& host, std::uint16_t port, Deadline deadline,
                             const Held& place) {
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
    std::thread([lookup, place, host, service, hints] {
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
Fd connect_upstream(std::string host, std::uint16_t port, Deadline deadline, const Held& place) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (const Address& address : resolve(host, port, deadline, place)) {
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

void connect_tunnel(int client, const url::Url& target, const std::shared_ptr<Shared>& shared,
                    const Held& place) {
  auto host = target.host();
  auto port = target.port().value_or(443);
  auto allowed = decide(shared, place, "CONNECT", host + ":" + std::to_string(port));
  if (!allowed) return;
  if (!*allowed) {
    send_all(client, kTunnelRefused, after(shared->times.io));
    return;
  }
  Fd upstream = connect_upstream(host, port, after(shared->times.upstream), place);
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

// Serves one connection whose head the accept thread has read, on the thread of its place: one request, one
// answer. Read errors, time-outs and bodies that are not UTF-8 end it without an answer.
void proxy_request(int fd, const std::string& head, const std::shared_ptr<Shared>& shared,
                   const Held& place) {
  const RequestLine line = request_line(head);
  if (!line.whole) {
    send_all(fd, kBadRequest, after(shared->times.io));
    return;
  }
  if (line.tool) {
    hook_endpoint(fd, head, shared, place);
    return;
  }
  const auto method = line.words[0];
  const auto target = line.words[1];
  const bool connect = method == "CONNECT";
  auto url = connect ? url::Url::parse("https://" + std::string(target) + "/") : url::Url::parse(target);
  if (!url || url->host().empty() || !url->username().empty() || !url->password().empty() ||
      (!connect && url->scheme() != "http")) {
    send_all(fd, kBadRequest, after(shared->times.io));
    return;
  }
  if (connect) {
    connect_tunnel(fd, *url, shared, place);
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

// A connection the accept thread holds: its request head still coming or, once answered (a tool call denied
// here, or a connection its thread handed back), what the client still sends being dropped before the close.
struct Waiting {
  Fd connection;
  Deadline deadline;
  std::string head;
  bool answered = false;
  std::size_t dropped = 0;
};

// The accept thread. It accepts on every listener handed in by `Proxy::serve` and reads each connection's
// head itself, so a connection costs no thread until its request is whole and has a place; what waits for its
// head holds one of the heads' places, in order of arrival.
class Acceptor {
 public:
  explicit Acceptor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  // However the thread ends, connection threads end their connections themselves from now on.
  ~Acceptor() {
    std::lock_guard lock(shared_->places);
    shared_->accepting = false;
    shared_->answered.clear();
  }

  void run() {
    std::vector<pollfd> fds;
    // The arrival of each waiting connection in `fds`, after the listeners.
    std::vector<std::uint64_t> polled;
    for (;;) {
      {
        std::lock_guard lock(shared_->places);
        for (auto& listener : shared_->added) listeners_.push_back(std::move(listener));
        shared_->added.clear();
        for (auto& connection : shared_->answered) drain_later(std::move(connection));
        shared_->answered.clear();
        // Once stopped, the listeners close and the system refuses new connections; heads already coming are
        // still read and answered.
        if (shared_->stop->load()) {
          listeners_.clear();
          if (waiting_.empty()) return;
        }
      }
      fds.clear();
      polled.clear();
      for (const Fd& listener : listeners_) fds.push_back({listener.get(), POLLIN, 0});
      // Wake for a connection or a head at once, for a deadline when it passes, and after the pause to look
      // at `stop` and at listeners handed in meanwhile.
      const Deadline now = SteadyClock::now();
      auto timeout = shared_->times.accept_pause;
      for (const auto& [arrival, waiting] : waiting_) {
        fds.push_back({waiting.connection.get(), POLLIN, 0});
        polled.push_back(arrival);
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(waiting.deadline - now));
      }
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max(timeout, 0ms).count()));
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(shared_->times.accept_pause);
      const std::size_t listening = listeners_.size();
      for (std::size_t i = listening; ready > 0 && i-- > 0;) {
        if (fds[i].revents && !accept_from(listeners_[i].get()))
          listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
        if (!fds[listening + i].revents) continue;
        // Gone when a newer connection took its place meanwhile.
        if (auto waiting = waiting_.find(polled[i]); waiting != waiting_.end()) advance(waiting);
      }
      // Time is up: closed without an answer, or at the end of an answered connection's drain.
      const Deadline later = SteadyClock::now();
      std::erase_if(waiting_, [&](const auto& entry) { return entry.second.deadline <= later; });
    }
  }

 private:
  using Entry = std::map<std::uint64_t, Waiting>::iterator;

  // Takes the connections waiting on `listener`; false when the listener itself failed. A connection beyond
  // the heads' places closes the one that has waited longest, without an answer.
  bool accept_from(int listener) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (!passing(errno)) return false;
        std::this_thread::sleep_for(shared_->times.accept_pause);
        return true;
      }
      // Its head may have come with it.
      read_head(hold(Waiting{std::move(connection), after(shared_->times.io), {}, false, 0}));
    }
    return true;
  }

  // Holds a connection in a place among the heads'; when all are taken, the one that has waited longest
  // closes.
  Entry hold(Waiting waiting) {
    if (waiting_.size() >= kHeadPlaces) waiting_.erase(waiting_.begin());
    return waiting_.emplace(arrivals_++, std::move(waiting)).first;
  }

  // An answered connection whose sending side is shut: what the client still sends is dropped until its end,
  // the drain limit or the drain's time, whichever comes first.
  void drain_later(Fd connection) {
    hold(Waiting{std::move(connection), after(shared_->times.drain), {}, true, 0});
  }

  void advance(Entry entry) {
    if (entry->second.answered) {
      drain(entry);
    } else {
      read_head(entry);
    }
  }

  // Takes what has arrived of the head, up to its blank line or the size limit, and nothing after it: the
  // bytes are looked at before they are taken, so the hook body stays in the socket.
  void read_head(Entry entry) {
    Waiting& waiting = entry->second;
    const int fd = waiting.connection.get();
    ssize_t n = ::recv(fd, buffer_, kHeadLimit - waiting.head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      waiting_.erase(entry);
      return;
    }
    const std::size_t had = waiting.head.size();
    waiting.head.append(buffer_, static_cast<std::size_t>(n));
    auto end = waiting.head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
    const std::size_t take = end == std::string::npos ? static_cast<std::size_t>(n) : end + 4 - had;
    waiting.head.resize(had + take);
    // The peeked bytes are queued, so this takes exactly them.
    for (std::size_t taken = 0; taken < take;) {
      ssize_t m = ::recv(fd, buffer_, take - taken, MSG_DONTWAIT);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        waiting_.erase(entry);
        return;
      }
      taken += static_cast<std::size_t>(m);
    }
    if (end == std::string::npos && waiting.head.size() < kHeadLimit) return;
    dispatch(entry);
  }

  // A head that is not UTF-8 closes without an answer. Any other takes a place of the hook's (a tool call) or
  // of the others' and a thread of its own for the rest of its request; a tool call without a place is denied
  // here, other requests without a place are closed without an answer.
  void dispatch(Entry entry) {
    Waiting& waiting = entry->second;
    if (!unicode::valid_utf8(waiting.head)) {
      waiting_.erase(entry);
      return;
    }
    const bool tool = request_line(waiting.head).tool;
    auto place = std::make_shared<Place>(shared_);
    if (!(tool ? place->take(&Shared::hooks, kHookPlaces) : place->take(&Shared::others, kMaxConnections))) {
      if (tool) {
        deny(entry);
      } else {
        waiting_.erase(entry);
      }
      return;
    }
    Fd connection = std::move(waiting.connection);
    std::string head = std::move(waiting.head);
    waiting_.erase(entry);
    try {
      std::thread([shared = shared_, place = Held(std::move(place)), connection = std::move(connection),
                   head = std::move(head)]() mutable {
        try {
          proxy_request(connection.get(), head, shared, place);
        } catch (...) {
        }
        try {
          close_gently(std::move(connection), shared);
        } catch (...) {
        }
      }).detach();
    } catch (...) {
      // No thread: the connection closes without an answer and gives its place back.
    }
  }

  // A tool call that found the hook's places taken keeps its head's place while it is answered "deny" without
  // asking (or the bad-request answer, as any hook request whose length is unusable), so these answers are
  // bounded too. Its body is not read: what the client still sends is dropped for a short while, as after
  // every answer.
  void deny(Entry entry) {
    Waiting& waiting = entry->second;
    const int fd = waiting.connection.get();
    const auto refused = refused_length(waiting.head);
    const std::string answer = refused ? std::string(*refused) : hook_answer(false);
    // A connection that has just sent its head takes an answer this short at once.
    if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(answer.size()) ||
        ::shutdown(fd, SHUT_WR) != 0) {
      waiting_.erase(entry);
      return;
    }
    waiting.answered = true;
    waiting.head = std::string();
    waiting.deadline = after(shared_->times.drain);
  }

  void drain(Entry entry) {
    Waiting& waiting = entry->second;
    for (;;) {
      ssize_t n = ::recv(waiting.connection.get(), buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0 || (waiting.dropped += static_cast<std::size_t>(n)) >= kDrainLimit) {
        waiting_.erase(entry);
        return;
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  std::vector<Fd> listeners_;
  // By order of arrival: the first is the one that has waited longest.
  std::map<std::uint64_t, Waiting> waiting_;
  std::uint64_t arrivals_ = 0;
  char buffer_[kHeadLimit];
};

}  // namespace

Result<Proxy> Proxy::start(ProxyHandler handler, std::chrono::milliseconds wait, ProxyTimes times) {
  const Failure cannot = fail("Cannot start approval proxy");
  std::array<std::uint8_t, 2> bytes{};
  if (!random::try_entropy(bytes)) return cannot;
  const auto drawn = static_cast<unsigned>(bytes[0]) << 8 | bytes[1];
  const auto port = static_cast<std::uint16_t>(kFirstSandboxPort + drawn % (65536 - kFirstSandboxPort));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shared> shared;
  try {
    shared = std::make_shared<Shared>();
  } catch (...) {
    return cannot;
  }
  shared->handler = std::move(handler);
  shared->wait = wait;
  shared->times = times;
  shared->stop = stop;
  Proxy proxy{std::move(stop), port, shared};
  try {
    std::thread([shared = std::move(shared)]() mutable {
      try {
        Acceptor(std::move(shared)).run();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    return cannot;
  }
  return proxy;
}

Result<void> Proxy::serve(Fd listener) const {
  const Failure cannot = fail("Cannot start approval proxy");
  if (!state || !listener || state->stop->load()) return cannot;
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return cannot;
  try {
    std::lock_guard lock(state->places);
    state->added.push_back(std::move(listener));
  } catch (...) {
    return cannot;
  }
  return ok();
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
