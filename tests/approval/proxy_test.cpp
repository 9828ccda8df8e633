#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "approval/approval_proxy.hpp"
#include "base/fd.hpp"
#include "support/cpu_time.hpp"
#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/small_writes.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace corvinex::approval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Call = std::pair<std::string, std::string>;
using Policy = std::function<bool(const std::string& kind, const std::string& payload)>;

const std::string kAllowBody =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
    R"("permissionDecisionReason":"Local device approval"}})";
const std::string kDenyBody =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
    R"("permissionDecisionReason":"Local device approval"}})";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
const std::string kTunnelRefused = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
const std::string kTunnelOpen = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string kPlainBody = "Plain HTTP is disabled; use HTTPS through CONNECT.\n";
const std::string kPlainRefused =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 51\r\nConnection: close\r\n\r\n" + kPlainBody;

std::string hook_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The decisions the proxy asked for; shared with the proxy's threads, which may outlive a test's scope.
class Recorder {
 public:
  explicit Recorder(Policy policy) : policy_(std::move(policy)) {}

  static ProxyHandler handler(const std::shared_ptr<Recorder>& self) {
    return
        [self](const std::string& kind, const std::string& payload) { return self->decide(kind, payload); };
  }

  // Holds every decision until `release`.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool wait_for_calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return calls_.size() >= count; });
  }

 private:
  bool decide(const std::string& kind, const std::string& payload) {
    std::unique_lock lock(mutex_);
    calls_.emplace_back(kind, payload);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return policy_(kind, payload);
  }

  Policy policy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool held_ = false;
};

Fd connect_to(std::uint16_t port, bool ipv6 = false) {
  Fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  return result == 0 ? std::move(fd) : Fd();
}

void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes, or `exactly` bytes when given; gives up after `limit`.
std::string receive(int fd, std::chrono::milliseconds limit = 5s, std::size_t exactly = SIZE_MAX) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < exactly) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, exactly - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string round_trip(std::uint16_t port, std::string_view request) {
  Fd fd = connect_to(port);
  EXPECT_TRUE(fd.valid());
  send_text(fd.get(), request);
  return receive(fd.get());
}

// Reads until the peer ends the connection: the bytes, and whether the end was a clean close rather than a
// reset or the time limit.
std::pair<std::string, bool> receive_to_end(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {out, false};
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return {out, true};
    if (n < 0) return {out, false};
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() { return testing::own_status("VmRSS") * 1024; }

// A port that refuses connections: bound once, then closed.
std::uint16_t closed_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A plain TCP listener on loopback that runs `serve` on the one connection it accepts.
class Upstream {
 public:
  Upstream(std::function<void(int)> serve, bool ipv6 = false) {
    listener_ = Fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (ipv6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(address), sizeof *address);
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(address), sizeof *address);
    }
    ::listen(listener_.get(), 4);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&storage), &size);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) serve(connection.get());
    });
  }
  ~Upstream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Hands the proxy a loopback listener of the test's own (the proxy listens on nothing by itself) and answers
// its port.
std::uint16_t serve_on_loopback(const Proxy& proxy) {
  std::uint16_t port = 0;
  EXPECT_TRUE(proxy.serve(Fd(testing::listen_on_loopback(SOMAXCONN, port))).ok());
  return port;
}

class ProxyTest : public ::testing::Test {
 protected:
  void start(Policy policy, std::chrono::milliseconds wait = 5s, ProxyTimes times = {.io = 2s}) {
    recorder_ = std::make_shared<Recorder>(std::move(policy));
    auto started = Proxy::start(Recorder::handler(recorder_), wait, times);
    ASSERT_TRUE(started.ok());
    proxy_ = std::move(started).value();
    port_ = serve_on_loopback(proxy_);
  }
  void TearDown() override {
    if (recorder_) recorder_->release();
    if (proxy_.stop) proxy_.stop->store(true);
  }

