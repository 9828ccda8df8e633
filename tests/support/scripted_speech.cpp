// The scripted dictation platform; its definition of dictation::platform() takes the Linux one's place.

#include "support/scripted_speech.hpp"

#include <algorithm>
#include <thread>

namespace corvinex::testing {

// start enters the capture as the owner's running_ and stop takes it out, which is how the owner
// finds where to deliver. Every lock is released before note is called, because note takes the
// same non-recursive mutex.
class ScriptedCapture final : public dictation::Capture {
 public:
  explicit ScriptedCapture(ScriptedSpeech& owner) : owner_(owner) {
    std::lock_guard lock(owner_.mutex_);
    ++owner_.alive_;
  }
  // alive_ drops before "capture-gone" is logged, so a test that waited for that entry already
  // reads the lower count.
  ~ScriptedCapture() override {
    stop();
    {
      std::lock_guard lock(owner_.mutex_);
      --owner_.alive_;
    }
    owner_.note("capture-gone");
  }
  dictation::AudioFormat format() const override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.format_;
  }
  // When the test has forbidden starting, events_ and running_ stay as they were, but
  // "capture-start" is still logged. running_ is checked again after the note, so a stop that came
  // in between also makes the start fail.
  Result<void> start(dictation::CaptureEvents events) override {
    {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.capture_starts_) {
        events_ = std::move(events);
        owner_.running_ = this;
      }
    }
    // Noted once it runs, so a test that saw it can feed it at once.
    owner_.note("capture-start");
    std::lock_guard lock(owner_.mutex_);
    if (owner_.running_ != this) return fail("no audio");
    return {};
  }
  // May be called repeatedly: a call that finds this capture not running logs nothing, so the
  // destructor adds no second "capture-stop". Events are delivered under the owner's mutex, so
  // once stop has returned none is in progress and no new one reaches this capture.
  void stop() override {
    bool was = false;
    {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.running_ == this) {
        owner_.running_ = nullptr;
        was = true;
      }
    }
    if (was) owner_.note("capture-stop");
  }
  // Called with the owner's mutex held, like a capture thread that the stop waits for.
  dictation::CaptureEvents events_;

 private:
  ScriptedSpeech& owner_;
};

namespace {

// Results travel through the capture as audio: a kind byte ('T' tentative, 'F' final, 'X' a decoder failure)
// and the text, padded to whole samples.
dictation::AudioChunk encoded(char kind, const std::string& text) {
  dictation::AudioChunk chunk;
  chunk.format = dictation::kRecogniserFormat;
  std::string raw = std::string(1, kind) + text;
  // Samples are two bytes wide: a final "hi" becomes "Fhi", three bytes, and gets a zero byte to
  // make four, while "Fyes" needs none because it already has four.
  if (raw.size() % 2) raw.push_back('\0');
  chunk.bytes.assign(raw.begin(), raw.end());
  return chunk;
}

}  // namespace

class ScriptedRecogniser final : public dictation::Recogniser {
 public:
  explicit ScriptedRecogniser(ScriptedSpeech& owner) : owner_(owner) {}
  // Undoes encoded by taking each sample's low byte first: 'F' and 'h' read as the little-endian
  // sample 0x6846 come back as "Fh". The padding is stripped from the end, and audio that is empty
  // or all zero counts as a decoder failure. One call has to carry exactly one encoded result,
  // since everything after the kind byte becomes a single text.
  Result<std::vector<dictation::Heard>> process(std::span<const std::int16_t> samples) override {
    std::string bytes;
    for (std::int16_t sample : samples) {
      bytes.push_back(static_cast<char>(sample & 0xff));
      bytes.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    if (bytes.empty() || bytes[0] == 'X') return fail("decoder failed");
    return std::vector<dictation::Heard>{{bytes.substr(1), bytes[0] == 'F'}};
  }
  // Logged before the wait, so a test can see that the end of audio was reached while it is still
  // held.
  Result<std::vector<dictation::Heard>> finish() override {
    owner_.note("finish");
    std::unique_lock lock(owner_.mutex_);
    owner_.changed_.wait(lock, [&] { return !owner_.finish_held_; });
    return std::vector<dictation::Heard>{};
  }

 private:
  ScriptedSpeech& owner_;
};

// running_ and alive_ are left alone because they follow capture objects that may still exist.
// changed_ is not notified, so this belongs at a point where no call is waiting.
void ScriptedSpeech::reset() {
  std::lock_guard lock(mutex_);
  available_ = true;
  permit_held_ = false;
  permit_answer_.reset();
  permit_default_ = true;
  locale_ = "en-US";
  recogniser_made_ = true;
  format_ = dictation::kRecogniserFormat;
  capture_starts_ = true;
  finish_held_ = false;
  recogniser_held_ = false;
  now_ = {};
  log_.clear();
}

void ScriptedSpeech::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}
// Drops an earlier answer, which would otherwise let the next permit() return at once.
void ScriptedSpeech::hold_permit() {
  std::lock_guard lock(mutex_);
  permit_held_ = true;
  permit_answer_.reset();
}
void ScriptedSpeech::answer_permit(bool granted) {
  {
    std::lock_guard lock(mutex_);
    // During a hold the answer is kept for one permit(), even if that call has not begun yet, and
    // the default stays unchanged.
    if (permit_held_) {
      permit_answer_ = granted;
    } else {
      permit_default_ = granted;
    }
  }
  changed_.notify_all();
}
void ScriptedSpeech::set_locale(std::string locale) {
  std::lock_guard lock(mutex_);
  locale_ = std::move(locale);
}
void ScriptedSpeech::set_recogniser(bool made) {
  std::lock_guard lock(mutex_);
  recogniser_made_ = made;
}
void ScriptedSpeech::set_capture_format(dictation::AudioFormat format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}
void ScriptedSpeech::set_capture_starts(bool starts) {
  std::lock_guard lock(mutex_);
  capture_starts_ = starts;
}
void ScriptedSpeech::hold_finish(bool held) {
  {
    std::lock_guard lock(mutex_);
    finish_held_ = held;
  }
  changed_.notify_all();
}
void ScriptedSpeech::hold_recogniser(bool held) {
  {
    std::lock_guard lock(mutex_);
    recogniser_held_ = held;
  }
  changed_.notify_all();
}
void ScriptedSpeech::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  changed_.notify_all();
}

