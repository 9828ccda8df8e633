// Known sentences spoken by espeak-ng into 16 kHz mono WAV files for the real recogniser, and the word error
// rate that judges what it heard.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvinex::testing {

// Two sentences the installed US English model recognises within a word or two from espeak-ng's Klatt voice.
inline const std::vector<std::string> kSpokenSentences = {"this is a test of the speech system",
                                                          "we need to finish the report by friday"};

// Speaks each sentence (`-v en-us+klatt3 -s 140`), converts it with sox to 16 kHz mono 16-bit (so the capture's
// converter passes it through unchanged) and joins them, each followed by `gap_seconds` of silence. False when
// a tool is missing or fails.
bool speak_to_wav(const std::vector<std::string>& sentences, const std::filesystem::path& wav,
                  double gap_seconds = 1.5);

// Word-level edit distance divided by the reference's word count.
double word_error_rate(std::string_view reference, std::string_view heard);

}  // namespace corvinex::testing
