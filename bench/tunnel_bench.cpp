// Costs of the approval proxy's CONNECT tunnel.
//
// Throughput: the real curl downloads one large file from a local HTTPS server directly and through the
// tunnel, round after round. The two downloads of a round run back to back, so their ratio is what the
// tunnel costs even on a machine whose speed drifts; the median of the per-round ratios is the figure.
//
// Echo: a plain TCP client writes to a loopback echo server while it reads the echo back, directly and
// through the tunnel, round after round as above; the tunnel's rounds also give the proxy's CPU seconds per
// GiB it carried (both directions counted).
//
// Slow reader: a server writes small pieces into a tunnel whose client reads nothing for a few seconds; the
// proxy's CPU seconds in that time show whether it waits or spins.
//
// Usage: tunnel_bench [MiB (default 256)] [rounds (default 5)] [slow-reader seconds (default 3)]
//                     [echo MiB each way (default 1024)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval_proxy.hpp"
#include "base/fd.hpp"
#include "support/cpu_time.hpp"
#include "support/loopback.hpp"
#include "support/small_writes.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace {

using corvinex::Fd;
using corvinex::testing::listen_on_loopback;
using corvinex::testing::process_cpu_seconds;
using corvinex::testing::run_process;

// Bytes per second of one download, or a negative value when it failed.
double download(const std::vector<std::string>& extra, const std::string& url, const std::string& certificate,
                const std::string& home, std::size_t expected) {
  std::vector<std::string> argv{
      "/usr/bin/curl", "--silent", "--show-error", "--fail",      "--cacert",
      certificate,     "-o",       "/dev/null",    "--write-out", "%{size_download} %{speed_download}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto run = run_process(argv, "", {"HOME=" + home, "PATH=/usr/bin:/bin"});
  unsigned long long size = 0;
  double speed = -1;
  if (run.exit_code != 0 || std::sscanf(run.out.c_str(), "%llu %lf", &size, &speed) != 2 ||
      size != expected) {
    std::fprintf(stderr, "download failed (%d): %s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
    return -1;
  }
  return speed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Fd connect_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return fd;
}

// Throughput rounds; false when a download failed.
bool throughput(std::uint16_t proxy_port, std::size_t mib, int rounds) {
  corvinex::testing::TempDir dir;
  auto body = std::make_shared<const std::string>(corvinex::testing::TlsServer::pattern(mib << 20));
  corvinex::testing::TlsServer server(dir.path(), body);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/big";
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy_port);
  const std::string certificate = server.certificate().string();
  const std::string home = dir.path().string();

  std::vector<double> ratios;
  double direct_cpu = 0, tunnel_cpu = 0;
  for (int round = 1; round <= rounds; ++round) {
    double start = process_cpu_seconds();
    double d = download({"--noproxy", "*"}, url, certificate, home, body->size());
    double middle = process_cpu_seconds();
    double t = download({"-x", via}, url, certificate, home, body->size());
    direct_cpu += middle - start;
    tunnel_cpu += process_cpu_seconds() - middle;
    if (d <= 0 || t <= 0) return false;
    ratios.push_back(t / d);
    std::printf("round %d: direct %.1f MiB/s, tunnel %.1f MiB/s, ratio %.3f\n", round, d / 1048576,
                t / 1048576, t / d);
  }
  // The server's work is the same both ways, so the difference is what the tunnel costs.
  std::printf("tunnel CPU: %.2f s per GiB (goal <= 0.3)\n",
              (tunnel_cpu - direct_cpu) / rounds / (static_cast<double>(mib) / 1024));
  std::printf("%zu MiB, %d rounds: median tunnel/direct ratio %.3f (goal >= 0.9)\n", mib, rounds,
              median(ratios));
  return true;
}

// CPU seconds the calling thread has used so far.
double own_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Sends the tunnel request on `fd` and reads the proxy's answer; false unless the tunnel opened.
bool open_tunnel(int fd, std::uint16_t target) {
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
  const std::string open = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string answer(open.size(), '\0');
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0 &&
         ::recv(fd, answer.data(), answer.size(), MSG_WAITALL) == static_cast<ssize_t>(answer.size()) &&
         answer == open;
}

// One echo round: seconds until every byte came back, and the CPU seconds of the threads of the client and
// the server together; a negative time when the echo failed or differed.
struct Echo {
  double seconds = -1;
  double cpu = 0;
};

Echo echo_round(std::optional<std::uint16_t> proxy_port, std::size_t bytes) {
  std::uint16_t port = 0;
  Fd listener(listen_on_loopback(1, port));
  std::atomic<double> server_cpu{0};
  // The server sends back what it reads and ends its side after the client's end.
  std::thread server([&] {
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::vector<char> buffer(256 * 1024);
    for (ssize_t n; connection && (n = ::recv(connection.get(), buffer.data(), buffer.size(), 0)) > 0;) {
      for (ssize_t sent = 0, m = 0; sent < n; sent += m) {
        m = ::send(connection.get(), buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) break;
      }
    }
    if (connection) ::shutdown(connection.get(), SHUT_WR);
    server_cpu = own_cpu_seconds();
  });
  Fd client = connect_loopback(proxy_port.value_or(port));
  if (!client || (proxy_port && !open_tunnel(client.get(), port))) {
    ::shutdown(listener.get(), SHUT_RDWR);
    client = Fd();
    server.join();
    return {};
  }
  // A pattern whose period (a prime) matches no buffer size on the way, so a lost or reordered block shows;
  // it is checked with memcmp, which keeps the client's reads as cheap as a server's.
  constexpr std::size_t kPeriod = 1048573, kBlock = 256 * 1024;
  std::vector<char> pattern(kPeriod + kBlock);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>(((i % kPeriod) * 2654435761u) >> 13);
  const auto begun = std::chrono::steady_clock::now();
  std::atomic<double> writer_cpu{0};
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes;) {
      ssize_t n =
          ::send(client.get(), pattern.data() + at % kPeriod, std::min(kBlock, bytes - at), MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(client.get(), SHUT_WR);
    writer_cpu = own_cpu_seconds();
  });
  double reader_start = own_cpu_seconds();
  std::vector<char> buffer(kBlock);
  std::size_t got = 0;
  bool same = true;
  for (ssize_t n; (n = ::recv(client.get(), buffer.data(), buffer.size(), 0)) > 0;) {
    same =
        same && std::memcmp(buffer.data(), pattern.data() + got % kPeriod, static_cast<std::size_t>(n)) == 0;
    got += static_cast<std::size_t>(n);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  double reader_cpu = own_cpu_seconds() - reader_start;
  writer.join();
  server.join();
  if (got != bytes || !same) {
    std::fprintf(stderr, "echo: %zu of %zu bytes came back%s\n", got, bytes, same ? "" : ", changed");
    return {};
  }
  return {seconds, reader_cpu + writer_cpu + server_cpu};
}

// Echo rounds; false when an echo failed.
bool echo(std::uint16_t proxy_port, std::size_t mib, int rounds) {
  const std::size_t bytes = mib << 20;
  std::vector<double> ratios;
  double proxy_cpu = 0;
  for (int round = 1; round <= rounds; ++round) {
    Echo direct = echo_round(std::nullopt, bytes);
    double start = process_cpu_seconds();
    Echo tunnel = echo_round(proxy_port, bytes);
    // The peers' threads are taken out of the process's, which leaves the proxy's.
    proxy_cpu += process_cpu_seconds() - start - tunnel.cpu;
    if (direct.seconds <= 0 || tunnel.seconds <= 0) return false;
    double d = static_cast<double>(mib) / direct.seconds, t = static_cast<double>(mib) / tunnel.seconds;
    ratios.push_back(t / d);
    std::printf("echo round %d: direct %.1f MiB/s, tunnel %.1f MiB/s each way, ratio %.3f\n", round, d, t,
                t / d);
  }
  std::printf("echo tunnel proxy CPU: %.2f s per GiB carried (goal <= 0.3)\n",
              proxy_cpu / rounds / (2.0 * static_cast<double>(mib) / 1024));
  std::printf("echo %zu MiB each way, %d rounds: median tunnel/direct ratio %.3f (goal >= 0.8)\n", mib,
              rounds, median(ratios));
  return true;
}

// A server writing 40-byte pieces through a tunnel whose client does not read; false when the tunnel did not
// open.
bool slow_reader(std::uint16_t proxy_port, double seconds) {
  corvinex::testing::PieceWriter writer(40);
  Fd client = connect_loopback(proxy_port);
  if (!client || !open_tunnel(client.get(), writer.port())) {
    std::fprintf(stderr, "slow reader: the tunnel did not open\n");
    return false;
  }
  // The writer's own CPU is taken out of the process's, which leaves the proxy's.
  double start = process_cpu_seconds() - writer.cpu_seconds();
  auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  double used = process_cpu_seconds() - writer.cpu_seconds() - start;
  std::printf(
      "slow reader (40-byte writes, client not reading): proxy CPU %.2f s in %.1f s (goal <= 0.1 in 3)\n",
      std::max(0.0, used), elapsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3;
  const std::size_t echo_mib = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1024;
  if (mib == 0 || rounds <= 0 || seconds <= 0 || echo_mib == 0) {
    std::fprintf(stderr, "usage: tunnel_bench [MiB] [rounds] [slow-reader seconds] [echo MiB]\n");
    return 2;
  }
  auto proxy = corvinex::approval::Proxy::start([](const std::string&, const std::string&) { return true; },
                                                corvinex::approval::kDecisionWait);
  if (!proxy.ok()) {
    std::fprintf(stderr, "%s\n", proxy.error().c_str());
    return 1;
  }
  // The proxy listens on nothing by itself: it serves a loopback listener of the bench's own, as it serves a
  // launch's socket.
  std::uint16_t port = 0;
  if (!proxy->serve(corvinex::Fd(listen_on_loopback(SOMAXCONN, port))).ok()) {
    std::fprintf(stderr, "cannot serve the proxy on loopback\n");
    return 1;
  }
  bool fine = slow_reader(port, seconds) && throughput(port, mib, rounds) && echo(port, echo_mib, rounds);
  proxy->stop->store(true);
  return fine ? 0 : 1;
}
