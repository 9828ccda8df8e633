// The Linux dictation path end to end: espeak-ng speech in a WAV file, GStreamer reading it at full speed,
// pocketsphinx recognising it, through the engine's C interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <thread>

#include "corvinex.h"
#include "speech_linux.hpp"
#include "support/cpu_time.hpp"
#include "support/file_fed_speech.hpp"
#include "support/host_app.hpp"
#include "support/speech_calls.hpp"
#include "support/spoken_audio.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::dictation {

// Readable failures when two lists of results differ.
void PrintTo(const Heard& heard, std::ostream* out) {
  *out << (heard.is_final ? "final \"" : "tentative \"") << heard.text << '"';
}

namespace {

using testing::SpeechCall;
using testing::SpeechCalls;

class RealPath : public ::testing::Test {
 protected:
  void SetUp() override { SpeechCalls::clear(); }
  void TearDown() override { EXPECT_TRUE(testing::engine_quiet()); }

  // Speaks the sentences into a file the engine will read; false when the speakers are missing.
  void speak(const std::vector<std::string>& sentences) {
    const auto wav = dir_.path() / "spoken.wav";
    ASSERT_TRUE(testing::speak_to_wav(sentences, wav)) << "espeak-ng and sox make the test's speech";
    testing::feed_speech_from(wav);
    ASSERT_TRUE(corvinex_speech_available());
  }
  static bool ended(const std::vector<SpeechCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const SpeechCall& c) { return c.kind == 2; });
  }
  // The whole run: every kind 1 call carries both texts and committed only grows; then exactly one end with
  // NULL, last. Gives the committed text of the last report; after the file's own end it has no tentative
  // text left (a stop may cut the recognition off with one).
  static std::string check_run(const std::vector<SpeechCall>& calls, std::uint64_t gen,
                               bool file_end = true) {
    EXPECT_GE(calls.size(), 2u);
    std::string committed;
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      const auto& call = calls[i];
      EXPECT_EQ(call.gen, gen);
      EXPECT_EQ(call.kind, 1);
      EXPECT_TRUE(call.a && call.b);
      if (!call.a || !call.b) continue;
      EXPECT_EQ(call.a->substr(0, committed.size()), committed) << "committed text only grows";
      committed = *call.a;
    }
    EXPECT_EQ(calls.back(), (SpeechCall{gen, 2, std::nullopt, std::nullopt}));
    if (file_end && calls.size() >= 2) {
      EXPECT_EQ(calls[calls.size() - 2].b, "") << "the last report has no tentative text";
    }
    return committed;
  }

  testing::TempDir dir_;
};