  testing::ProcessResult curl(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "/usr/bin/curl");
    return testing::run_process(args, input, {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin"});
  }

  testing::TempDir home_;
  std::shared_ptr<Recorder> recorder_;
  Proxy proxy_;
  std::uint16_t port_ = 0;  // the test's listener that the proxy serves
};

TEST_F(ProxyTest, HookAnswersTheRealCurlHookCommand) {
  start([](const std::string&, const std::string& payload) {
    return payload.find("\"ls\"") != std::string::npos;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/tool";
  const std::string allowed =
      R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})";
  const std::string denied =
      R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm"}})";
  for (const auto& [body, answer] : {std::pair{allowed, kAllowBody}, std::pair{denied, kDenyBody}}) {
    auto run = curl({"--silent", "--show-error", "--fail", "--noproxy", "*", "--max-time", "605",
                     "--data-binary", "@-", url},
                    body);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, answer);
  }
  EXPECT_EQ(recorder_->calls(), (std::vector<Call>{{"TOOL", allowed}, {"TOOL", denied}}));
}

TEST_F(ProxyTest, RequestRules) {
  start([](const std::string& kind, const std::string&) { return kind == "TOOL"; });
  const std::string mib(1048576, 'a');
  std::string long_head = "POST /tool HTTP/1.1\r\nX: ";
  long_head += std::string(16384 - long_head.size(), 'x');
  std::string full_head = "POST /tool HTTP/1.1\r\nContent-Length: 2\r\nX: ";
  full_head += std::string(16384 - full_head.size() - 4, 'x') + "\r\n\r\n{}";
  struct Row {
    std::string request;
    std::string answer;
    std::optional<Call> call;
  };
  const Row rows[] = {
      {"POST /tool HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}", hook_answer(kAllowBody), Call{"TOOL", "{}"}},
      {"POST /tool HTTP/1.1\r\nCONTENT-LENGTH:\t+2 \r\n\r\n{}", hook_answer(kAllowBody), Call{"TOOL", "{}"}},
      {"POST /tool HTTP/1.1\r\nContent-Length: 2x\r\nContent-Length: 3\r\n\r\n[1]", hook_answer(kAllowBody),
       Call{"TOOL", "[1]"}},
      {"POST /tool HTTP/1.1\r\nContent-Length : 2\r\n\r\n{}", kBadRequest, std::nullopt},
      {"POST /tool HTTP/1.1\r\nHost: x\r\n\r\n{}", kBadRequest, std::nullopt},
      {"POST /tool HTTP/1.1\r\nContent-Length: -2\r\n\r\n{}", kBadRequest, std::nullopt},
      {"POST /tool HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", kBadRequest, std::nullopt},
      {"POST /tool HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", kBadRequest, std::nullopt},
      {"POST /tool HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + mib, hook_answer(kAllowBody),
       Call{"TOOL", mib}},
      {"POST /tool\r\nContent-Length: 2\r\n\r\n{}", kBadRequest, std::nullopt},
      {"POST /tool HTTP/1.1 extra\r\nContent-Length: 2\r\n\r\n{}", kBadRequest, std::nullopt},
      {long_head, kBadRequest, std::nullopt},
      {full_head, hook_answer(kAllowBody), Call{"TOOL", "{}"}},
      {"GET /path HTTP/1.1\r\n\r\n", kBadRequest, std::nullopt},
      {"GET https://example.test/ HTTP/1.1\r\n\r\n", kBadRequest, std::nullopt},
      {"GET http://user@example.test/ HTTP/1.1\r\n\r\n", kBadRequest, std::nullopt},
      {"GET http://EXAMPLE.test:80/a?b HTTP/1.1\r\n\r\n", kPlainRefused,
       Call{"DENY_HTTP", "http://example.test/a?b"}},
      {"CONNECT Example.TEST HTTP/1.1\r\n\r\n", kTunnelRefused, Call{"CONNECT", "example.test:443"}},
      {"CONNECT example.test:8443 HTTP/1.1\r\n\r\n", kTunnelRefused, Call{"CONNECT", "example.test:8443"}},
      {"CONNECT user@example.test:443 HTTP/1.1\r\n\r\n", kBadRequest, std::nullopt},
      {"CONNECT example.test:99999 HTTP/1.1\r\n\r\n", kBadRequest, std::nullopt},
      // Heads and bodies that are not UTF-8 end the connection with nothing written.
      {"GET http://x.test/\xff HTTP/1.1\r\n\r\n", "", std::nullopt},
      {"POST /tool HTTP/1.1\r\nContent-Length: 1\r\n\r\n\xff", "", std::nullopt},
  };
  for (const auto& row : rows) {
    auto before = recorder_->calls().size();
    EXPECT_EQ(round_trip(port_, row.request), row.answer) << row.request.substr(0, 80);
    auto calls = recorder_->calls();
    if (row.call) {
      ASSERT_EQ(calls.size(), before + 1) << row.request.substr(0, 80);
      EXPECT_EQ(calls.back(), *row.call);
    } else {
      EXPECT_EQ(calls.size(), before) << row.request.substr(0, 80);
    }
  }
}

