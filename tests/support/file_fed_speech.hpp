// The Linux dictation platform reading a WAV file in place of the microphone: linking this file makes it the
// engine's platform in a test program (the recogniser, converter and pipeline are the real ones).
#pragma once

#include <filesystem>

#include "speech_engine.hpp"

namespace corvinex::testing {

// Points the program's dictation at `wav` for the sessions started from now on, read as fast as a microphone
// would deliver it; its end reaches the session once the recogniser has decoded all before it (a session cuts
// off what is still queued 1.5 s after the end, and a loaded machine decodes slower than real time).
void feed_speech_from(const std::filesystem::path& wav);

}  // namespace corvinex::testing
