// Page dictation in real WebKitGTK windows: the speech script injected into a stand-in service page, its relay
// loads read by the relay, and the real recogniser fed from espeak-ng's speech in a file.
#include <fstream>
#include <sstream>

#include "gui_fixture.hpp"
#include "service/nav.hpp"
#include "speech/speech.hpp"
#include "support/file_fed_speech.hpp"
#include "support/spoken_audio.hpp"

namespace corvinex::testing {
namespace {

// Goes both into the shim of each window and into speech::request in its navigation hook. The two
// must agree, or the hook would read no request from the page.
const std::string kKey(64, 'e');

// Each entry of steps is started by a test through evaluate_script, and log keeps what fired, in
// order, as "name:type" with any detail after it. A result entry lists its results joined by "|",
// each marked F (final) or T, for example "d:result:F:hello|T:wor". The constructor is read while
// the page loads, so the shim has to be in place before this script runs.
constexpr const char* PAGE = R"HTML(<!doctype html><html><body><h1>Composer</h1><script>
const shell = window.__corvinexShell;
const report = (what, value) => shell.invoke("report", { what, value });
const log = [];
window.addEventListener("error", (e) => log.push("window-error:" + (e.error ? e.error.message : e.message)));
function watch(r, name) {
  for (const type of ["start", "audiostart", "result", "error", "audioend", "end"]) {
    r.addEventListener(type, (e) => {
      let entry = name + ":" + type;
      if (type === "result")
        entry += ":" + Array.from(e.results).map((x) => (x.isFinal ? "F" : "T") + ":" + x[0].transcript).join("|");
      if (type === "error") entry += ":" + e.error;
      log.push(entry);
    });
  }
  return r;
}
const R = window.webkitSpeechRecognition;
const made = {};
window.steps = {
  dictate() {
    const r = watch(new R(), "d");
    r.continuous = true;
    r.interimResults = true;
    r.lang = "en-US";
    r.onend = () => report("dictated", log);
    r.start();
  },
  one() {
    made.a = watch(new R(), "a");
    made.a.lang = "en_GB";
    made.a.start();
    try { made.a.start(); log.push("a:second-start-allowed"); }
    catch (e) { log.push("a:second-start:" + e.name + ":" + e.message); }
  },
  two() {
    made.b = watch(new R(), "b");
    made.b.continuous = true;
    made.b.start();
    made.c = watch(new R(), "c");
    made.c.start();
  },
  three() {
    made.d = watch(new R(), "d");
    made.d.onstart = () => { throw new Error("boom"); };
    made.d.start();
  },
  report() { report("log", { log, same: window.SpeechRecognition === R, kind: typeof R }); },
};
report("ready", location.href);
</script></body></html>)HTML";

// Tries to take over both names and then reports what is left of them. The plain assignment needs
// no try, because a refused write is silent in a script that is not strict. The host name in the
// report keeps the answers of the two origins apart.
constexpr const char* PROBE = R"HTML(<!doctype html><html><body><script>
const report = (what, value) => window.__corvinexShell.invoke("report", { what, value });
let threw = false;
try { Object.defineProperty(window, "webkitSpeechRecognition", { value: 1 }); } catch (e) { threw = true; }
window.SpeechRecognition = 5;
report("probe:" + location.hostname, {
  webkit: typeof window.webkitSpeechRecognition, plain: typeof window.SpeechRecognition,
  own: Object.prototype.hasOwnProperty.call(window, "webkitSpeechRecognition"),
  bridge: typeof window.__corvinexSpeech, threw });
</script></body></html>)HTML";

