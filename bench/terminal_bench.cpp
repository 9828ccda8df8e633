// Throughput of a terminal's output path. One child (`cat` of a large file) in a real pseudo-terminal, read
// three ways in one run: by a plain loop of 12288-byte reads on the master side, and twice through the
// terminal's reader thread, its Output and a page channel. The first channel's sink is a page as a browser
// runs it: it finds each frame's type and "d" string (what a native JSON.parse does, with a small scanner for
// the frames' one shape) and decodes the base64 as atob does. The second only counts the bytes of the frames:
// the program's side alone. Each way runs in a process of its own, so that its peak resident size is its own.
// The three runs of a round go back to back, so their ratios hold even on a machine whose speed drifts; the
// median of the rounds' ratios is the figure.
//
// Usage: terminal_bench [MiB (default 1024)] [rounds (default 3)]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The bytes read and the number of reads.
std::pair<std::uint64_t, std::uint64_t> plain(const std::string& file) {
  auto started = start_cat(file);
  std::array<char, terminal::kChunkBytes> buffer{};
  std::uint64_t total = 0, reads = 0;
  for (;;) {
    std::size_t n = started.reader.read(buffer);
    if (n == 0) break;
    total += n;
    ++reads;
  }
  (void)started.child.wait();
  return {total, reads};
}

// The value of the string member `name` of a frame, as in {"t":"o","s":1,"d":"..."}: the frames are compact
// JSON whose strings hold no escapes, so the value runs to the next quote.
std::string_view member(std::string_view frame, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":\"";
  auto at = frame.find(key);
  if (at == std::string_view::npos) return {};
  frame.remove_prefix(at + key.size());
  return frame.substr(0, frame.find('"'));
}

// Decodes padded base64 as atob does, four letters to three bytes at a time; nothing when it is not base64.
std::optional<std::string> atob(std::string_view text) {
  static const auto kValues = [] {
    std::array<std::int16_t, 256> values{};
    values.fill(-1);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      values[static_cast<unsigned char>(letters[i])] = static_cast<std::int16_t>(i);
    return values;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out(text.size() / 4 * 3, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  auto value = [&](std::size_t i) -> std::int32_t { return kValues[static_cast<unsigned char>(text[i])]; };
  for (std::size_t i = 0; i < text.size(); i += 4, to += 3) {
    const bool last = i + 4 == text.size();
    const std::int32_t a = value(i), b = value(i + 1);
    const std::int32_t c = last && pad == 2 ? 0 : value(i + 2);
    const std::int32_t d = last && pad >= 1 ? 0 : value(i + 3);
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::int32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<unsigned char>(v >> 16);
    to[1] = static_cast<unsigned char>(v >> 8);
    to[2] = static_cast<unsigned char>(v);
  }
  out.resize(out.size() - pad);
  return out;
}

// A page's side of the channel. Decoding: reads each frame and decodes its bytes. Counting: only counts the
// bytes of the frames.
class PageSink final : public shell::Channel::Sink {
 public:
  explicit PageSink(bool decoding) : decoding_(decoding) {}

  bool send(std::uint32_t, std::string text) override {
    std::string_view type = text.starts_with(R"({"t":")") ? member(text, "t") : std::string_view();
    std::uint64_t bytes = text.size();
    if (decoding_ && type == "o") {
      auto decoded = atob(member(text, "d"));
      if (!decoded) std::exit(3);
      bytes = decoded->size();
    }
    std::lock_guard lock(mutex_);
    if (type == "o") {
      bytes_ += bytes;
      ++frames_;
    } else if (type == "x") {
      ended_ = true;
      cv_.notify_all();
    }
    return true;
  }
  // The bytes of the output frames (decoded, or as frame text) and their count, once the end frame came.
  std::pair<std::uint64_t, std::uint64_t> wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ended_; });
    return {bytes_, frames_};
  }

 private:
  const bool decoding_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
  bool ended_ = false;
};

// The bytes and frames the sink counted.
std::pair<std::uint64_t, std::uint64_t> pumped(const std::string& file, bool decoding) {
  shell::headless::HeadlessApp app;
  auto registry = std::make_shared<terminal::Terminals>();
  app.manage(registry);
  auto sink = std::make_shared<PageSink>(decoding);
  auto started = start_cat(file);
  auto procs = terminal::group(started.child.pid());
  auto child = std::make_shared<proc::Child>(std::move(started.child));
  auto output = terminal::new_output(shell::Channel(1, sink));
  terminal::pump(app, "bench", std::move(started.reader), child, output, procs, std::nullopt);
  auto counted = sink->wait_end();
  registry->wait_threads(std::chrono::seconds(60));
  return counted;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Run {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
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
  char* rest = nullptr;
  run.bytes = std::strtoull(out.c_str(), &rest, 10);
  run.frames = std::strtoull(rest, nullptr, 10);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "plain" || mode == "decoding" || mode == "counting") {
    auto counted = mode == "plain" ? plain(argv[2]) : pumped(argv[2], mode == "decoding");
    std::printf("%llu %llu\n", static_cast<unsigned long long>(counted.first),
                static_cast<unsigned long long>(counted.second));
    return 0;
  }
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: terminal_bench [MiB] [rounds]\n");
    return 2;
  }
  fs::path file = fs::temp_directory_path() / ("terminal-bench-" + std::to_string(::getpid()));
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (std::uint64_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }
  auto rate = [&](const Run& r) { return static_cast<double>(mib) / r.seconds; };
  auto line = [&](const char* name, const Run& r, const char* unit, const char* counted) {
    std::printf("  %s: %llu %s in %.2f s = %.1f MiB/s, peak RSS %ld KiB", name,
                static_cast<unsigned long long>(r.bytes), unit, r.seconds, rate(r), r.peak_kib);
    std::printf(", %llu %s", static_cast<unsigned long long>(r.frames), counted);
    std::printf("\n");
  };
  std::vector<double> with_page, program_side;
  for (int round = 1; round <= rounds; ++round) {
    Run plain_run = in_child(argv[0], "plain", file);
    Run decoding_run = in_child(argv[0], "decoding", file);
    Run counting_run = in_child(argv[0], "counting", file);
    if (plain_run.bytes != mib << 20 || decoding_run.bytes != mib << 20) {
      std::printf("WRONG: %llu bytes expected\n", static_cast<unsigned long long>(mib << 20));
      fs::remove(file);
      return 1;
    }
    with_page.push_back(rate(decoding_run) / rate(plain_run));
    program_side.push_back(rate(counting_run) / rate(plain_run));
    std::printf("round %d: with a page %.2f, program side %.2f\n", round, with_page.back(),
                program_side.back());
    line("plain read loop      ", plain_run, "bytes", "reads");
    line("pump to decoding page", decoding_run, "bytes", "frames");
    line("pump to counting sink", counting_run, "bytes of frames", "frames");
  }
  fs::remove(file);
  std::printf(
      "%llu MiB, %d rounds: median ratio with a page %.2f (goal >= 0.5), program side %.2f (goal >= 0.9)\n",
      static_cast<unsigned long long>(mib), rounds, median(with_page), median(program_side));
  return 0;
}
