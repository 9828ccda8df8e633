// The Linux dictation platform reading a WAV file in place of the microphone: linking this file makes it the
// engine's platform in a test program (the recogniser, converter and pipeline are the real ones).
#pragma once

#include <filesystem>

#include "speech_engine.hpp"

namespace corvinex::testing {

// Points the program's dictation at `wav` for the sessions started from now on, read as fast as a microphone
// would deliver it (a session's end waits at most 1.5 s for the recogniser, so a file read at full speed would
// lose the words still queued at its end).
void feed_speech_from(const std::filesystem::path& wav);

}  // namespace corvinex::testing