// Reads the script from the source tree, or from the working directory when CORVINEX_SOURCE_DIR is
// unset. A file that cannot be opened gives an empty string, not an error.
std::string speech_script() {
  const char* root = std::getenv("CORVINEX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/src/host/speech.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page's call on the recogniser becomes a relay load, which the navigation hook reads into
// requests_. Answers come back as scripts run in the page, either from the real relay or, when a
// window is not relayed, from send().
class SpeechGui : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so it has to be asked for
    // here before the server is used.
    if (HasFatalFailure()) return;
    server_.page("/composer", PAGE);
    server_.page("/probe", PROBE);
    // Reports also from the second origin, whose page must show that the script left it alone.
    app_->set_authority(std::make_shared<shell::acl::Authority>(
        std::vector<shell::acl::Permission>{},
        std::vector<std::pair<std::string, shell::acl::Grant>>{
            {"report", shell::acl::Grant{{"*"}, {}, true, {server_.url("/*"), server_.other_origin_url("/*")}}}}));
  }

  // A suite-like window: the speech script at document start and a navigation hook that reads speech relay
  // loads (recording each request; handing them to the relay when `relayed`) and cancels every relay load.
  std::shared_ptr<shell::Window> suite_window(const std::string& label, const std::string& path, bool available,
                                              bool relayed) {
    shell::WindowSettings settings;
    settings.label = label;
    settings.url = server_.url(path);
    settings.document_start_scripts = {speech::shim(speech_script(), origin_, kKey, available)};
    // label and relayed are captured by value because the hook runs after suite_window has
    // returned.
    settings.on_navigation = [this, label, relayed](const std::string& text) {
      const auto url = url::Url::parse(text);
      if (!url || url->scheme() != "pintel-chrome") return shell::Navigation::Allow;
      if (auto request = speech::request(kKey, *url)) {
        {
          // The lock covers only the append and is released before from_page runs.
          std::lock_guard lock(mutex_);
          requests_.push_back(*request);
        }
        if (relayed) speech::native::from_page(*app_, origin_, label, *request);
      }
      // Reached also by relay loads that speech::request does not recognise. A relay load carries
      // a message, so the page must stay where it is.
      return shell::Navigation::Cancel;
    };
    return window(std::move(settings));
  }
  // Hands out a copy, so callers can walk it while the hook goes on appending.
  std::vector<speech::SpeechRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The page session id of the n-th start (from 0).
  std::string started(std::size_t n) {
    // seen restarts at 0 in each poll and counts Start requests alone. With n = 1 and the requests
    // Start a, Stop a, Start b, the first start compares 0 with 1, the stop is skipped, and the
    // second compares 1 with 1 and gives b's id. The result is empty if that start does not come
    // in time.
    std::string id;
    eventually([&] {
      std::size_t seen = 0;
      for (const auto& r : requests()) {
        if (r.action == speech::SpeechRequest::Action::Start && seen++ == n) id = r.session;
      }
      return !id.empty();
    });
    return id;
  }
  bool relayed(speech::SpeechRequest::Action action, const std::string& session) {
    return eventually([&] {
      for (const auto& r : requests()) {
        if (r.action == action && r.session == session) return true;
      }
      return false;
    });
  }
  // Plays the application's side by delivering one message to the page session id. A failed
  // assertion ends this function but not the test that called it.
  static void send(shell::Window& w, const std::string& id, const std::string& message) {
    ASSERT_TRUE(w.webview().evaluate_script(speech::script(id, json::parse_strict(message).value())).ok());
  }

  nav::Origin origin_ = nav::origin_from(server_.url("/"));
  std::mutex mutex_;
  std::vector<speech::SpeechRequest> requests_;
};

TEST_F(SpeechGui, DictationDeliversTheWordsThenAudioEndAndEnd) {
  TempDir dir;
  ASSERT_TRUE(speak_to_wav(kSpokenSentences, dir.path() / "spoken.wav"));
  feed_speech_from(dir.path() / "spoken.wav");
  run([&] {
    auto w = suite_window("suite-1", "/composer", true, true);
    ASSERT_TRUE(reports_.wait("ready"));
    ASSERT_TRUE(w->webview().evaluate_script("steps.dictate()").ok());
    const auto log = reports_.wait("dictated", std::chrono::seconds(120));
    ASSERT_TRUE(log);
    const auto entries = log->get<std::vector<std::string>>();
    // Two opening entries, at least one result and two closing ones make five. This also keeps the
    // indexing from the end within range.
    ASSERT_GE(entries.size(), 5u);
    EXPECT_EQ(entries[0], "d:start");
    EXPECT_EQ(entries[1], "d:audiostart");
    EXPECT_EQ(entries[entries.size() - 2], "d:audioend");
    EXPECT_EQ(entries.back(), "d:end");
    std::string last_final;
    for (std::size_t i = 2; i + 2 < entries.size(); ++i) {
      // An error event among the results fails here as well.
      ASSERT_EQ(entries[i].rfind("d:result:F:", 0) == 0 || entries[i].rfind("d:result:T:", 0) == 0, true)
          << entries[i];
      // "d:result:F:" is 11 characters long. In "d:result:F:hello|T:wor" the bar is at 16, so 5
      // characters, "hello", are taken. With no bar the count is huge and substr stops at the end
      // of the entry. Later finals replace earlier ones.
      if (entries[i].rfind("d:result:F:", 0) == 0) last_final = entries[i].substr(11, entries[i].find('|') - 11);
    }
    EXPECT_LE(word_error_rate(kSpokenSentences[0] + " " + kSpokenSentences[1], last_final), 0.35) << last_final;
  });
}

