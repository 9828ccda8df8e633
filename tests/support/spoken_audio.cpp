// espeak-ng and sox as the tests' speakers.

#include "support/spoken_audio.hpp"

#include <algorithm>
#include <sstream>

#include "support/run_process.hpp"

namespace corvinex::testing {
namespace {

std::vector<std::string> words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool run(const std::vector<std::string>& argv) {
  return run_process(argv, "", {"PATH=/usr/bin:/bin", "LC_ALL=C"}).exit_code == 0;
}

}  // namespace

bool speak_to_wav(const std::vector<std::string>& sentences, const std::filesystem::path& wav,
                  double gap_seconds) {
  // sox dithers what it resamples with fresh random numbers on every run unless told to repeat itself (-R);
  // the same sentences must make the same audio, or a test would hear something else now and then.
  std::vector<std::string> join{"/usr/bin/sox", "-R"};
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const std::string spoken = wav.string() + ".spoken" + std::to_string(i) + ".wav";
    const std::string part = wav.string() + ".part" + std::to_string(i) + ".wav";
    if (!run({"/usr/bin/espeak-ng", "-v", "en-us+klatt3", "-s", "140", "-w", spoken, sentences[i]})) return false;
    if (!run({"/usr/bin/sox", "-R", spoken, "-r", "16000", "-c", "1", "-b", "16", part, "pad", "0.3",
              std::to_string(gap_seconds)})) {
      return false;
    }
    join.push_back(part);
  }
  join.push_back(wav.string());
  return run(join);
}

double word_error_rate(std::string_view reference, std::string_view heard) {
  const auto ref = words(reference);
  const auto hyp = words(heard);
  std::vector<std::size_t> row(hyp.size() + 1);
  for (std::size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= ref.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hyp.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return ref.empty() ? (hyp.empty() ? 0.0 : 1.0) : static_cast<double>(row[hyp.size()]) / ref.size();
}

}  // namespace corvinex::testing