TEST_F(ProxyTest, PlainHttpThroughRealCurl) {
  start([](const std::string&, const std::string&) { return true; });
  auto run = curl({"--silent", "-x", "http://127.0.0.1:" + std::to_string(port_), "http://example.test/x",
                   "--write-out", "%{http_code}"});
  EXPECT_EQ(run.out, kPlainBody + "403");
  EXPECT_EQ(recorder_->calls(), (std::vector<Call>{{"DENY_HTTP", "http://example.test/x"}}));
}

TEST_F(ProxyTest, TunnelWithRealCurlAndTls) {
  start([](const std::string& kind, const std::string&) { return kind == "CONNECT"; });
  testing::TempDir dir;
  auto body = std::make_shared<const std::string>(testing::TlsServer::pattern(24 * 1024 * 1024 + 5));
  testing::TlsServer server(dir.path(), body);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port_);
  const std::string target = "https://localhost:" + std::to_string(server.port()) + "/big";

  auto out = dir / "download";
  auto run = curl({"--silent", "--show-error", "--fail", "-x", proxy, "--cacert",
                   server.certificate().string(), "-o", out.string(), target});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(testing::read_text(out) == *body);
  EXPECT_EQ(recorder_->calls(),
            (std::vector<Call>{{"CONNECT", "localhost:" + std::to_string(server.port())}}));

  // Refused: curl sees the 403 of the tunnel and nothing reaches the server.
  recorder_ = std::make_shared<Recorder>([](const std::string&, const std::string&) { return false; });
  auto refusing = Proxy::start(Recorder::handler(recorder_), 5s);
  ASSERT_TRUE(refusing.ok());
  auto refused = curl({"--silent", "--show-error", "-x",
                       "http://127.0.0.1:" + std::to_string(serve_on_loopback(*refusing)), "--cacert",
                       server.certificate().string(), target});
  refusing->stop->store(true);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("403"), std::string::npos) << refused.err;
  EXPECT_EQ(recorder_->calls().size(), 1u);
}