TEST_F(SpeechGui, TheShimFollowsThePageRules) {
  run([&] {
    // Not relayed: requests are only recorded, and the test itself answers them in the
    // application's place.
    auto w = suite_window("suite-1", "/composer", true, false);
    ASSERT_TRUE(reports_.wait("ready"));
    // One utterance without interim results: changing text alone fires nothing, a repeat fires once, the
    // settled text relays a stop, and the end message ends it.
    ASSERT_TRUE(w->webview().evaluate_script("steps.one()").ok());
    const std::string a = started(0);
    send(*w, a, R"({"final":"","live":"hel","t":"text"})");
    // The padding must be gone in the page: the log below expects "a:result:F:hello".
    send(*w, a, R"({"final":" hello ","live":"","t":"text"})");
    send(*w, a, R"({"final":"hello","live":"","t":"text"})");
    ASSERT_TRUE(relayed(speech::SpeechRequest::Action::Stop, a));
    send(*w, a, R"({"error":null,"t":"end"})");
    // A second recogniser aborts the first; the application's "aborted" ends the second.
    ASSERT_TRUE(w->webview().evaluate_script("steps.two()").ok());
    const std::string b = started(1);
    const std::string c = started(2);
    ASSERT_TRUE(relayed(speech::SpeechRequest::Action::Cancel, b));
    send(*w, b, R"({"final":"late","live":"","t":"text"})");  // no longer b's session
    send(*w, c, R"({"error":"aborted","t":"end"})");
    // A throwing handler is reported and the listeners still run.
    ASSERT_TRUE(w->webview().evaluate_script("steps.three()").ok());
    const std::string d = started(3);
    // The events of start() come after the call returns, as "a:second-start" logged ahead of
    // "a:start" shows. The delay lets d's events reach the log before it is reported.
    ASSERT_TRUE(w->webview().evaluate_script("setTimeout(() => steps.report(), 50)").ok());
    const auto seen = reports_.wait("log");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["same"], true);
    EXPECT_EQ((*seen)["kind"], "function");
    // The order is exact. b has no "b:start" because two() starts c in the same script, which
    // aborts b before its start event fires. "boom" stands between d's two events, so the throw
    // did not stop the second.
    EXPECT_EQ((*seen)["log"].get<std::vector<std::string>>(),
              (std::vector<std::string>{
                  "a:second-start:InvalidStateError:Speech recognition has already started.", "a:start",
                  "a:audiostart", "a:result:F:hello", "a:audioend", "a:end", "b:error:aborted", "b:audioend",
                  "b:end", "c:start", "c:audiostart", "c:error:aborted", "c:audioend", "c:end",
                  "d:start", "window-error:boom", "d:audiostart"}));
    // The language reaches the request as the page wrote it, underscore included.
    EXPECT_EQ(requests().front(), (speech::SpeechRequest{speech::SpeechRequest::Action::Start, a, "en_GB"}));
    // The page being hidden aborts the recogniser still started and relays its cancel.
    ASSERT_TRUE(w->webview()
                    .evaluate_script("window.dispatchEvent(new PageTransitionEvent('pagehide'));"
                                     "report('hidden', log.slice(-3))")
                    .ok());
    EXPECT_TRUE(relayed(speech::SpeechRequest::Action::Cancel, d));
    const auto hidden = reports_.wait("hidden");
    ASSERT_TRUE(hidden);
    // The slice is taken in the same script as the dispatch, so all three events must fire before
    // dispatchEvent returns.
    EXPECT_EQ(hidden->get<std::vector<std::string>>(),
              (std::vector<std::string>{"d:error:aborted", "d:audioend", "d:end"}));
  });
}

TEST_F(SpeechGui, UnavailableDictationAndOtherSitesKeepTheirOwnClasses) {
  run([&] {
    // Unavailable: both names read undefined and no page script can put anything there.
    auto off = suite_window("suite-1", "/probe", false, false);
    const auto probe = reports_.wait("probe:127.0.0.1");
    ASSERT_TRUE(probe);
    // "own" and "threw" together tell a locked property whose value is undefined from one that is
    // simply absent.
    EXPECT_EQ(*probe, (json::Json{{"webkit", "undefined"}, {"plain", "undefined"}, {"own", true},
                                  {"bridge", "undefined"}, {"threw", true}}));
    // Another site gets nothing of the script, whatever the availability.
    auto other = suite_window("suite-2", "/probe", true, false);
    // The window opens on the first origin and then moves, so the wait below names localhost to
    // pass over the first page's report.
    ASSERT_TRUE(other->webview().load(server_.other_origin_url("/probe")).ok());
    const auto elsewhere = reports_.wait("probe:localhost");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ((*elsewhere)["bridge"], "undefined");
    // The page could define the name itself, so nothing had locked it there.
    EXPECT_EQ((*elsewhere)["threw"], false);
  });
}

}  // namespace
}  // namespace corvinex::testing
