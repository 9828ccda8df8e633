// The dictation relay: relay loads, the live session across windows and pages, and the page messages, with
// the engine on the scripted platform and windows of the headless shell.

#include <gtest/gtest.h>

#include <thread>

#include "corvinex.h"
#include "shell/headless/headless.hpp"
#include "speech/speech.hpp"
#include "support/host_app.hpp"
#include "support/scripted_speech.hpp"

namespace corvinex::speech {
namespace {

// The keyed cases share this value. The near misses below keep most of it, with one letter more or
// a changed last letter, so a comparison that stops early would let them through.
const std::string kKey(64, 'a');
using native::from_page;
using native::page_left;
using Action = SpeechRequest::Action;

// An address that does not parse and a load that is refused both come back as nullopt, so an
// expected nullopt does not tell which step said no.
std::optional<SpeechRequest> read(std::string_view key, const std::string& text) {
  auto url = url::Url::parse(text);
  if (!url) return std::nullopt;
  return request(key, *url);
}

// The accepted cases fix how odd input is settled. A repeated parameter counts by its last value,
// so "a=start&a=stop&s=y&s=x" is a stop for "x", and a bad key followed by the right one passes. A
// malformed language is dropped while the start stands, and a stop carries no language even when
// one is given. A session id may have 40 characters but not 41, and an underscore in it refuses
// the load.
TEST(SpeechRelay, ReadsOnlyKeyedWellFormedLoads) {
  const std::string k = "k=" + kKey;
  struct Case {
    std::string url;
    std::optional<SpeechRequest> expected;
  } cases[] = {
      {"pintel-chrome://speech?" + k + "&a=start&s=ab-1", SpeechRequest{Action::Start, "ab-1", std::nullopt}},
      {"pintel-chrome://speech?a=start&s=ab-1&l=en_US&" + k, SpeechRequest{Action::Start, "ab-1", "en_US"}},
      {"pintel-chrome://speech?" + k + "&a=start&s=x&l=fr-CA", SpeechRequest{Action::Start, "x", "fr-CA"}},
      {"pintel-chrome://speech?" + k + "&a=start&s=x&l=1en", SpeechRequest{Action::Start, "x", std::nullopt}},
      {"pintel-chrome://speech?" + k + "&a=start&s=x&l=e", SpeechRequest{Action::Start, "x", std::nullopt}},
      {"pintel-chrome://speech?" + k + "&a=start&s=x&l=en+US", SpeechRequest{Action::Start, "x", std::nullopt}},
      {"pintel-chrome://speech?" + k + "&a=stop&s=x&l=en", SpeechRequest{Action::Stop, "x", std::nullopt}},
      {"pintel-chrome://speech?" + k + "&a=cancel&s=x", SpeechRequest{Action::Cancel, "x", std::nullopt}},
      {"pintel-chrome://speech?" + k + "&a=start&a=stop&s=y&s=x", SpeechRequest{Action::Stop, "x", std::nullopt}},
      {"pintel-chrome://speech?k=bad&a=start&s=x&" + k, SpeechRequest{Action::Start, "x", std::nullopt}},
      {"pintel-chrome://speech?" + std::string(40, 's').insert(0, k + "&a=stop&s="), SpeechRequest{Action::Stop, std::string(40, 's'), std::nullopt}},
      {"pintel-chrome://speech?" + k + "&a=START&s=x", std::nullopt},
      {"pintel-chrome://speech?" + k + "&a=stop&s=" + std::string(41, 's'), std::nullopt},
      {"pintel-chrome://speech?" + k + "&a=stop&s=a_b", std::nullopt},
      {"pintel-chrome://speech?" + k + "&a=stop&s=", std::nullopt},
      {"pintel-chrome://speech?" + k + "&s=x", std::nullopt},
      {"pintel-chrome://speech?" + k + "&a=pause&s=x", std::nullopt},
      {"pintel-chrome://speech?" + k + "x&a=stop&s=x", std::nullopt},
      {"pintel-chrome://speech?k=" + kKey.substr(1) + "b&a=stop&s=x", std::nullopt},
      {"pintel-chrome://speech?a=stop&s=x", std::nullopt},
      {"pintel-chrome://notify?" + k + "&a=stop&s=x", std::nullopt},
      {"https://speech/?" + k + "&a=stop&s=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(kKey, c.url), c.expected) << c.url;
  // An empty key refuses every load, also one whose "k" is empty.
  EXPECT_FALSE(read("", "pintel-chrome://speech?k=&a=stop&s=x"));
  // A missing "k" must not be taken as equal to an empty key either.
  EXPECT_FALSE(read("", "pintel-chrome://speech?a=stop&s=x"));
}

TEST(SpeechRelay, LanguageTags) {
  // An accepted tag comes back unchanged: "en_US" keeps its underscore.
  for (const char* good : {"en", "en_US", "fr-CA", "zh-Hant-TW", "x1"}) EXPECT_EQ(language(good), good);
  // A tag needs a letter first and at least two characters. "é" is two bytes in UTF-8, so its
  // length alone would not refuse it.
  for (const std::string bad : {"", "e", "1en", "-en", "en US", "en.UTF8", "é"}) EXPECT_FALSE(language(bad)) << bad;
  // The limit lies between these two lines: 35 characters pass, 36 do not.
  EXPECT_FALSE(language(std::string(36, 'a')));
  EXPECT_TRUE(language(std::string(35, 'a')));
}

// The members come out in alphabetical order whatever order they are given in, and quotes inside a
// text are escaped. The leading "&&" test makes the script do nothing on a page that has not
// defined the function.
TEST(SpeechRelay, DeliveryScript) {
  EXPECT_EQ(script("ab-1", json::Json{{"t", "text"}, {"live", "b"}, {"final", "a \"q\""}}),
            R"(window.__corvinexSpeech&&window.__corvinexSpeech("ab-1",{"final":"a \"q\"","live":"b","t":"text"}))");
  EXPECT_EQ(script("x", json::Json{{"t", "end"}, {"error", nullptr}}),
            R"(window.__corvinexSpeech&&window.__corvinexSpeech("x",{"error":null,"t":"end"}))");
  // A session id that is not valid UTF-8 is written as an empty string, so the script stays well
  // formed.
  EXPECT_EQ(script("\xff", json::Json{{"t", "end"}, {"error", "aborted"}}),
            R"(window.__corvinexSpeech&&window.__corvinexSpeech("",{"error":"aborted","t":"end"}))");
}

// The key placeholder stands twice in the text to show that each occurrence is filled. Without
// dictation the key is left blank in both places, while the origin is still written.
TEST(SpeechRelay, ShimPlaceholders) {
  const auto origin = nav::origin_from("https://app.example.test:8443");
  const std::string text = "o=__APP_ORIGIN__;k=__NOTIFY_KEY__;a=__SPEECH_AVAILABLE__;k2=__NOTIFY_KEY__";
  EXPECT_EQ(shim(text, origin, "kk", true), "o=https://app.example.test:8443;k=kk;a=yes;k2=kk");
  EXPECT_EQ(shim(text, origin, "kk", false), "o=https://app.example.test:8443;k=;a=no;k2=");
}

// One application for the whole program: the relay remembers the first one it saw.
class Relay : public ::testing::Test {
 public:
  static shell::headless::HeadlessApp& app() {
    static auto* instance = new shell::headless::HeadlessApp;
    return *instance;
  }
  static const nav::Origin& origin() {
    static const nav::Origin instance = nav::builtin_origin();
    return instance;
  }
  // Old windows are destroyed first, so that each label gets a new window with no scripts
  // recorded. One test calls this again between its cases, so it must also cope with a window that
  // is already gone.
  void SetUp() override {
    speech().reset();
    for (const std::string label : {"main", "suite-1"}) {
      if (auto w = app().get_window(label)) (void)w->destroy();
    }
    a_ = app().add_window("main", origin().href() + "home");
    b_ = app().add_window("suite-1", origin().href() + "chat");
  }
  // Both pages leave first, which cancels a session the test left live. Only then can the engine
  // fall quiet and the count of captures be expected to reach zero.
  void TearDown() override {
    page_left("main");
    page_left("suite-1");
    EXPECT_TRUE(testing::engine_quiet());
    EXPECT_EQ(speech().captures_alive(), 0);
  }
  static testing::ScriptedSpeech& speech() { return testing::scripted_speech(); }
  void from(const std::string& label, Action action, const std::string& session) {
    from_page(app(), origin(), label, SpeechRequest{action, session, std::nullopt});
  }
  // Nothing signals that a message did not come, so the tests that expect silence can only give a
  // late one time to show up.
  static void quiet_for_a_while() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  // The session is put in unescaped, so plain ids only, and the JSON must list its members
  // alphabetically to match the relay's text.
  static std::string msg(const std::string& session, const std::string& json) {
    return "window.__corvinexSpeech&&window.__corvinexSpeech(\"" + session + "\"," + json + ")";
  }
  // Starts dictation for a page session and waits until the engine listens.
  void listen(const std::string& label, const std::string& session) {
    // Only log entries added after this point count; otherwise the "capture-start" of an earlier
    // session would satisfy the wait. The std::min below keeps the iterator in range should the
    // log have become shorter. Exactly one live capture also means that a replaced session's
    // capture has gone.
    const auto before = speech().log().size();
    from(label, Action::Start, session);
    ASSERT_TRUE(corvinex::testing::comes_true([&] {
      auto log = speech().log();
      return std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())), log.end(),
                       "capture-start") != log.end() &&
             speech().captures_alive() == 1;
    }));
  }
  // Reads the relay's shared state under its own mutex; 0 stands for no live session.
  std::uint64_t live_generation() {
    std::lock_guard lock(native::STATE.mutex);
    return native::STATE.state.live ? native::STATE.state.live->generation : 0;
  }

  // Holding the windows here keeps their recorded scripts readable after destroy(), which the
  // "close" case relies on.
  std::shared_ptr<shell::headless::HeadlessWindow> a_, b_;
};

