// Dictation speed on one core: the two-sentence espeak-ng sample decoded through the program's real path
// (GStreamer reading the file at full speed into the feed, pocketsphinx consuming it) and by pocketsphinx_continuous on the same
// file. Prints the audio length, the processing time and the real-time factor of each; below 1 is faster than
// real time. Run by hand: build/bench/dictation_bench (it pins itself to core 0, as `taskset -c 0` would).

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "speech_linux.hpp"
#include "support/run_process.hpp"
#include "support/spoken_audio.hpp"
#include "support/temp_dir.hpp"

using namespace corvinex;

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  testing::TempDir dir;
  const auto wav = dir.path() / "sample.wav";
  if (!testing::speak_to_wav(testing::kSpokenSentences, wav)) {
    std::fprintf(stderr, "espeak-ng and sox are needed for the sample\n");
    return 1;
  }
  // 16-bit mono at 16 kHz after a 44-byte header.
  const double audio = static_cast<double>(std::filesystem::file_size(wav) - 44) / (2 * 16000);
  // The path's own parts at full speed: the capture pipeline reading the file into the feed, the consumer
  // decoding it; a session would end a file read this fast 1.5 s after its end, so the bench drives the parts.
  auto path = dictation::linux_platform(dictation::AudioSource{wav, false});
  if (!path->available()) {
    std::fprintf(stderr, "dictation is not available here\n");
    return 1;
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
    return 1;
  }
  std::string heard;
  auto take = [&](const Result<std::vector<dictation::Heard>>& results) {
    if (!results) return;
    for (const auto& h : *results) {
      if (h.is_final) dictation::append_segment(heard, h.text);
    }
  };
  while (auto chunk = feed.pop()) {
    if (auto samples = dictation::convert(*chunk, dictation::kRecogniserFormat)) take(recogniser->process(*samples));
  }
  take(recogniser->finish());
  capture->stop();
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto started = std::chrono::steady_clock::now();
  const auto reference = testing::run_process(
      {"/usr/bin/taskset", "-c", "0", "/usr/bin/pocketsphinx_continuous", "-infile", wav.string(), "-logfn",
       "/dev/null"},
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
  return 0;
}
