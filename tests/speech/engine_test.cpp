// The dictation engine's lifecycle on the scripted platform, and its pure rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "corvinex.h"
#include "support/host_app.hpp"
#include "support/scripted_speech.hpp"

namespace corvinex::dictation {
namespace {

using testing::SpeechCall;
using testing::SpeechCalls;

// The language part must be exactly "en" in any letter case, followed by the end, a hyphen, an
// underscore or a dot. That is why "eng" and "english" fail while "En.UTF-8" passes. Every
// supported tag leads to the same en-us model, whatever its region.
TEST(SpeechRules, LocaleTable) {
  struct Case {
    const char* tag;
    bool supported;
  } cases[] = {{"en", true},       {"en-US", true},       {"EN_gb", true},  {"en-AU", true},
               {"En.UTF-8", true}, {"en_US.UTF-8", true}, {"fr-CA", false}, {"de", false},
               {"eng", false},     {"e", false},          {"", false},      {"-US", false},
               {"english", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(model_for(c.tag), c.supported ? std::optional<std::string>("en-us") : std::nullopt) << c.tag;
  }
}

// LC_ALL goes before LC_MESSAGES, and that before LANG. An empty variable counts as unset, so an
// empty LC_ALL lets LANG decide. C and POSIX name no language and give en-US. Other values come
// back unchanged, with their encoding suffix.
TEST(SpeechRules, ProcessLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string locale;
  } cases[] = {
      {{}, "en-US"},
      {{{"LANG", "C"}}, "en-US"},
      {{{"LANG", "POSIX"}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr_FR.UTF-8"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}}, "en_GB.UTF-8"},
      {{{"LC_ALL", "de_DE"}, {"LC_MESSAGES", "en_GB"}, {"LANG", "en_US"}}, "de_DE"},
      {{{"LC_ALL", ""}, {"LANG", "de_DE"}}, "de_DE"},
  };
  for (const auto& c : cases) {
    // A missing variable gives no value and an empty one gives an empty string, so the rule under
    // test has to handle both.
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(process_locale(get), c.locale);
  }
}

// A space is added only where neither side already has whitespace at the joint: "a" with a
// newline, then "b", gets none. An empty segment adds nothing, not even a trailing space.
TEST(SpeechRules, SegmentsJoinWithOneSpace) {
  struct Case {
    std::string committed, segment, joined;
  } cases[] = {{"", "hello", "hello"},
               {"hello", "world", "hello world"},
               {"hello ", "world", "hello world"},
               {"hello", " world", "hello world"},
               {"hello", "", "hello"},
               {"a\n", "b", "a\nb"}};
  // Each case is taken by copy because append_segment changes the committed text in place.
  for (auto c : cases) {
    append_segment(c.committed, c.segment);
    EXPECT_EQ(c.committed, c.joined);
  }
}

// Samples are signed 16-bit with the low byte first, so 01 00 reads as 1 and ff ff as -1. A
// trailing odd byte is dropped: three bytes give one sample.
TEST(SpeechRules, ConvertDropsWhatIsNotWholeTargetAudio) {
  const AudioFormat target = kRecogniserFormat;
  EXPECT_EQ(convert({target, {0x01, 0x00, 0xff, 0xff}}, target), (std::vector<std::int16_t>{1, -1}));
  EXPECT_EQ(convert({target, {0x02, 0x00, 0x07}}, target), (std::vector<std::int16_t>{2}));  // half a sample
  // With no whole sample there is no value at all, instead of an empty list. Audio in another
  // format gets the same answer, as convert() does not resample it.
  EXPECT_FALSE(convert({target, {}}, target));
  EXPECT_FALSE(convert({target, {0x07}}, target));
  EXPECT_FALSE(convert({{44100, 2}, {0x01, 0x00}}, target));
  EXPECT_FALSE(convert({{0, 0}, {0x01, 0x00}}, target));
}

// The scripted platform and the call record are shared by the tests, so each test starts by
// resetting both and ends by proving that the engine has let go of its threads and captures.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    speech().reset();
    SpeechCalls::clear();
  }
  void TearDown() override {
    // Whatever a test left running goes, and with it every thread, capture and pipeline.
    corvinex_speech_cancel(gen_);
    // Gates a test may have left closed are opened after the cancel. A thread still held in a
    // finish or a permission request would keep the engine from becoming quiet.
    speech().hold_finish(false);
    speech().answer_permit(true);
    EXPECT_TRUE(testing::engine_quiet());
    EXPECT_EQ(speech().captures_alive(), 0);
  }
  static testing::ScriptedSpeech& speech() { return testing::scripted_speech(); }

  // Remembers the generation so that TearDown can cancel it. Only the latest is kept. With no
  // locale given, the engine gets null and falls back to the process locale.
  void start(std::uint64_t gen, const char* locale = nullptr) {
    gen_ = gen;
    corvinex_speech_start(gen, locale, &SpeechCalls::record);
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on from there.
  void listening() {
    ASSERT_TRUE(speech().wait_log("capture-start"));
    // The start is done once the capture takes audio; a first result proves it.
  }
  static bool has(const std::vector<SpeechCall>& calls, const SpeechCall& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Kind 2 is the end of a session and kind 1 a result. A result carries the committed and the
  // live text; an end carries an error code, or none when it was a normal end.
  static bool ended(const std::vector<SpeechCall>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const SpeechCall& c) { return c.kind == 2; });
  }
  // That no report comes can only be shown by waiting. A stray one that takes longer than this
  // pause would go unnoticed.
  static void quiet_for_a_while() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  std::uint64_t gen_ = 0;
};

// Each failure must give exactly one report, an end with its code, and leave neither a thread nor
// a capture behind.
TEST_F(Engine, FailuresOfTheStartEndWithTheirCode) {
  struct Case {
    const char* name;
    // Runs after the reset and before the start, since a reset would undo what it sets up.
    std::function<void()> arrange;
    const char* locale;
    const char* code;
  } cases[] = {
      {"permission refused", [] { speech().answer_permit(false); }, nullptr, "not-allowed"},
      {"unsupported tag", [] {}, "fr-CA", "language-not-supported"},
      {"unsupported process locale", [] { speech().set_locale("de_DE.UTF-8"); }, "",
       "language-not-supported"},
      {"no recogniser", [] { speech().set_recogniser(false); }, nullptr, "service-not-allowed"},
      {"no channels",
       [] {
         speech().set_capture_format({16000, 0});
       },
       nullptr, "audio-capture"},
      {"no rate",
       [] {
         speech().set_capture_format({0, 1});
       },
       nullptr, "audio-capture"},
      {"capture will not run", [] { speech().set_capture_starts(false); }, nullptr, "audio-capture"},
  };
  // Every case gets a new generation, from 101 on, so a late report from an earlier case would not
  // match the expected one.
  std::uint64_t gen = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speech().reset();
    SpeechCalls::clear();
    c.arrange();
    start(++gen, c.locale);
    ASSERT_TRUE(SpeechCalls::wait_for(ended));
    // The pause leaves time for a wrong second report to arrive before the whole list is compared.
    quiet_for_a_while();
    EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{gen, 2, c.code, std::nullopt}}));
    EXPECT_TRUE(testing::engine_quiet());
    EXPECT_EQ(speech().captures_alive(), 0);
  }
  // Refused permission asks nothing further.
  speech().reset();
  speech().answer_permit(false);
  SpeechCalls::clear();
  start(++gen);
  ASSERT_TRUE(SpeechCalls::wait_for(ended));
  // The log holds the permission request alone, so neither a model nor a capture was asked for
  // after the refusal.
  EXPECT_EQ(speech().log(), std::vector<std::string>{"permit"});
}