// The page gets three scripts: the text as it was heard, the same text again in answer to the
// stop, then the end with a null error.
TEST_F(Relay, TextThenStopThenEndReachThePage) {
  listen("main", "p-1");
  ASSERT_TRUE(corvinex::testing::comes_true([] { return speech().hear("hello", true); }));
  ASSERT_TRUE(corvinex::testing::comes_true([&] { return a_->scripts().size() == 1; }));
  from("main", Action::Stop, "other");  // another page session's stop does nothing
  from("main", Action::Stop, "p-1");
  ASSERT_TRUE(corvinex::testing::comes_true([&] { return a_->scripts().size() == 3; }));
  EXPECT_EQ(a_->scripts(), (std::vector<std::string>{msg("p-1", R"({"final":"hello","live":"","t":"text"})"),
                                                     msg("p-1", R"({"final":"hello","live":"","t":"text"})"),
                                                     msg("p-1", R"({"error":null,"t":"end"})")}));
  EXPECT_TRUE(b_->scripts().empty());
  EXPECT_EQ(live_generation(), 0u);
}

// The newer start wins: the first page is told "aborted", and the generation grows, which is how
// late events of the old session are told apart.
TEST_F(Relay, StartInAnotherWindowAbortsTheFirstPage) {
  listen("main", "p-1");
  const auto first = live_generation();
  listen("suite-1", "q-1");
  EXPECT_GT(live_generation(), first);
  ASSERT_TRUE(corvinex::testing::comes_true([] { return speech().hear("only b", false); }));
  ASSERT_TRUE(corvinex::testing::comes_true([&] { return b_->scripts().size() == 1; }));
  // A late event of the first generation reaches no page.
  native::emit(first, 1, "late", "");
  native::emit(first, 2, nullptr, nullptr);
  quiet_for_a_while();
  EXPECT_EQ(a_->scripts(), std::vector<std::string>{msg("p-1", R"({"error":"aborted","t":"end"})")});
  EXPECT_EQ(b_->scripts(), std::vector<std::string>{msg("q-1", R"({"final":"","live":"only b","t":"text"})")});
}

