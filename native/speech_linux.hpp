// The Linux dictation platform: GStreamer capture into the pocketsphinx recogniser with its US English model.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "speech_engine.hpp"

namespace corvinex::dictation {

// Where the audio comes from: the default microphone, or a WAV file (its end ends the stream, as an unplugged
// device would), read at full speed or paced like a microphone.
struct AudioSource {
  std::optional<std::filesystem::path> file;
  bool paced = false;
};

// Permission is granted (no system prompt exists for it here; the relay serves only app pages), the locale is
// the process's, the clock is real time.
std::unique_ptr<Platform> linux_platform(AudioSource source);

}  // namespace corvinex::dictation
