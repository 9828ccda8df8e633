// The dictation engine behind corvinex_speech_*: one current session at a time, its lifecycle run on a serial
// executor of its own, over a platform of permission, locale, capture, recogniser and clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvinex::dictation {

// The order matters: rules compare phases ("before stopping").
enum class Phase { starting, listening, stopping, ended };

enum class DictationFailure { notAllowed, unavailable, language, audio };
// The code a page sees: "not-allowed", "service-not-allowed", "language-not-supported", "audio-capture".
const char* code(DictationFailure failure);

// One recognition result: a tentative text, or the final text of an utterance.
struct Heard {
  std::string text;
  bool is_final = false;
  bool operator==(const Heard&) const = default;
};

// Interleaved signed 16-bit little-endian samples; rate and channels 0 mean unknown.
struct AudioFormat {
  int rate = 0;
  int channels = 0;
  bool operator==(const AudioFormat&) const = default;
};
// What the recogniser takes: 16 kHz mono.
inline constexpr AudioFormat kRecogniserFormat{16000, 1};

struct AudioChunk {
  AudioFormat format;
  std::vector<std::uint8_t> bytes;
};

// One captured buffer made ready for the recogniser, or nothing when it must be dropped: a buffer in another
// format than the target (the capture's own converter already produced the target), an empty one, or one
// without a whole sample. A dropped buffer is simply lost; the session goes on.
std::optional<std::vector<std::int16_t>> convert(const AudioChunk& chunk, AudioFormat target);

// The recogniser model for a language tag, or nothing (language-not-supported). One model is installed, US
// English; every tag whose language subtag is "en" in any case (subtags split at "-", "_", "." or "@") uses
// it. The process locale's "C" and "POSIX" count as US English.
std::optional<std::string> model_for(std::string_view tag);
// The process locale as the C library reads it: LC_ALL, then LC_MESSAGES, then LANG, the first that is set and
// not empty; none, "C" or "POSIX" give "en-US".
std::string process_locale(const std::function<std::optional<std::string>(const char*)>& getenv);

// The committed text after a final segment: appended as it is, with one space at the join when neither side
// has white space there (recognisers give words without surrounding spaces).
void append_segment(std::string& committed, std::string_view segment);

// An unbounded queue with one writer end and one reader. Additions after finish() are ignored; the reader gets
// elements in order and nothing once the queue is finished and drained, or at once when cancelled.
template <typename T>
class Feed {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      finished_ = cancelled_ = true;
      items_.clear();
    }
    changed_.notify_all();
  }
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || !items_.empty() || finished_; });
    if (cancelled_ || items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool finished_ = false;
  bool cancelled_ = false;
};

// A unit of work on a thread of its own with a handle that can be cancelled and awaited.
class Job {
 public:
  // Runs `body` on a new detached thread; an exception ends the body quietly.
  static std::shared_ptr<Job> start(std::function<void(Job& job)> body);
  void cancel();
  bool cancelled() const;
  // Waits until the body has returned.
  void wait();
  // Sleeps up to `limit` of real time; true when the job was cancelled meanwhile.
  bool cancelled_within(std::chrono::nanoseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool done_ = false;
};

// Jobs and executor threads alive now (tests check that nothing outlives a session).
int running_threads();

// Captured audio for a session. Callbacks run on the capture's own thread and must not wait for the session.
struct CaptureEvents {
  std::function<void(AudioChunk chunk)> audio;
  std::function<void()> ended;   // the stream ended (device gone, file at its end)
  std::function<void()> failed;  // the capture broke after it started
};

class Capture {
 public:
  virtual ~Capture() = default;
  // The format it delivers; a rate or channel count of 0 makes it unusable.
  virtual AudioFormat format() const = 0;
  // Starts delivering; fails when the capture will not run.
  virtual Result<void> start(CaptureEvents events) = 0;
  // Stops delivering: no callback starts after it returns. Repeatable.
  virtual void stop() = 0;
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // Takes samples in kRecogniserFormat; gives the results they settled, in order. Fails when decoding fails.
  virtual Result<std::vector<Heard>> process(std::span<const std::int16_t> samples) = 0;
  // The end of the audio: the final result of the utterance in progress, if any.
  virtual Result<std::vector<Heard>> finish() = 0;
};

// What the engine needs of the system; the program links the Linux one, test programs their own.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool available() = 0;
  // Asks for speech and microphone access; may wait for an answer. True when granted.
  virtual bool permit() = 0;
  // The process's locale tag, used when the caller names none.
  virtual std::string locale() = 0;
  // The recogniser for a model (loading may take a while); null when none can be made.
  virtual std::unique_ptr<Recogniser> recogniser(const std::string& model) = 0;
  // The microphone; null when none can be made.
  virtual std::unique_ptr<Capture> capture() = 0;
  // Waits `delay` on the platform's clock; false when `job` was cancelled first.
  virtual bool sleep(std::chrono::nanoseconds delay, Job& job) = 0;
};

// The platform the engine runs on; defined once per program (the Linux platform unless a program links its
// own definition first).
Platform& platform();

}  // namespace corvinex::dictation
