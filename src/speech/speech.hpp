// The dictation relay: reads the speech shim's "pintel-chrome://speech" loads, keeps the application's one
// live dictation session and carries the engine's text and end events to the page that asked.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::speech {

struct SpeechRequest {
  enum class Action { Start, Stop, Cancel };
  Action action = Action::Start;
  std::string session;                  // the page session id
  std::optional<std::string> language;  // Start only
  bool operator==(const SpeechRequest&) const = default;
};

// The request of a relay load carrying the relay key, or nothing. An empty key refuses every load.
std::optional<SpeechRequest> request(std::string_view key, const url::Url& url);
// The text when it is a usable language tag (2 to 35 of A-Z a-z 0-9 "-" "_", a letter first), else nothing.
std::optional<std::string> language(std::string_view text);
// The script that hands `message` to the page's `window.__corvinexSpeech` for the page session.
std::string script(std::string_view session, const json::Json& message);
// The page speech script `text` with its placeholders filled: the service origin, and the relay key and "yes"
// when dictation is available (the empty key and "no" otherwise).
std::string shim(std::string_view text, const nav::Origin& origin, std::string_view key, bool available);

namespace native {

struct Live {
  std::string window;
  std::string session;
  std::uint64_t generation = 0;
};

struct State {
  std::optional<Live> live;
  std::uint64_t counter = 0;  // the last generation handed out
};

// The relay state; held only to read or change it, never across a call into the engine or a window.
struct Locked {
  std::mutex mutex;
  State state;
};
extern Locked STATE;

// The running application and its service origin, set by the first relay request that passes the window
// check; engine events before that are dropped.
struct AppHandle {
  shell::App* app = nullptr;
  nav::Origin origin;
};
const AppHandle* app_handle();

void from_page(shell::App& app, const nav::Origin& origin, const std::string& label, const SpeechRequest& request);
void page_left(const std::string& label);
// The engine's callback (SpeechEmit).
void emit(std::uint64_t gen, std::int32_t kind, const char* a, const char* b);
void deliver(const std::string& label, const std::string& session, const json::Json& message);
std::optional<std::uint64_t> matching(const std::string& label, const std::string& session, bool clear);
bool on_app(shell::App& app, const nav::Origin& origin, const std::string& label);

}  // namespace native
}  // namespace corvinex::speech
