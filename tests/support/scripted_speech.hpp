// A scripted dictation platform for test programs: linking this file makes it the engine's platform in place
// of the Linux one. The test answers the permission, names the locale, feeds recognition results through the
// capture, ends or breaks the stream, holds the recogniser's end and moves the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech_engine.hpp"
#include "support/speech_calls.hpp"

namespace corvinex::testing {

class ScriptedSpeech final : public dictation::Platform {
 public:
  // Back to the defaults: available, permission granted at once, locale "en-US", a 16 kHz mono capture that
  // starts, a recogniser that can be made; the clock at 0; the log empty.
  void reset();

  // What the test sets.
  void set_available(bool available);
  void hold_permit();                // the next permit() waits for answer_permit()
  void answer_permit(bool granted);  // answers a held permit, or every later one when none is held
  void set_locale(std::string locale);
  void set_recogniser(bool made);
  void set_capture_format(dictation::AudioFormat format);
  void set_capture_starts(bool starts);
  void hold_finish(bool held);                // while held, the recogniser's end of audio waits
  void hold_recogniser(bool held);            // while held, making a recogniser waits
  void advance(std::chrono::nanoseconds by);  // the clock the settle watchdog sleeps on

  // What the capture delivers: a recognition result (as the recogniser will report it), a decoder failure,
  // the end of the stream, a capture failure. Each goes to the capture running now; false when none is.
  bool hear(const std::string& text, bool is_final);
  bool decoder_fails();
  bool stream_ends();
  bool capture_fails();

  // What the test reads: "permit", "model <name>", "capture-start", "capture-stop", "capture-gone",
  // "finish", "sleep" (a clock wait began) in order; captures alive now.
  std::vector<std::string> log();
  int captures_alive();
  bool wait_log(const std::string& entry, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The platform.
  bool available() override;
  bool permit() override;
  std::string locale() override;
  std::unique_ptr<dictation::Recogniser> recogniser(const std::string& model) override;
  std::unique_ptr<dictation::Capture> capture() override;
  bool sleep(std::chrono::nanoseconds delay, dictation::Job& job) override;

 private:
  friend class ScriptedCapture;
  friend class ScriptedRecogniser;
  void note(std::string entry);
  bool deliver(dictation::AudioChunk chunk);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool available_ = true;
  bool permit_held_ = false;
  std::optional<bool> permit_answer_;
  bool permit_default_ = true;
  std::string locale_ = "en-US";
  bool recogniser_made_ = true;
  dictation::AudioFormat format_ = dictation::kRecogniserFormat;
  bool capture_starts_ = true;
  bool finish_held_ = false;
  bool recogniser_held_ = false;
  std::chrono::nanoseconds now_{0};
  std::vector<std::string> log_;
  int alive_ = 0;
  class ScriptedCapture* running_ = nullptr;
};

// The scripted platform of this test program (the engine's platform).
ScriptedSpeech& scripted_speech();

}  // namespace corvinex::testing