TEST_F(Engine, NullAndEmptyLocaleUseTheProcessLocale) {
  for (const char* locale : {static_cast<const char*>(nullptr), ""}) {
    speech().reset();
    speech().set_locale("en_GB.UTF-8");
    start(7, locale);
    ASSERT_TRUE(speech().wait_log("capture-start"));
    // This is the full order of a good start: permission, then the model for the locale, then the
    // capture.
    EXPECT_EQ(speech().log(), (std::vector<std::string>{"permit", "model en-us", "capture-start"}));
    // The round is cancelled and has gone quiet before the next one resets the platform, so its
    // threads cannot write to the fresh log.
    corvinex_speech_cancel(7);
    EXPECT_TRUE(testing::engine_quiet());
  }
}

// The stop arrives while the permission question is still open. The session ends without a code
// and without a result, as nothing was heard. The later yes must not bring up a model or capture.
TEST_F(Engine, StopWhilePermissionIsAskedEndsAtOnceAndTheAnswerStartsNothing) {
  speech().hold_permit();
  start(3);
  ASSERT_TRUE(speech().wait_log("permit"));
  corvinex_speech_stop(3);
  ASSERT_TRUE(SpeechCalls::wait_for(ended));
  speech().answer_permit(true);
  quiet_for_a_while();
  EXPECT_TRUE(testing::engine_quiet());
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{3, 2, std::nullopt, std::nullopt}}));
  EXPECT_EQ(speech().log(), std::vector<std::string>{"permit"});
}