TEST_F(RealPath, EachSentenceIsRecognisedWithinTheErrorBound) {
  std::uint64_t gen = 0;
  const std::vector<std::string> sentences{testing::kSpokenSentences[0], testing::kSpokenSentences[1],
                                           "the meeting starts at ten in the morning"};
  for (const std::string& sentence : sentences) {
    SCOPED_TRACE(sentence);
    SpeechCalls::clear();
    speak({sentence});
    corvinex_speech_start(++gen, "en-US", &SpeechCalls::record);
    ASSERT_TRUE(SpeechCalls::wait_for(ended, std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string heard = check_run(SpeechCalls::all(), gen);
    EXPECT_LE(testing::word_error_rate(sentence, heard), 0.35) << heard;
    EXPECT_TRUE(testing::engine_quiet());
  }
}

TEST_F(RealPath, TwoSentencesBecomeTwoSegmentsJoinedByOneSpace) {
  speak(testing::kSpokenSentences);
  corvinex_speech_start(1, nullptr, &SpeechCalls::record);
  ASSERT_TRUE(SpeechCalls::wait_for(ended, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing follows the end
  const auto calls = SpeechCalls::all();
  const std::string heard = check_run(calls, 1);
  // The first segment was committed on its own before the second arrived.
  std::optional<std::string> first;
  for (const auto& call : calls) {
    if (call.kind == 1 && call.a && !call.a->empty()) {
      first = *call.a;
      break;
    }
  }
  ASSERT_TRUE(first);
  EXPECT_LE(testing::word_error_rate(testing::kSpokenSentences[0], *first), 0.35) << *first;
  ASSERT_GT(heard.size(), first->size());
  EXPECT_EQ(heard.substr(0, first->size() + 1), *first + " ");
  EXPECT_NE(heard[first->size() + 1], ' ');
  EXPECT_LE(testing::word_error_rate(testing::kSpokenSentences[1], heard.substr(first->size() + 1)), 0.35)
      << heard;
}

TEST_F(RealPath, StopGivesTheLastTextThenOneEnd) {
  speak(testing::kSpokenSentences);
  corvinex_speech_start(2, "en_US", &SpeechCalls::record);
  ASSERT_TRUE(
      SpeechCalls::wait_for([](const auto& calls) { return !calls.empty(); }, std::chrono::seconds(120)));
  corvinex_speech_stop(2);
  ASSERT_TRUE(SpeechCalls::wait_for(ended, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  check_run(SpeechCalls::all(), 2, false);
}

TEST_F(RealPath, AnotherLanguageIsNotSupported) {
  speak({"hello"});
  corvinex_speech_start(3, "fr-FR", &SpeechCalls::record);
  ASSERT_TRUE(SpeechCalls::wait_for(ended, std::chrono::seconds(60)));
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{3, 2, "language-not-supported", std::nullopt}}));
}

// The model is loaded once and lent to one recogniser after another; each must hear exactly what the first
// heard, also after one was dropped in the middle of an utterance.
TEST(SharedDecoder, EveryRecogniserHearsWhatTheFirstHeard) {
  testing::TempDir dir;
  const auto wav = dir.path() / "spoken.wav";
  ASSERT_TRUE(testing::speak_to_wav(testing::kSpokenSentences, wav)) << "espeak-ng and sox make the speech";
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u);
  std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);  // 16 kHz mono S16LE after the header

  auto platform = linux_platform(AudioSource{wav, false});
  ASSERT_TRUE(platform->available());
  constexpr std::size_t kChunk = 1600;  // 100 ms, as a capture delivers it
  auto hear = [&](std::size_t upto) {
    std::vector<Heard> heard;
    auto recogniser = platform->recogniser("en-us");
    EXPECT_TRUE(recogniser);
    if (!recogniser) return heard;
    for (std::size_t at = 0; at < std::min(upto, samples.size()); at += kChunk) {
      const std::size_t n = std::min(kChunk, samples.size() - at);
      auto results = recogniser->process(std::span<const std::int16_t>(samples.data() + at, n));
      EXPECT_TRUE(results);
      if (results) heard.insert(heard.end(), results->begin(), results->end());
    }
    if (upto >= samples.size()) {
      auto last = recogniser->finish();
      EXPECT_TRUE(last);
      if (last) heard.insert(heard.end(), last->begin(), last->end());
    }
    return heard;
  };
  const auto first = hear(samples.size());
  ASSERT_TRUE(
      std::any_of(first.begin(), first.end(), [](const Heard& h) { return h.is_final && !h.text.empty(); }));
  EXPECT_EQ(hear(samples.size()), first);
  const auto cut = hear(samples.size() / 4);  // dropped while the first sentence is being spoken
  EXPECT_FALSE(cut.empty());
  EXPECT_EQ(hear(samples.size()), first);
}

// A start in a process that never asked whether dictation is available: the engine readies GStreamer itself.
// The death-test child is started afresh (threadsafe style), so nothing ran before its start.
TEST(FreshProcess, AStartBeforeAnyAvailabilityQuestionRunsToItsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const auto wav = dir.path() / "spoken.wav";
  ASSERT_TRUE(testing::speak_to_wav({testing::kSpokenSentences[0]}, wav))
      << "espeak-ng and sox make the speech";
  EXPECT_EXIT(
      {
        testing::feed_speech_from(wav);
        corvinex_speech_start(1, nullptr, &SpeechCalls::record);
        const bool ended = SpeechCalls::wait_for(
            [](const auto& calls) {
              return std::any_of(calls.begin(), calls.end(), [](const SpeechCall& c) { return c.kind == 2; });
            },
            std::chrono::seconds(120));
        const auto calls = SpeechCalls::all();
        const bool clean_end = ended && calls.back() == (SpeechCall{1, 2, std::nullopt, std::nullopt});
        std::_Exit(clean_end && calls.size() >= 2 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The program asks at start whether dictation is available; only a recogniser opens pocketsphinx (with the
// numerical libraries below it), so a run that never dictates never loads them.
TEST(FreshProcess, PocketsphinxIsOpenedByTheFirstRecogniserNotByTheAvailabilityQuestion) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto platform = linux_platform(AudioSource{});
        const bool at_start = testing::maps_library("libpocketsphinx.so.");
        const bool available = platform->available();
        const bool after_question = testing::maps_library("libpocketsphinx.so.");
        const bool made = platform->recogniser("en-us") != nullptr;
        const bool after_recogniser = testing::maps_library("libpocketsphinx.so.");
        std::fprintf(stderr, "at start %d, available %d, after the question %d, made %d, after it %d\n",
                     at_start, available, after_question, made, after_recogniser);
        std::_Exit(!at_start && available && !after_question && made && after_recogniser ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvinex::dictation
