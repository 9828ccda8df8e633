// Dictation costs. First its speed on one core: the two-sentence espeak-ng sample decoded through the
// program's real path (GStreamer reading the file at full speed into the feed, pocketsphinx consuming it) and
// by pocketsphinx_continuous on the same file; the audio length, the processing time and the real-time factor
// of each (below 1 is faster than real time).
//
// Then its memory, each case in a process of its own through the engine's C interface, the sample playing as
// a microphone would: one start running to its end against 30 starts in a row (each replacing the one before,
// the last running to its end), peak resident size and most threads alive; and 20 sessions one after another
// (the sample read at full speed), resident size after the first and after the last.
//
// Run by hand: build/bench/dictation_bench (the speed part pins itself to core 0, as `taskset -c 0` would).

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corvinex.h"
#include "speech_linux.hpp"
#include "support/cpu_time.hpp"
#include "support/run_process.hpp"
#include "support/spoken_audio.hpp"
#include "support/temp_dir.hpp"

using namespace corvinex;

namespace corvinex::dictation {
namespace {
std::unique_ptr<Platform> chosen;  // set before the engine's first use
}  // namespace

// The engine's platform in this program: the Linux one reading the sample instead of a microphone.
Platform& platform() {
  return *chosen;
}

}  // namespace corvinex::dictation

namespace {

// The ends the engine reported, by generation.
struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t last_ended = 0;
};
Ends ends;

void record(std::uint64_t gen, std::int32_t kind, const char*, const char*) {
  if (kind != 2) return;
  {
    std::lock_guard lock(ends.mutex);
    ends.last_ended = std::max(ends.last_ended, gen);
  }
  ends.changed.notify_all();
}

bool wait_end(std::uint64_t gen) {
  std::unique_lock lock(ends.mutex);
  return ends.changed.wait_for(lock, std::chrono::seconds(120), [&] { return ends.last_ended >= gen; });
}