TEST_F(ProxyTest, TunnelTargets) {
  start([](const std::string&, const std::string&) { return true; });
  // A closed port: the decision allows, the connection fails.
  auto port = closed_port();
  EXPECT_EQ(round_trip(port_, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");

  // An IPv6 literal is decided with its brackets and reached without them; bytes pass both ways.
  Upstream upstream(
      [](int fd) {
        auto question = receive(fd, 5s, 4);
        send_text(fd, question == "ping" ? "pong" : "what");
      },
      true);
  Fd client = connect_to(port_);
  send_text(client.get(), "CONNECT [::1]:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(client.get(), 5s, kTunnelOpen.size()), kTunnelOpen);
  send_text(client.get(), "ping");
  EXPECT_EQ(receive(client.get()), "pong");
  EXPECT_EQ(recorder_->calls(), (std::vector<Call>{{"CONNECT", "127.0.0.1:" + std::to_string(port)},
                                                   {"CONNECT", "[::1]:" + std::to_string(upstream.port())}}));
}

TEST_F(ProxyTest, TunnelEndsOnlyWhenBothDirectionsAreIdle) {
  const auto idle = 300ms;
  start([](const std::string&, const std::string&) { return true; }, 5s, {.io = 2s, .tunnel_idle = idle});
  auto open_tunnel = [&](std::uint16_t port) {
    Fd client = connect_to(port_);
    send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receive(client.get(), 5s, kTunnelOpen.size()), kTunnelOpen);
    return client;
  };

  // A long answer streamed to a client that sends nothing: each gap is below the limit, the whole is far
  // above. The server, like a TLS server, gives up as soon as its client's side closes.
  {
    Upstream streaming([](int fd) {
      for (int i = 0; i < 10; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) return;  // the client closed its side: stop sending
        send_text(fd, "chunk" + std::to_string(i) + ";");
      }
    });
    Fd client = open_tunnel(streaming.port());
    EXPECT_EQ(receive(client.get()),
              "chunk0;chunk1;chunk2;chunk3;chunk4;chunk5;chunk6;chunk7;chunk8;chunk9;");
  }
  // A long upload to a server that answers only at the end.
  {
    Upstream collecting([](int fd) {
      auto upload = receive(fd, 5s, 10);
      send_text(fd, "got " + upload);
    });
    Fd client = open_tunnel(collecting.port());
    for (int i = 0; i < 10; ++i) {
      send_text(client.get(), std::to_string(i));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(receive(client.get()), "got 0123456789");
  }
  // Both directions silent: the tunnel ends after the limit.
  {
    Upstream silent([](int fd) { receive(fd, 5s); });
    Fd client = open_tunnel(silent.port());
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(client.get(), 5s), "");
    auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, idle - 50ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(ProxyTest, ClientLeavingMidStreamRaisesNoSignal) {
  ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE from the tunnel would end this test's process
  start([](const std::string&, const std::string&) { return true; });
  std::atomic<bool> upstream_saw_the_end{false};
  Upstream flooding([&](int fd) {
    const std::string block(65536, 'z');
    while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    upstream_saw_the_end = true;
  });
  {
    Fd client = connect_to(port_);
    send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(flooding.port()) + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(receive(client.get(), 5s, kTunnelOpen.size() + 100).substr(0, kTunnelOpen.size()), kTunnelOpen);
    linger abort{1, 0};  // close with a reset while data is still coming
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  for (int i = 0; i < 500 && !upstream_saw_the_end; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(upstream_saw_the_end);
}

TEST_F(ProxyTest, StopRefusesWaitingDecisionsAndNewConnections) {
  start([](const std::string&, const std::string&) { return true; });
  recorder_->hold();
  Fd hook = connect_to(port_);
  send_text(hook.get(), "POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  Fd tunnel = connect_to(port_);
  send_text(tunnel.get(), "CONNECT example.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(recorder_->wait_for_calls(2));

  proxy_.stop->store(true);
  recorder_->release();
  EXPECT_EQ(receive(hook.get()), hook_answer(kDenyBody));
  EXPECT_EQ(receive(tunnel.get()), kTunnelRefused);

  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !connect_to(port_).valid();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(ProxyTest, SlowDecisionsAndSilentClients) {
  start([](const std::string&, const std::string&) { return true; }, 200ms, {.io = 300ms});
  // A decision that outlasts the wait is a deny; its late answer is dropped.
  recorder_->hold();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(round_trip(port_, "POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"), hook_answer(kDenyBody));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  recorder_->release();

  // A client that never finishes its head is dropped without an answer after the read time-out.
  Fd silent = connect_to(port_);
  send_text(silent.get(), "POST /tool HTTP/1.1\r\n");
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(receive(silent.get(), 5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
}

TEST_F(ProxyTest, NoDescriptorReachesAChild) {
  start([](const std::string&, const std::string&) { return true; });
  Upstream upstream([](int fd) { receive(fd, 5s); });
  Fd client = connect_to(port_);
  send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(receive(client.get(), 5s, kTunnelOpen.size()), kTunnelOpen);
  // The listener, the accepted connection and the upstream stream are all open now.
  auto run = testing::run_process({"/bin/ls", "-l", "/proc/self/fd/"}, "", {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find("socket:"), std::string::npos) << run.out;
}

TEST_F(ProxyTest, SlowReaderCostsTheProxyNoCpu) {
  start([](const std::string&, const std::string&) { return true; });
  testing::PieceWriter writer;
  Fd client = connect_to(port_);
  send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(writer.port()) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(client.get(), 5s, kTunnelOpen.size()), kTunnelOpen);

  // The client reads nothing: the buffers on the way fill up (the proxy works while they do) and then stay
  // full. What the process uses after that besides the writer is the proxy's.
  std::this_thread::sleep_for(500ms);
  double before = testing::process_cpu_seconds() - writer.cpu_seconds();
  auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  double used = testing::process_cpu_seconds() - writer.cpu_seconds() - before;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_LT(used, 0.25 * elapsed) << used << " CPU seconds in " << elapsed << " s";

  // The tunnel still carries what was written once the client reads.
  EXPECT_EQ(receive(client.get(), 5s, 4000), std::string(4000, 'p'));
}

TEST_F(ProxyTest, ConnectionsBeyondTheBoundCloseAtOnce) {
  start([](const std::string&, const std::string&) { return true; }, 5s, {.io = 30s});
  std::vector<Fd> idle;
  for (std::size_t i = 0; i < kHeadPlaces; ++i) {
    idle.push_back(connect_to(port_));
    ASSERT_TRUE(idle.back().valid());
  }
  // One more silent connection: the one that has waited longest for its head is closed at once, without an
  // answer, and the newest keeps its place.
  Fd extra = connect_to(port_);
  ASSERT_TRUE(extra.valid());
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(receive_to_end(idle.front().get(), 8s).first, "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  send_text(extra.get(), "GET /path HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receive(extra.get()), kBadRequest);

  // A place that comes free is taken by the next connection.
  idle.pop_back();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = round_trip(port_, "GET /path HTTP/1.1\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, kBadRequest);
}

// A loopback listener whose queue completes many connections that nobody accepts: each tunnel to it opens and
// stays silent.
struct SilentUpstream {
  SilentUpstream() : fd(testing::listen_on_loopback(4096, port)) {}
  std::uint16_t port = 0;
  Fd fd;
};

// Opens a tunnel to `port` and answers the proxy's reply (empty when the connection was closed unanswered).
std::string open_tunnel(std::uint16_t proxy, std::uint16_t port, Fd& client) {
  client = connect_to(proxy);
  if (!client) return "";
  send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
  return receive(client.get(), 5s, kTunnelOpen.size());
}

TEST_F(ProxyTest, ToolCallsGetTheirDecisionWhateverHoldsThePlaces) {
  start([](const std::string&, const std::string&) { return true; }, 5s, {.io = 30s});
  const std::string tool_call = "POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  SilentUpstream upstream;

  // Idle tunnels fill every place but the hook's: one more is closed unanswered, a tool call is decided.
  std::vector<Fd> tunnels(kMaxConnections);
  for (auto& tunnel : tunnels) ASSERT_EQ(open_tunnel(port_, upstream.port, tunnel), kTunnelOpen);
  Fd refused;
  EXPECT_EQ(open_tunnel(port_, upstream.port, refused), "");
  EXPECT_EQ(round_trip(port_, tool_call), hook_answer(kAllowBody));

  // Tool calls still waiting for their decision fill the hook's places: one more is denied without asking.
  recorder_->hold();
  std::size_t asked = recorder_->calls().size();
  std::vector<Fd> waiting(kHookPlaces);
  for (auto& call : waiting) {
    call = connect_to(port_);
    send_text(call.get(), tool_call);
  }
  ASSERT_TRUE(recorder_->wait_for_calls(asked + kHookPlaces));
  EXPECT_EQ(round_trip(port_, tool_call), hook_answer(kDenyBody));
  EXPECT_EQ(recorder_->calls().size(), asked + kHookPlaces);
  recorder_->release();
  for (auto& call : waiting) EXPECT_EQ(receive(call.get()), hook_answer(kAllowBody));

  // Silent connections more than the heads' places push each other out; a tool call that arrives whole is
  // decided among them.
  std::vector<Fd> silent;
  for (std::size_t i = 0; i < kHeadPlaces + 16; ++i) silent.push_back(connect_to(port_));
  EXPECT_EQ(round_trip(port_, tool_call), hook_answer(kAllowBody));
}

// A unix socket listening in `folder`, as a launch makes for its sandbox.
Fd listen_unix(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.native().begin(), path.native().end(), address.sun_path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 64), 0);
  return fd;
}

Fd connect_unix(const fs::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.native().begin(), path.native().end(), address.sun_path);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? std::move(fd)
                                                                                         : Fd();
}

std::string unix_round_trip(const fs::path& path, std::string_view request) {
  Fd fd = connect_unix(path);
  EXPECT_TRUE(fd.valid());
  send_text(fd.get(), request);
  return receive(fd.get());
}

TEST_F(ProxyTest, ASecondListenerIsServedInTheSamePlaces) {
  EXPECT_FALSE(Proxy{}.serve(listen_unix(home_ / "none.sock")).ok());
  start([](const std::string& kind, const std::string&) { return kind == "TOOL" || kind == "CONNECT"; }, 5s,
        {.io = 30s});
  const fs::path path = home_ / "proxy.sock";
  ASSERT_TRUE(proxy_.serve(listen_unix(path)).ok());
  const std::string tool_call = "POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(unix_round_trip(path, tool_call), hook_answer(kAllowBody));

  // Tunnels through the loopback listener take every place but the hook's: a tunnel asked for through the
  // unix socket is closed unanswered, a tool call through it is decided.
  SilentUpstream upstream;
  std::vector<Fd> tunnels(kMaxConnections);
  for (auto& tunnel : tunnels) ASSERT_EQ(open_tunnel(port_, upstream.port, tunnel), kTunnelOpen);
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(upstream.port) + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(unix_round_trip(path, tunnel), "");
  EXPECT_EQ(unix_round_trip(path, tool_call), hook_answer(kAllowBody));

  // Stopped, the proxy closes this listener too, and takes no other.
  proxy_.stop->store(true);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !connect_unix(path).valid();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(proxy_.serve(listen_unix(home_ / "late.sock")).ok());
}

// A decision that outlasts its wait answers its connection "no", but its place stays taken until the handler
// returns: no new decision starts beside it, however many requests come.
TEST_F(ProxyTest, ADecisionThatNeverComesKeepsItsPlace) {
  start([](const std::string&, const std::string&) { return false; }, 300ms, {.io = 30s});
  recorder_->hold();
  const std::string tunnel = "CONNECT example.test:443 HTTP/1.1\r\n\r\n";
  std::vector<Fd> waiting(kMaxConnections);
  for (auto& client : waiting) {
    client = connect_to(port_);
    send_text(client.get(), tunnel);
  }
  for (auto& client : waiting) EXPECT_EQ(receive(client.get()), kTunnelRefused);
  EXPECT_EQ(recorder_->calls().size(), kMaxConnections);
  EXPECT_EQ(round_trip(port_, tunnel), "");
  EXPECT_EQ(recorder_->calls().size(), kMaxConnections);

  // Once the handler returns, the places come back.
  recorder_->release();
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = round_trip(port_, tunnel);
    if (answer.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, kTunnelRefused);
}

// Connections cost the proxy a thread only once their request holds a place: silent connections none, and
// requests beyond the places none either, as they are closed at once.
TEST_F(ProxyTest, AFloodCostsNoThreadBeyondThePlaces) {
  start([](const std::string&, const std::string&) { return false; }, 5s, {.io = 30s});
  const auto threads = [] { return testing::own_status("Threads"); };
  const auto before = threads();
  std::vector<Fd> silent;
  for (std::size_t i = 0; i < 2 * kHeadPlaces; ++i) silent.push_back(connect_to(port_));
  // Every silent connection has been taken once a request after them is answered; the thread of that
  // request ends right after its answer.
  EXPECT_EQ(round_trip(port_, "GET /path HTTP/1.1\r\n\r\n"), kBadRequest);
  for (int i = 0; i < 100 && threads() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads(), before);

  recorder_->hold();
  std::vector<Fd> waiting(2 * kMaxConnections);
  for (auto& client : waiting) {
    client = connect_to(port_);
    send_text(client.get(), "CONNECT example.test:443 HTTP/1.1\r\n\r\n");
  }
  ASSERT_TRUE(recorder_->wait_for_calls(kMaxConnections));
  // Those beyond the places are closed without an answer; the others wait.
  std::vector<pollfd> ends;
  for (auto& client : waiting) ends.push_back({client.get(), POLLIN, 0});
  std::size_t closed = 0;
  for (int i = 0; i < 100 && closed < kMaxConnections; ++i) {
    ::poll(ends.data(), ends.size(), 50);
    closed = std::count_if(ends.begin(), ends.end(), [](const pollfd& end) { return end.revents != 0; });
  }
  EXPECT_EQ(closed, kMaxConnections);
  for (const auto& end : ends) {
    if (end.revents) {
      EXPECT_EQ(receive(end.fd, 1s), "");
    }
  }
  EXPECT_EQ(recorder_->calls().size(), kMaxConnections);
  // Each waiting request: its connection's thread and its decision's.
  EXPECT_LE(threads(), before + 2 * kMaxConnections);
}

TEST_F(ProxyTest, DeclaredBodiesTakeNoMemoryBeforeTheyArrive) {
  start([](const std::string&, const std::string&) { return true; }, 5s, {.io = 10s});
  constexpr std::size_t kConnections = 100;
  auto before = resident_bytes();
  std::vector<Fd> waiting;
  for (std::size_t i = 0; i < kConnections; ++i) {
    waiting.push_back(connect_to(port_));
    send_text(waiting.back().get(), "POST /tool HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n{");
  }
  std::this_thread::sleep_for(1s);
  auto grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, kConnections * 1048576 / 4) << grown << " bytes more";
}

TEST_F(ProxyTest, HeadAndBodyEachHaveAWholeDeadline) {
  start([](const std::string&, const std::string&) { return true; }, 5s, {.io = 1s});
  for (const std::string start_of : {"POST /tool HTTP/1.1\r\nX: ",
                                     "POST /tool HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"}) {
    Fd client = connect_to(port_);
    send_text(client.get(), start_of);
    // A byte every 100 ms keeps every single read short; the request as a whole is still late.
    auto begun = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - begun < 8s) {
      if (::send(client.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{client.get(), POLLIN, 0};
      char byte;
      closed = ::poll(&p, 1, 100) > 0 && ::recv(client.get(), &byte, 1, 0) <= 0;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << start_of;
  }
  EXPECT_TRUE(recorder_->calls().empty());
}

TEST_F(ProxyTest, UnreachableUpstreamIsAnsweredWithinTheConnectLimit) {
  start([](const std::string&, const std::string&) { return true; }, 5s, {.io = 2s, .upstream = 1s});
  // A listener whose accept queue is full drops further connection attempts without an answer.
  std::uint16_t port = 0;
  Fd full(testing::listen_on_loopback(0, port));
  std::vector<Fd> queued;
  for (int i = 0; i < 2; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(100ms);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(round_trip(port_, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
}

TEST_F(ProxyTest, RequestsArrivingAfterStopNeverReachTheHandler) {
  start([](const std::string&, const std::string&) { return true; });
  const std::pair<std::string, std::string> rows[] = {
      {"POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", hook_answer(kDenyBody)},
      {"CONNECT example.test:443 HTTP/1.1\r\n\r\n", kTunnelRefused},
      {"GET http://example.test/ HTTP/1.1\r\n\r\n", kPlainRefused},
  };
  // Accepted before the stop: each sends the first bytes of its head, and a later connection's answer
  // shows that the proxy has taken them all (connections are accepted in order).
  std::vector<Fd> early;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    early.push_back(connect_to(port_));
    send_text(early.back().get(), rows[i].first.substr(0, 5));
  }
  ASSERT_EQ(round_trip(port_, "GET /path HTTP/1.1\r\n\r\n"), kBadRequest);
  proxy_.stop->store(true);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    send_text(early[i].get(), rows[i].first.substr(5));
    EXPECT_EQ(receive(early[i].get()), rows[i].second) << rows[i].first;
  }
  EXPECT_TRUE(recorder_->calls().empty());
}

TEST_F(ProxyTest, UnreadInputDoesNotResetTheAnswer) {
  start([](const std::string& kind, const std::string&) { return kind == "TOOL"; });
  const std::pair<std::string, std::string> rows[] = {
      // A second, pipelined request.
      {"POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET http://x.test/ HTTP/1.1\r\n\r\n",
       hook_answer(kAllowBody)},
      // Bytes after the declared body.
      {"POST /tool HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}\r\n", hook_answer(kAllowBody)},
      // A client that starts its TLS handshake before the tunnel's answer, which refuses it.
      {"CONNECT example.test:443 HTTP/1.1\r\n\r\n\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" +
           std::string(500, '\x2a'),
       kTunnelRefused},
      {"GET /path HTTP/1.1\r\n\r\n" + std::string(100000, 'y'), kBadRequest},
  };
  for (const auto& [request, answer] : rows) {
    Fd client = connect_to(port_);
    send_text(client.get(), request);
    auto [received, clean] = receive_to_end(client.get());
    EXPECT_EQ(received, answer) << request.substr(0, 60);
    EXPECT_TRUE(clean) << request.substr(0, 60);
  }
}

}  // namespace
}  // namespace corvinex::approval
