// The dictation relay between the speech shim's relay loads, the native dictation engine and the page.

#include "speech/speech.hpp"

#include <atomic>
#include <map>

#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "corvinex.h"

namespace corvinex::speech {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// The narrow alphabet and the limit of 40 keep an id taken from a URL short and plain before it is
// stored and later put into a script.
bool session_id(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the placeholder
  // cannot loop. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Null until from_page publishes a handle. It is never replaced or freed afterwards, so a reader
// may keep the pointer without a lock.
std::atomic<const native::AppHandle*> app_slot{nullptr};

}  // namespace

std::optional<SpeechRequest> request(std::string_view key, const url::Url& url) {
  if (url.scheme() != "pintel-chrome" || url.host() != "speech") return std::nullopt;
  std::map<std::string, std::string> pairs;
  // A name given twice keeps its last value.
  for (auto& [name, value] : url::form_parse(url.query().value_or(""))) pairs[name] = value;
  // The empty key is refused here, before the comparison, since an empty "k" would otherwise equal
  // it.
  if (key.empty() || pairs.empty()) return std::nullopt;
  const auto k = pairs.find("k");
  if (k == pairs.end() || !crypto::equal(k->second, key)) return std::nullopt;
  const auto s = pairs.find("s");
  if (s == pairs.end() || !session_id(s->second)) return std::nullopt;
  const auto a = pairs.find("a");
  if (a == pairs.end()) return std::nullopt;
  SpeechRequest result;
  result.session = s->second;
  if (a->second == "stop") {
    result.action = SpeechRequest::Action::Stop;
  } else if (a->second == "cancel") {
    result.action = SpeechRequest::Action::Cancel;
  } else if (a->second == "start") {
    result.action = SpeechRequest::Action::Start;
    // An unusable language does not refuse the start: the field stays empty and the engine is
    // given a null language.
    if (const auto l = pairs.find("l"); l != pairs.end()) result.language = language(l->second);
  } else {
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> language(std::string_view text) {
  if (text.size() < 2 || text.size() > 35 || !ascii_letter(text.front())) return std::nullopt;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  }
  return std::string(text);
}

std::string script(std::string_view session, const json::Json& message) {
  std::string id;
  try {
    // Written as a JSON string, the id arrives in the script quoted and escaped. If that throws,
    // an empty string literal keeps the script well formed.
    id = json::Json(std::string(session)).dump();
  } catch (...) {
    id = "\"\"";
  }
  // The leading test makes the script do nothing on a page that has not defined the function.
  return "window.__corvinexSpeech&&window.__corvinexSpeech(" + id + "," + json::dump(message) + ")";
}

std::string shim(std::string_view text, const nav::Origin& origin, std::string_view key, bool available) {
  std::string filled(text);
  replace_all(filled, "__APP_ORIGIN__", origin.origin().ascii_serialization());
  // Without dictation the page gets no relay key, and request refuses a load that carries an empty
  // one.
  replace_all(filled, "__NOTIFY_KEY__", available ? key : std::string_view());
  replace_all(filled, "__SPEECH_AVAILABLE__", available ? "yes" : "no");
  return filled;
}

namespace native {

Locked STATE;

const AppHandle* app_handle() { return app_slot.load(); }

// Asks the window for its address at this moment, as it may have moved since the session began. A
// missing window, a failed query or an address that does not parse all count as not on the
// application.
bool on_app(shell::App& app, const nav::Origin& origin, const std::string& label) {
  const auto window = app.get_window(label);
  if (!window) return false;
  const Result<std::string> shown = window->webview().url();
  if (!shown) return false;
  const auto url = url::Url::parse(*shown);
  return url && nav::is_app_url(origin, *url);
}

// Compares and clears under one lock, so of two callers that clear the same session only one gets
// its generation and goes on to cancel it. A request from another window or for an older session
// finds nothing.
std::optional<std::uint64_t> matching(const std::string& label, const std::string& session, bool clear) {
  std::lock_guard lock(STATE.mutex);
  auto& live = STATE.state.live;
  if (!live || live->window != label || live->session != session) return std::nullopt;
  const std::uint64_t generation = live->generation;
  if (clear) live.reset();
  return generation;
}

void deliver(const std::string& label, const std::string& session, const json::Json& message) {
  const AppHandle* handle = app_handle();
  if (!handle) return;
  if (const auto window = handle->app->get_window(label)) {
    (void)window->webview().evaluate_script(script(session, message));
  }
}

void from_page(shell::App& app, const nav::Origin& origin, const std::string& label, const SpeechRequest& request) {
  if (!on_app(app, origin, label)) return;
  if (!app_handle()) {
    const AppHandle* expected = nullptr;
    auto* handle = new AppHandle{&app, origin};  // kept for the life of the process
    // Two first requests may race here; the one that loses frees its own handle and the published
    // one stays.
    if (!app_slot.compare_exchange_strong(expected, handle)) delete handle;
  }
  switch (request.action) {
    case SpeechRequest::Action::Cancel:
      // Cancel clears the session at once, so emit drops whatever the engine still reports for it.
      if (auto generation = matching(label, request.session, true)) corvinex_speech_cancel(*generation);
      return;
    case SpeechRequest::Action::Stop:
      // Stop leaves the session live, so that the last text and the end event still reach the
      // page; emit clears it at the end.
      if (auto generation = matching(label, request.session, false)) corvinex_speech_stop(*generation);
      return;
    case SpeechRequest::Action::Start:
      break;
  }
  if (!corvinex_speech_available()) return;
  std::uint64_t generation = 0;
  std::optional<Live> previous;
  {
    std::lock_guard lock(STATE.mutex);
    // Each start gets a new number, the first being 1. If 2 replaces 1, an event still carrying 1
    // no longer matches in emit.
    generation = ++STATE.state.counter;
    previous = std::exchange(STATE.state.live, Live{label, request.session, generation});
  }
  // The replaced page is told here, outside the lock, because emit will drop the engine's own end
  // event for the old generation.
  if (previous) deliver(previous->window, previous->session, json::Json{{"error", "aborted"}, {"t", "end"}});
  // The session is recorded before the engine starts, so even an event sent during this call finds
  // it.
  corvinex_speech_start(generation, request.language ? request.language->c_str() : nullptr, &emit);
}

void page_left(const std::string& label) {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(STATE.mutex);
    auto& live = STATE.state.live;
    // Only a session of this window is taken out; one that another window holds goes on. No
    // message is sent, as the page that would receive it has left.
    if (live && live->window == label) generation = std::exchange(live, std::nullopt)->generation;
  }
  if (generation) corvinex_speech_cancel(*generation);
}

void emit(std::uint64_t gen, std::int32_t kind, const char* a, const char* b) {
  try {
    Live live;
    {
      std::lock_guard lock(STATE.mutex);
      if (!STATE.state.live || STATE.state.live->generation != gen) return;
      // A copy is taken so that the lock is free again before the window is asked or a script is
      // run.
      live = *STATE.state.live;
      // An ended session is cleared before its page hears of it, so a start that follows finds no
      // previous session to abort.
      if (kind == 2) STATE.state.live.reset();
    }
    json::Json message;
    if (kind == 1) {
      message = json::Json{{"final", unicode::lossy(a ? a : "")}, {"live", unicode::lossy(b ? b : "")}, {"t", "text"}};
    } else {
      // A null `a` means an end without an error and reaches the page as a JSON null.
      message = json::Json{{"error", a ? json::Json(unicode::lossy(a)) : json::Json(nullptr)}, {"t", "end"}};
    }
    const AppHandle* handle = app_handle();
    if (!handle) return;
    // Checked for each event, so dictated text is not handed to a foreign page that the window has
    // moved to in the meantime.
    if (on_app(*handle->app, handle->origin, live.window)) return deliver(live.window, live.session, message);
    // The page went away without telling: let go of the microphone.
    if (kind != 2 && matching(live.window, live.session, true)) corvinex_speech_cancel(gen);
  } catch (...) {
    // Nothing crosses back into the engine.
  }
}

}  // namespace native
}  // namespace corvinex::speech
