// Throughput of the approval proxy's CONNECT tunnel: the real curl downloads one large file from a local
// HTTPS server directly and through the tunnel, and the program prints both speeds and their ratio.
//
// Usage: tunnel_bench [MiB (default 256)] [rounds (default 3)]

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "approval/approval_proxy.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace {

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

// CPU seconds this process (the server and the proxy) has used so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: tunnel_bench [MiB] [rounds]\n");
    return 2;
  }
  corvinex::testing::TempDir dir;
  auto body = std::make_shared<const std::string>(corvinex::testing::TlsServer::pattern(mib << 20));
  corvinex::testing::TlsServer server(dir.path(), body);
  auto proxy = corvinex::approval::Proxy::start([](const std::string&, const std::string&) { return true; },
                                                corvinex::approval::kDecisionWait);
  if (!proxy.ok()) {
    std::fprintf(stderr, "%s\n", proxy.error().c_str());
    return 1;
  }
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/big";
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy->port);
  const std::string certificate = server.certificate().string();
  const std::string home = dir.path().string();

  std::vector<double> direct, tunnel;
  double direct_cpu = 0, tunnel_cpu = 0;
  for (int round = 1; round <= rounds; ++round) {
    double start = cpu_seconds();
    double d = download({"--noproxy", "*"}, url, certificate, home, body->size());
    double middle = cpu_seconds();
    double t = download({"-x", via}, url, certificate, home, body->size());
    direct_cpu += middle - start;
    tunnel_cpu += cpu_seconds() - middle;
    if (d <= 0 || t <= 0) return 1;
    direct.push_back(d);
    tunnel.push_back(t);
    std::printf("round %d: direct %.1f MiB/s, tunnel %.1f MiB/s, ratio %.3f\n", round, d / 1048576,
                t / 1048576, t / d);
  }
  // The server's work is the same both ways, so the difference is what the tunnel costs.
  std::printf("tunnel CPU: %.2f s per GiB\n",
              (tunnel_cpu - direct_cpu) / rounds / (static_cast<double>(mib) / 1024));
  double d = median(direct), t = median(tunnel);
  std::printf("%zu MiB, median of %d: direct %.1f MiB/s, tunnel %.1f MiB/s, tunnel/direct %.3f\n", mib,
              rounds, d / 1048576, t / 1048576, t / d);
  proxy->stop->store(true);
  return 0;
}