// A live text replaces the one before it, and a final one moves into the committed text: "wor"
// becomes "world" and then "hello world" with the live part empty.
TEST_F(Engine, ResultsReportTheWholeStateAndStopEndsWithTheLastWords) {
  start(5);
  listening();
  // Results go through the capture; each report carries committed and live in full.
  ASSERT_TRUE(speech().hear("hello", false));
  ASSERT_TRUE(speech().hear("hello", true));
  ASSERT_TRUE(speech().hear("wor", false));
  ASSERT_TRUE(speech().hear("world", true));
  // Waiting for all four results before the stop fixes the sequence, so the fifth report can only
  // come from the stop.
  ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return calls.size() == 4; }));
  corvinex_speech_stop(5);
  corvinex_speech_stop(5);  // a second stop changes nothing
  ASSERT_TRUE(SpeechCalls::wait_for(ended));
  corvinex_speech_stop(5);
  quiet_for_a_while();
  // The stop repeats the last text once and then ends. The three stops together give one end.
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{5, 1, "", "hello"},
                                                         {5, 1, "hello", ""},
                                                         {5, 1, "hello", "wor"},
                                                         {5, 1, "hello world", ""},
                                                         {5, 1, "hello world", ""},
                                                         {5, 2, std::nullopt, std::nullopt}}));
}

// A stop or cancel for a generation other than the running one, whether older or newer, leaves the
// session listening.
TEST_F(Engine, OtherGenerationsChangeNothing) {
  start(9);
  listening();
  corvinex_speech_stop(8);
  corvinex_speech_cancel(10);
  ASSERT_TRUE(speech().hear("still here", false));
  ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return calls.size() == 1; }));
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{9, 1, "", "still here"}}));
  EXPECT_EQ(speech().captures_alive(), 1);
}

TEST_F(Engine, CancelReportsNothingEvenWithResultsInFlight) {
  start(11);
  listening();
  // Final and live results alternate, and their return values are ignored because the number that
  // gets through before the cancel depends on timing.
  for (int i = 0; i < 50; ++i) speech().hear("word " + std::to_string(i), i % 2 == 0);
  corvinex_speech_cancel(11);
  const auto at_cancel = SpeechCalls::all().size();
  EXPECT_TRUE(testing::engine_quiet());
  // Reports that left before the cancel ran may be there; nothing is an end, and nothing came after.
  quiet_for_a_while();
  const auto calls = SpeechCalls::all();
  // Unlike a stop, a cancel brings neither an end nor a last text.
  EXPECT_FALSE(ended(calls));
  // Each of the 50 heard results can cause at most one report.
  EXPECT_LE(calls.size(), 50u);
  EXPECT_GE(calls.size(), at_cancel);
  EXPECT_FALSE(speech().hear("late", true));  // the capture is gone
  EXPECT_EQ(speech().captures_alive(), 0);
}

TEST_F(Engine, StartWhileListeningRemovesTheOldCaptureBeforeAskingAgain) {
  start(20);
  listening();
  ASSERT_TRUE(speech().hear("old", false));
  ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return calls.size() == 1; }));
  // Holding the new permission request open shows that the old capture goes without waiting for
  // the answer. Until that answer there is no capture to take "late old".
  speech().hold_permit();
  start(21);
  ASSERT_TRUE(speech().wait_log("capture-gone"));
  EXPECT_FALSE(speech().hear("late old", true));
  speech().answer_permit(true);
  // hear() returns false until the new capture takes audio, so it is tried again until it
  // succeeds. The failed tries leave no report, which is why "new" appears once.
  ASSERT_TRUE(testing::comes_true([] { return speech().hear("new", false); }));
  EXPECT_EQ(speech().captures_alive(), 1);
  const auto log = speech().log();
  const auto gone = std::find(log.begin(), log.end(), "capture-gone");
  ASSERT_NE(gone, log.end());
  // The search starts at the removal, since the first session's own permit stands earlier in the
  // log and would match otherwise.
  EXPECT_NE(std::find(gone, log.end(), "permit"), log.end()) << "the old capture went before the new permit";
  ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return calls.size() == 2; }));
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{20, 1, "", "old"}, {21, 1, "", "new"}}));
}