TEST_F(Relay, LeavingThePageCancelsTheEngineSilently) {
  struct Case {
    const char* name;
    std::function<void(Relay&)> leave;
  } cases[] = {
      {"reload", [](Relay&) { page_left("main"); }},
      {"close", [](Relay& t) {
         (void)t.a_->destroy();
         // The window is already destroyed here, so the cancel must work from the label alone.
         page_left("main");
       }},
      {"cancel", [](Relay& t) { t.from("main", Action::Cancel, "p-1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture prepares only once for the whole test, and each case needs undamaged windows and
    // a reset script.
    SetUp();
    listen("main", "p-1");
    const auto generation = live_generation();
    page_left("suite-1");                        // another window leaving changes nothing
    from("main", Action::Cancel, "someone-else");  // nor another page session's cancel
    EXPECT_EQ(live_generation(), generation);
    c.leave(*this);
    // The relay forgets the session before the call returns, so this is checked without waiting;
    // the engine's capture closes in its own time and is waited for.
    EXPECT_EQ(live_generation(), 0u);
    ASSERT_TRUE(corvinex::testing::comes_true([] { return speech().captures_alive() == 0; }));
    native::emit(generation, 1, "late", "");
    quiet_for_a_while();
    EXPECT_TRUE(a_->scripts().empty());
  }
}

// No page_left is sent here, so the relay can notice the new address only when it has a text to
// deliver.
TEST_F(Relay, TextForAPageThatLeftTheAppCancelsTheEngine) {
  listen("main", "p-1");
  a_->set_url("https://elsewhere.example/");
  ASSERT_TRUE(corvinex::testing::comes_true([] { return speech().hear("lost", false); }));
  ASSERT_TRUE(corvinex::testing::comes_true([] { return speech().captures_alive() == 0; }));
  EXPECT_EQ(live_generation(), 0u);
  EXPECT_TRUE(a_->scripts().empty());
}

TEST_F(Relay, IgnoredStarts) {
  // A window off the app's pages, and an engine that cannot run, start nothing and answer nothing.
  a_->set_url("https://elsewhere.example/");
  from("main", Action::Start, "p-1");
  // Back on the app's page, so that only the missing engine can stop the second start.
  a_->set_url(origin().href());
  speech().set_available(false);
  from("main", Action::Start, "p-2");
  quiet_for_a_while();
  EXPECT_EQ(live_generation(), 0u);
  EXPECT_TRUE(speech().log().empty());
  EXPECT_TRUE(a_->scripts().empty());
}

TEST_F(Relay, EngineTextsArriveAsValidUtf8) {
  listen("main", "p-1");
  const auto generation = live_generation();
  // The stray byte must arrive as U+FFFD, the bytes EF BF BD, and the null second text as an empty
  // "live".
  native::emit(generation, 1, "a\xff", nullptr);
  native::emit(generation, 2, "audio-capture", nullptr);
  ASSERT_TRUE(corvinex::testing::comes_true([&] { return a_->scripts().size() == 2; }));
  EXPECT_EQ(a_->scripts(), (std::vector<std::string>{msg("p-1", "{\"final\":\"a\xef\xbf\xbd\",\"live\":\"\",\"t\":\"text\"}"),
                                                     msg("p-1", R"({"error":"audio-capture","t":"end"})")}));
  // The end above was injected, so the relay has dropped the session while the engine still
  // listens. Without this cancel the page leaving in TearDown would find nothing to cancel, and
  // the capture would stay alive.
  corvinex_speech_cancel(generation);
}

}  // namespace
}  // namespace corvinex::speech