void wait_quiet() {
  for (int i = 0; i < 1000 && dictation::running_threads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Samples the thread count until stopped.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), static_cast<long>(testing::own_status("Threads")));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  long stop() {
    stop_ = true;
    sampler_.join();
    return peak_ - 2;  // neither the main thread nor the sampler
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

int starts(int count) {
  ThreadPeak threads;
  for (int gen = 1; gen <= count; ++gen) corvinex_speech_start(gen, "en-US", &record);
  const bool ended = wait_end(count);
  wait_quiet();
  const long peak_threads = threads.stop();
  if (!ended) return 1;
  std::printf("%ld %ld\n", static_cast<long>(testing::own_status("VmHWM")), peak_threads);
  return 0;
}

int sessions(int count) {
  long first = 0;
  for (int gen = 1; gen <= count; ++gen) {
    corvinex_speech_start(gen, "en-US", &record);
    if (!wait_end(gen)) return 1;
    wait_quiet();
    if (gen == 1) first = static_cast<long>(testing::own_status("VmRSS"));
  }
  std::printf("%ld %ld\n", first, static_cast<long>(testing::own_status("VmRSS")));
  return 0;
}

// Runs this program in one of its memory modes; its one line of figures, or nothing when it failed.
std::string in_child(const char* self, const char* mode, int count, const std::string& wav) {
  auto run = testing::run_process({self, mode, std::to_string(count), wav}, "", {"PATH=/usr/bin:/bin"});
  if (run.exit_code != 0) {
    std::fprintf(stderr, "%s %d failed: %s\n", mode, count, run.err.c_str());
    return "";
  }
  return run.out;
}

void speed(const std::filesystem::path& wav) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  // 16-bit mono at 16 kHz after a 44-byte header.
  const double audio = static_cast<double>(std::filesystem::file_size(wav) - 44) / (2 * 16000);
  // The path's own parts at full speed: the capture pipeline reading the file into the feed, the consumer
  // decoding it; a session would end a file read this fast 1.5 s after its end, so the bench drives the
  // parts.
  auto path = dictation::linux_platform(dictation::AudioSource{wav, false});
  if (!path->available()) {
    std::fprintf(stderr, "dictation is not available here\n");
    std::exit(1);
  }
  const auto began = std::chrono::steady_clock::now();
  auto recogniser = path->recogniser("en-us");
  auto capture = path->capture();
  dictation::Feed<dictation::AudioChunk> feed;
  dictation::CaptureEvents events;
  events.audio = [&](dictation::AudioChunk chunk) { feed.push(std::move(chunk)); };
  events.ended = [&] { feed.finish(); };
  events.failed = [&] { feed.finish(); };
  if (!recogniser || !capture || !capture->start(events)) {
    std::fprintf(stderr, "the path did not start\n");
    std::exit(1);
  }
  std::string heard;
  auto take = [&](const Result<std::vector<dictation::Heard>>& results) {
    if (!results) return;
    for (const auto& h : *results) {
      if (h.is_final) dictation::append_segment(heard, h.text);
    }
  };
  while (auto chunk = feed.pop()) {
    if (auto samples = dictation::convert(*chunk, dictation::kRecogniserFormat))
      take(recogniser->process(*samples));
  }
  take(recogniser->finish());
  capture->stop();
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto started = std::chrono::steady_clock::now();
  const auto reference =
      testing::run_process({"/usr/bin/taskset", "-c", "0", "/usr/bin/pocketsphinx_continuous", "-infile",
                            wav.string(), "-logfn", "/dev/null"},
                           "", {"PATH=/usr/bin:/bin"});
  const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf("audio seconds:                      %.2f\n", audio);
  std::printf("dictation path: processing seconds  %.2f, real-time factor %.3f\n", ours, ours / audio);
  if (reference.exit_code == 0) {
    std::printf("pocketsphinx_continuous: seconds    %.2f, real-time factor %.3f\n", theirs, theirs / audio);
  } else {
    std::printf("pocketsphinx_continuous: not run (install the pocketsphinx package)\n");
  }
  std::printf("heard: %s\n", heard.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {
    const std::string mode = argv[1];
    const int count = std::atoi(argv[2]);
    const bool paced = mode == "starts";
    dictation::chosen = dictation::linux_platform(dictation::AudioSource{argv[3], paced});
    if (count <= 0 || !corvinex_speech_available()) return 1;
    return paced ? starts(count) : sessions(count);
  }

  testing::TempDir dir;
  const auto wav = dir.path() / "sample.wav";
  if (!testing::speak_to_wav(testing::kSpokenSentences, wav)) {
    std::fprintf(stderr, "espeak-ng and sox are needed for the sample\n");
    return 1;
  }
  const std::string one = in_child(argv[0], "starts", 1, wav);
  const std::string thirty = in_child(argv[0], "starts", 30, wav);
  const std::string twenty = in_child(argv[0], "sessions", 20, wav);
  speed(wav);

  long one_peak = 0, one_threads = 0, many_peak = 0, many_threads = 0, after_first = 0, after_last = 0;
  if (std::sscanf(one.c_str(), "%ld %ld", &one_peak, &one_threads) == 2 &&
      std::sscanf(thirty.c_str(), "%ld %ld", &many_peak, &many_threads) == 2) {
    std::printf("one start: peak %.1f MB, %ld threads at most\n", one_peak / 1024.0, one_threads);
    std::printf("30 starts in a row: peak %.1f MB, %ld threads at most; ratio %.2f (goal: at most 1.5)\n",
                many_peak / 1024.0, many_threads, static_cast<double>(many_peak) / one_peak);
  }
  if (std::sscanf(twenty.c_str(), "%ld %ld", &after_first, &after_last) == 2) {
    std::printf(
        "20 sessions one after another: resident %.1f MB after the first, %.1f MB after the last; "
        "ratio %.2f (goal: at most 1.2)\n",
        after_first / 1024.0, after_last / 1024.0, static_cast<double>(after_last) / after_first);
  }
  return 0;
}
