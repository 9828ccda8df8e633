// The file-fed Linux dictation platform; its definition of dictation::platform() takes the microphone's place.

#include "support/file_fed_speech.hpp"

#include <memory>
#include <mutex>

#include "speech_linux.hpp"

namespace corvinex::testing {
namespace {

class FileFed final : public dictation::Platform {
 public:
  void use(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    inner_ = dictation::linux_platform(dictation::AudioSource{file, true});
  }
  bool available() override { return inner()->available(); }
  bool permit() override { return inner()->permit(); }
  std::string locale() override { return inner()->locale(); }
  std::unique_ptr<dictation::Recogniser> recogniser(const std::string& model) override {
    return inner()->recogniser(model);
  }
  std::unique_ptr<dictation::Capture> capture() override { return inner()->capture(); }
  bool sleep(std::chrono::nanoseconds delay, dictation::Job& job) override { return inner()->sleep(delay, job); }

 private:
  // Each call holds the platform it uses, so a replacement never pulls it away mid-call.
  std::shared_ptr<dictation::Platform> inner() {
    std::lock_guard lock(mutex_);
    return inner_;
  }
  std::mutex mutex_;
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
