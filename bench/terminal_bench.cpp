// Throughput of a terminal's output path. One child (`cat` of a large file) in a real pseudo-terminal, read
// two ways in one run: by a plain loop of 12288-byte reads on the master side, and through the terminal's
// reader thread, its Output and a page channel whose sink parses every frame and decodes its base64. Each way
// runs in a process of its own, so that its peak resident size is its own.
//
// Usage: terminal_bench [MiB (default 1024)]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "cli/pty.hpp"
#include "cli/terminal_spawn.hpp"
#include "shell/headless/headless.hpp"
#include "terminal/terminal_procs.hpp"
#include "terminal/terminal_pump.hpp"
#include "terminal/terminals.hpp"

namespace {

using namespace corvinex;
namespace fs = std::filesystem;

struct Started {
  terminal::PtyPair pair;
  terminal::PtyReader reader;
  proc::Child child;
};

Started start_cat(const std::string& file) {
  auto pair = terminal::open_pty(terminal::PtySize{24, 80});
  if (!pair) std::exit(2);
  auto reader = pair->master.reader();
  if (!reader) std::exit(2);
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Raw mode first, so the terminal passes the bytes through as they are.
  auto child = terminal::spawn_pinned(pair->master, "/bin/sh", {"-c", "stty raw -echo; exec cat \"$1\"", "sh", file},
                                      {{"PATH", "/usr/bin:/bin"}}, root.get());
  if (!child) std::exit(2);
  pair->slave = Fd();
  return Started{std::move(*pair), std::move(*reader), std::move(*child)};
}

std::uint64_t plain(const std::string& file) {
  auto started = start_cat(file);
  std::array<char, terminal::kChunkBytes> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = started.reader.read(buffer);
    if (n == 0) break;
    total += n;
  }
  (void)started.child.wait();
  return total;
}

// A page that parses each frame and decodes its bytes.
class DecodingSink final : public shell::Channel::Sink {
 public:
  bool send(std::uint32_t, std::string text) override {
    auto frame = json::Json::parse(text);
    std::lock_guard lock(mutex_);
    if (frame["t"] == "o") {
      bytes_ += encoding::from_base64(frame["d"].get<std::string>())->size();
    } else if (frame["t"] == "x") {
      ended_ = true;
      cv_.notify_all();
    }
    return true;
  }
  std::uint64_t wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ended_; });
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  bool ended_ = false;
};

std::uint64_t pumped(const std::string& file) {
  shell::headless::HeadlessApp app;
  auto registry = std::make_shared<terminal::Terminals>();
  app.manage(registry);
  auto sink = std::make_shared<DecodingSink>();
  auto started = start_cat(file);
  auto procs = terminal::group(started.child.pid());
  auto child = std::make_shared<proc::Child>(std::move(started.child));
  auto output = terminal::new_output(shell::Channel(1, sink));
  terminal::pump(app, "bench", std::move(started.reader), child, output, procs, std::nullopt);
  std::uint64_t total = sink->wait_end();
  registry->wait_threads(std::chrono::seconds(60));
  return total;
}

struct Run {
  double seconds = 0;
  std::uint64_t bytes = 0;
  long peak_kib = 0;
};

Run in_child(const char* self, const char* mode, const std::string& file) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(2);
  auto begin = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::execl(self, self, mode, file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  run.bytes = std::strtoull(out.c_str(), nullptr, 10);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && (std::string(argv[1]) == "plain" || std::string(argv[1]) == "pumped")) {
    std::uint64_t bytes = std::string(argv[1]) == "plain" ? plain(argv[2]) : pumped(argv[2]);
    std::printf("%llu\n", static_cast<unsigned long long>(bytes));
    return 0;
  }
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  fs::path file = fs::temp_directory_path() / ("terminal-bench-" + std::to_string(::getpid()));
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (std::uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  Run plain_run = in_child(argv[0], "plain", file);
  Run pumped_run = in_child(argv[0], "pumped", file);
  fs::remove(file);
  auto rate = [](const Run& r) { return static_cast<double>(r.bytes) / (1 << 20) / r.seconds; };
  std::printf("plain read loop : %llu bytes in %.2f s = %.1f MiB/s, peak RSS %ld KiB\n",
              static_cast<unsigned long long>(plain_run.bytes), plain_run.seconds, rate(plain_run),
              plain_run.peak_kib);
  std::printf("pump to channel : %llu bytes in %.2f s = %.1f MiB/s, peak RSS %ld KiB\n",
              static_cast<unsigned long long>(pumped_run.bytes), pumped_run.seconds, rate(pumped_run),
              pumped_run.peak_kib);
  std::printf("ratio           : %.2f (goal >= 0.8)\n", rate(pumped_run) / rate(plain_run));
  return 0;
}