// The callback runs with mutex_ held, which keeps the capture from being stopped or destroyed
// under it. It must therefore not call back into anything that takes this mutex, such as the
// capture's stop. stream_ends and capture_fails follow the same rule.
bool ScriptedSpeech::deliver(dictation::AudioChunk chunk) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  running_->events_.audio(std::move(chunk));
  return true;
}
bool ScriptedSpeech::hear(const std::string& text, bool is_final) {
  return deliver(encoded(is_final ? 'F' : 'T', text));
}
bool ScriptedSpeech::decoder_fails() {
  return deliver(encoded('X', ""));
}
bool ScriptedSpeech::stream_ends() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  running_->events_.ended();
  return true;
}
bool ScriptedSpeech::capture_fails() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  running_->events_.failed();
  return true;
}

std::vector<std::string> ScriptedSpeech::log() {
  std::lock_guard lock(mutex_);
  return log_;
}
int ScriptedSpeech::captures_alive() {
  std::lock_guard lock(mutex_);
  return alive_;
}
// Looks through the whole log since the last reset, so an entry from earlier satisfies it at once
// and a second "sleep" cannot be told from the first.
bool ScriptedSpeech::wait_log(const std::string& entry, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return std::find(log_.begin(), log_.end(), entry) != log_.end(); });
}
// Takes mutex_ itself, so callers must not hold it.
void ScriptedSpeech::note(std::string entry) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

bool ScriptedSpeech::available() {
  std::lock_guard lock(mutex_);
  return available_;
}
bool ScriptedSpeech::permit() {
  note("permit");
  std::unique_lock lock(mutex_);
  if (!permit_held_) return permit_default_;
  changed_.wait(lock, [&] { return permit_answer_.has_value(); });
  // Taking the answer ends the hold: after hold_permit() and answer_permit(false), one permit()
  // gives false and the next gives permit_default_ again.
  permit_held_ = false;
  return *std::exchange(permit_answer_, std::nullopt);
}
std::string ScriptedSpeech::locale() {
  std::lock_guard lock(mutex_);
  return locale_;
}
// recogniser_made_ is read after the hold ends, so a test can still change the outcome while the
// call waits.
std::unique_ptr<dictation::Recogniser> ScriptedSpeech::recogniser(const std::string& model) {
  note("model " + model);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !recogniser_held_; });
  if (!recogniser_made_) return nullptr;
  return std::make_unique<ScriptedRecogniser>(*this);
}
std::unique_ptr<dictation::Capture> ScriptedSpeech::capture() {
  return std::make_unique<ScriptedCapture>(*this);
}
// The deadline is fixed before "sleep" is logged, so a test that waits for the entry and then
// advances by the full delay is sure to reach it. With the clock at 2 s and a delay of 3 s the
// deadline is 5 s, and advance(3 s) ends the sleep. The clock is checked before the job, so a
// delay of zero returns true even for a cancelled job.
bool ScriptedSpeech::sleep(std::chrono::nanoseconds delay, dictation::Job& job) {
  std::chrono::nanoseconds deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = now_ + delay;
  }
  note("sleep");
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) return true;
    }
    if (job.cancelled_within(std::chrono::milliseconds(5))) return false;
  }
}

// Created on first use and never deleted, so a thread still running at exit does not meet a
// destroyed platform.
ScriptedSpeech& scripted_speech() {
  static auto* instance = new ScriptedSpeech;
  return *instance;
}

}  // namespace corvinex::testing

namespace corvinex::dictation {
Platform& platform() {
  return testing::scripted_speech();
}
}  // namespace corvinex::dictation
