// How long a trust edit of Claude's config leaves its own file in place when a write of Claude's landed just
// before its swap: the time from the swap to the call that swaps back, in a config of about 90 KB.
//
// Three kinds of write, each `rounds` times: a save by rename; a write in place into the same file that
// changes its length; and one that keeps its length (only the text tells it apart).
//
// Usage: claude_config_bench [rounds (default 2000)]

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/files_seam.hpp"
#include "connect/claude_config.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvinex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A config of about 90 KB whose first value `n` is given in a fixed width, so one write may keep the length.
std::string config_text(int n) {
  char head[64];
  std::snprintf(head, sizeof head, "{\n  \"n\": %-8d,\n  \"projects\": {\n", n);
  std::string text = head;
  for (int i = 0; text.size() < 90 * 1024; ++i) {
    if (i) text += ",\n";
    text += "    \"/home/me/work/project-" + std::to_string(i) + "\": {\"notes\": \"" +
            std::string(160, 'x') + "\"}";
  }
  return text + "\n  }\n}\n";
}

// The program's own calls to renameat2 pass through here: the first swap after the edit's swap is its swap
// back, and the time it is asked for is the time the edit decided.
std::atomic<bool> armed{false};
Clock::time_point swapped;
std::vector<double> micros;

}  // namespace

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
  using Call = int (*)(int, const char*, int, const char*, unsigned);
  static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "renameat2"));
  if ((flags & RENAME_EXCHANGE) && armed.exchange(false))
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - swapped).count());
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  // The syncs come before the swap and after the decision; leaving them out lets thousands of rounds run.
  files::seam::replace_sync([](int) { return 0; });
  testing::TempDir home;
  const fs::path config = home / ".claude.json";
  const fs::path next = home / "claude-writes.json";

  struct Kind {
    const char* name;
    std::function<void(int n)> claude_writes;
  };
  const std::vector<Kind> kinds = {
      {"save by rename",
       [&](int n) {
         testing::write_text(next, config_text(n));
         (void)std::rename(next.c_str(), config.c_str());
       }},
      {"in place, new length", [&](int n) { testing::write_text(config, config_text(n) + " "); }},
      {"in place, same length", [&](int n) { testing::write_text(config, config_text(n)); }},
  };
  std::printf("%-24s %8s %10s %10s %10s %10s\n", "write before the swap", "rounds", "median us", "p90 us",
              "p99 us", "max us");
  for (const auto& kind : kinds) {
    micros.clear();
    for (int round = 0; round < rounds; ++round) {
      testing::write_text(config, config_text(0));
      int swaps = 0;
      claude_trust::Hooks hooks{.before_replace =
                                    [&] {
                                      if (swaps == 0) kind.claude_writes(round + 1);
                                    },
                                .after_swap =
                                    [&] {
                                      if (swaps++ > 0) return;
                                      swapped = Clock::now();
                                      armed = true;
                                    }};
      auto wrote = claude_trust::write_trust(config, "/k/" + std::to_string(round), hooks);
      // The write must have been swapped back, and the edit made again from it.
      if (!wrote.ok() || swaps != 2 || micros.size() != static_cast<std::size_t>(round + 1)) {
        std::fprintf(stderr, "%s: round %d went otherwise (%s)\n", kind.name, round,
                     wrote.ok() ? "edited" : wrote.error().c_str());
        return 1;
      }
    }
    std::printf("%-24s %8zu %10.1f %10.1f %10.1f %10.1f\n", kind.name, micros.size(), percentile(micros, 0.5),
                percentile(micros, 0.9), percentile(micros, 0.99), percentile(micros, 1.0));
  }
  return 0;
}
