// The file-fed Linux dictation platform; its definition of dictation::platform() takes the microphone's place.

#include "support/file_fed_speech.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "speech_linux.hpp"

namespace corvinex::testing {
namespace {

// How far the recogniser has come through what the capture delivered.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t delivered = 0;
  std::size_t decoded = 0;
  bool stopped = false;
};

// The file's end reaches the session only once the recogniser has decoded everything before it: a loaded
// machine decodes slower than the file plays, and a session cuts off what is still queued 1.5 s after the end.
class CaughtUpCapture final : public dictation::Capture {
 public:
  CaughtUpCapture(std::unique_ptr<dictation::Capture> inner, std::shared_ptr<Progress> progress)
      : inner_(std::move(inner)), progress_(std::move(progress)) {}
  ~CaughtUpCapture() override { stop(); }
  dictation::AudioFormat format() const override { return inner_->format(); }
  Result<void> start(dictation::CaptureEvents events) override {
    auto progress = progress_;
    auto audio = std::move(events.audio);
    events.audio = [progress, audio](dictation::AudioChunk chunk) {
      if (auto samples = dictation::convert(chunk, dictation::kRecogniserFormat)) {
        std::lock_guard lock(progress->mutex);
        progress->delivered += samples->size();
      }
      audio(std::move(chunk));
    };
    auto ended = std::move(events.ended);
    events.ended = [progress, ended] {
      std::thread([progress, ended] {
        std::unique_lock lock(progress->mutex);
        progress->changed.wait(lock, [&] { return progress->stopped || progress->decoded >= progress->delivered; });
        const bool stopped = progress->stopped;
        lock.unlock();
        if (!stopped) ended();
      }).detach();
    };
    return inner_->start(std::move(events));
  }
  void stop() override {
    {
      std::lock_guard lock(progress_->mutex);
      progress_->stopped = true;
    }
    progress_->changed.notify_all();
    inner_->stop();
  }

 private:
  std::unique_ptr<dictation::Capture> inner_;
  std::shared_ptr<Progress> progress_;
};

class CountingRecogniser final : public dictation::Recogniser {
 public:
  CountingRecogniser(std::unique_ptr<dictation::Recogniser> inner, std::shared_ptr<Progress> progress)
      : inner_(std::move(inner)), progress_(std::move(progress)) {}
  Result<std::vector<dictation::Heard>> process(std::span<const std::int16_t> samples) override {
    auto heard = inner_->process(samples);
    {
      std::lock_guard lock(progress_->mutex);
      progress_->decoded += samples.size();
    }
    progress_->changed.notify_all();
    return heard;
  }
  Result<std::vector<dictation::Heard>> finish() override { return inner_->finish(); }

 private:
  std::unique_ptr<dictation::Recogniser> inner_;
  std::shared_ptr<Progress> progress_;
};

class FileFed final : public dictation::Platform {
 public:
  void use(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    inner_ = dictation::linux_platform(dictation::AudioSource{file, true});
  }
  bool available() override { return inner()->available(); }
  bool permit() override { return inner()->permit(); }
  std::string locale() override { return inner()->locale(); }
  // A session asks for its recogniser before its capture; the two share the count of decoded audio.
  std::unique_ptr<dictation::Recogniser> recogniser(const std::string& model) override {
    auto made = inner()->recogniser(model);
    if (!made) return nullptr;
    auto progress = std::make_shared<Progress>();
    {
      std::lock_guard lock(mutex_);
      progress_ = progress;
    }
    return std::make_unique<CountingRecogniser>(std::move(made), progress);
  }
  std::unique_ptr<dictation::Capture> capture() override {
    auto made = inner()->capture();
    if (!made) return nullptr;
    std::lock_guard lock(mutex_);
    return std::make_unique<CaughtUpCapture>(std::move(made), progress_ ? progress_ : std::make_shared<Progress>());
  }
  bool sleep(std::chrono::nanoseconds delay, dictation::Job& job) override { return inner()->sleep(delay, job); }

 private:
  // Each call holds the platform it uses, so a replacement never pulls it away mid-call.
  std::shared_ptr<dictation::Platform> inner() {
    std::lock_guard lock(mutex_);
    return inner_;
  }
  std::mutex mutex_;
  std::shared_ptr<Progress> progress_;
  std::shared_ptr<dictation::Platform> inner_ = dictation::linux_platform(dictation::AudioSource{});
};

FileFed& file_fed() {
  static auto* instance = new FileFed;
  return *instance;
}

}  // namespace

void feed_speech_from(const std::filesystem::path& wav) { file_fed().use(wav); }

}  // namespace corvinex::testing

namespace corvinex::dictation {
Platform& platform() { return testing::file_fed(); }
}  // namespace corvinex::dictation