// Starts that come while one is making its recogniser wait their turn; one replaced meanwhile makes none.
TEST_F(Engine, AStartReplacedWhileWaitingForItsTurnMakesNoRecogniser) {
  // Start 30 is kept inside the making of its recogniser, so 31 and 32 have to queue behind it and
  // 32 can replace 31 there.
  speech().hold_recogniser(true);
  start(30);
  ASSERT_TRUE(speech().wait_log("model en-us"));
  start(31);
  start(32);
  ASSERT_TRUE(testing::comes_true([] {
    const auto log = speech().log();
    return std::count(log.begin(), log.end(), "permit") == 3;
  }));
  quiet_for_a_while();  // 31 and 32 are past their permission and wait for the turn
  speech().hold_recogniser(false);
  listening();
  ASSERT_TRUE(testing::comes_true([] { return speech().hear("new", false); }));
  ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return !calls.empty(); }));
  const auto log = speech().log();
  // Start 30 had already asked for its model when it was replaced, so it counts. Start 31 was
  // replaced while waiting and never asks.
  EXPECT_EQ(std::count(log.begin(), log.end(), "model en-us"), 2) << "30's, then 32's alone";
  EXPECT_EQ(speech().captures_alive(), 1);
  EXPECT_EQ(SpeechCalls::all(), (std::vector<SpeechCall>{{32, 1, "", "new"}}));
}

TEST_F(Engine, RecognitionNotDoneAfterTheLimitIsCutOffWithItsText) {
  start(30);
  listening();
  ASSERT_TRUE(speech().hear("so far", true));
  ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return calls.size() == 1; }));
  // Held before the stop, so that recognition cannot finish by itself and only the time limit can
  // end the session.
  speech().hold_finish(true);
  corvinex_speech_stop(30);
  ASSERT_TRUE(speech().wait_log("finish"));
  // The scripted clock is moved only once the engine is waiting on it, so that the moved time
  // counts towards the limit.
  ASSERT_TRUE(speech().wait_log("sleep"));
  speech().advance(std::chrono::milliseconds(1400));
  quiet_for_a_while();
  EXPECT_FALSE(ended(SpeechCalls::all())) << "cut off before 1.5 s";
  // 1400 ms and 100 ms make 1500 ms, which is enough to cut off: the limit itself already counts
  // as reached.
  speech().advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(SpeechCalls::wait_for(ended));
  // The held finish is released after the end was reported, because its thread must return before
  // the engine can be quiet.
  speech().hold_finish(false);
  EXPECT_TRUE(testing::engine_quiet());
  // "so far" appears twice, once when it was heard and once as the last text of the stop, so being
  // cut off loses no committed words.
  EXPECT_EQ(SpeechCalls::all(),
            (std::vector<SpeechCall>{
                {30, 1, "so far", ""}, {30, 1, "so far", ""}, {30, 2, std::nullopt, std::nullopt}}));
}

TEST_F(Engine, EndsAfterTheStartFollowTheirRules) {
  struct Case {
    const char* name;
    // Returns whether the event reached a running session, which the loop asserts before it waits
    // for the end.
    std::function<bool()> act;
    std::optional<std::string> code;
  } cases[] = {
      {"stream ended", [] { return speech().stream_ends(); }, std::nullopt},
      {"capture broke", [] { return speech().capture_fails(); }, "audio-capture"},
      {"decoder failed", [] { return speech().decoder_fails(); }, "service-not-allowed"},
  };
  std::uint64_t gen = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speech().reset();
    SpeechCalls::clear();
    start(++gen);
    listening();
    ASSERT_TRUE(speech().hear("words", true));
    ASSERT_TRUE(SpeechCalls::wait_for([](const auto& calls) { return calls.size() == 1; }));
    ASSERT_TRUE(c.act());
    ASSERT_TRUE(SpeechCalls::wait_for(ended));
    EXPECT_TRUE(testing::engine_quiet());
    // The expected list depends on the code. A stream that ended gives the words, the words again
    // and an end without a code. A broken capture gives the words once and then its code.
    std::vector<SpeechCall> expected{{gen, 1, "words", ""}};
    if (!c.code) expected.push_back({gen, 1, "words", ""});  // a normal end brings the last text first
    expected.push_back({gen, 2, c.code, std::nullopt});
    EXPECT_EQ(SpeechCalls::all(), expected);
    EXPECT_EQ(speech().captures_alive(), 0);
  }
}

}  // namespace
}  // namespace corvinex::dictation
