// The web-view hooks of suite windows: what each navigation, new-window request, download and page load of a
// suite page does.
#include "base/unicode.hpp"
#include "host/auth.hpp"
#include "host/download.hpp"
#include "host/host.hpp"
#include "host/inbox.hpp"
#include "host/notify.hpp"
#include "host/suite.hpp"
#include "speech/speech.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::host {

namespace {

constexpr std::string_view kRelayScheme = "pintel-chrome";

// Without registered notices the key is empty, and notify::request refuses every relay under an
// empty key.
std::string relay_key(shell::App& app) {
  const auto* notices = app.try_state<notify::Notices>();
  return notices ? notices->key() : std::string();
}

// Only `text` is folded to lower case, so `prefix` must already be lower case: "PINTEL-CHROME:x"
// matches "pintel-chrome:".
bool ascii_starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void zoom(shell::App& app, shell::Window& window) {
  const auto* double_click = app.try_state<DoubleClick>();
  const std::optional<std::string> action =
      nav::double_click_setting(double_click ? double_click->read : nav::DoubleClickProvider());
  if (action == "Minimize") {
    (void)window.minimize();
  } else if (action == "None") {
    return;
  } else {
    // A failed query is treated as "not maximised", so the gesture still has an effect.
    const Result<bool> maximized = window.is_maximized();
    if (maximized && maximized.value()) {
      (void)window.unmaximize();
    } else {
      (void)window.maximize();
    }
  }
}

// A relay load other than the background and gesture relays.
void relay(shell::App& app, const nav::Origin& origin, const std::string& label, const url::Url& url) {
  // A host that matches none of these, or a request its reader refuses, is dropped silently; the
  // caller cancels the load either way.
  const std::string host = url.host();
  if (host == "inbox") {
    if (auto* poke = app.try_state<inbox::Poke>()) poke->raise();
  } else if (host == "notify") {
    if (auto request = notify::request(origin, relay_key(app), url)) notify::from_page(app, origin, label, *request);
  } else if (host == "speech") {
    if (auto request = speech::request(relay_key(app), url)) speech::native::from_page(app, origin, label, *request);
  }
}

}  // namespace

bool ZoomLock::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Since refused relays are stored too, a steady stream stays blocked: with relays at 0, 200 and
  // 400 ms only the first acts, because 400 is just 200 ms after the one before.
  const std::optional<std::chrono::steady_clock::time_point> before = std::exchange(last_, now);
  return !before || now - *before >= kZoomLock;
}

// The cases are tried in order and the first match decides. Colour and gesture relays need no
// origin, so they come before the check for one; everything after that check dereferences it.
shell::Navigation suite_navigation_hook(shell::App& app, ZoomLock& zoom_lock, const std::string& label,
                                        const std::string& text) {
  using shell::Navigation;
  const std::optional<url::Url> url = url::Url::parse(text);
  // Every relay load is cancelled, understood or not.
  if (!url) return ascii_starts_with_ci(text, "pintel-chrome:") ? Navigation::Cancel : Navigation::Allow;
  const auto* origin = app.try_state<nav::Origin>();

  // 1. The page's background colour, accepted from any page.
  if (const auto color = nav::titlebar_color(*url)) {
    if (auto window = app.get_window(label)) {
      const shell::Color painted{color->red, color->green, color->blue, 255};
      // The web view is painted only when the window accepted the colour, so the two do not end up
      // different because the window refused.
      if (window->set_background_color(painted)) (void)window->webview().set_background_color(painted);
    }
    return Navigation::Cancel;
  }
  // 2. Title-bar gestures, keyed.
  if (const auto gesture = nav::window_gesture(*url, relay_key(app))) {
    auto window = app.get_window(label);
    if (!window) return Navigation::Cancel;
    if (*gesture == nav::Gesture::Drag) {
      (void)window->start_dragging();
      // Told whether or not the drag began: the page must not wait for a release it never gets.
      (void)window->webview().evaluate_script("window.dispatchEvent(new Event(\"corvinex:window-drag-end\"));");
    } else if (zoom_lock.admit(std::chrono::steady_clock::now())) {
      zoom(app, *window);
    }
    return Navigation::Cancel;
  }
  // Without an origin no address can be recognised as the suite's, so only the relay scheme is
  // still held back.
  if (!origin) return url->scheme() == kRelayScheme ? Navigation::Cancel : Navigation::Allow;
  // 3. Chat attachments are downloaded natively.
  if (nav::is_chat_download(*origin, *url)) {
    download::download(app, label, *url);
    return Navigation::Cancel;
  }
  // 4. The other relays.
  if (url->scheme() == kRelayScheme) {
    relay(app, *origin, label, *url);
    return Navigation::Cancel;
  }
  // 5. The suite's root is its home page.
  if (nav::is_app_url(*origin, *url) && url->pathname() == "/") {
    auto window = app.get_window(label);
    const std::optional<url::Url> home = url::Url::parse("/home", origin);
    if (window && home) {
      // The load waits until this hook has returned. The task shares ownership of the window, so
      // the object still exists then, and "/home" has a different path, so it is not redirected
      // again. The root's query and fragment are not carried over.
      later(app, [window, target = home->href()] { (void)window->webview().load(target); });
    }
    return Navigation::Cancel;
  }
  // 6, 7. Sign-in and connect start in the user's browser.
  if (nav::is_sign_in_start(*origin, *url)) {
    (void)auth::start_in_browser(app, *url);
    return Navigation::Cancel;
  }
  if (nav::is_connect_start(*origin, *url)) {
    auth::start_connect_in_browser(app, *origin, *url);
    return Navigation::Cancel;
  }
  return Navigation::Allow;
}

// The narrower cases come first: an attachment or presenter address that is also an app URL must
// not be caught by the in-place case below. Without an origin or a readable address the request is
// dropped.
void suite_new_window_hook(shell::App& app, const std::string& label, const std::string& text) {
  const auto* origin = app.try_state<nav::Origin>();
  const std::optional<url::Url> url = url::Url::parse(text);
  if (!origin || !url) return;
  if (nav::is_chat_download(*origin, *url)) {
    download::download(app, label, *url);
    return;
  }
  if (nav::opens_own_window(*origin, *url)) {
    // The address is copied into the task because `url` ends with this call, while `app` is held
    // by reference and must still exist when the task runs.
    later(app, [&app, target = *url] { (void)open_suite(app, target); });
    return;
  }
  if (nav::is_app_url(*origin, *url)) {
    // A suite link meant for a new window opens in place.
    if (auto window = app.get_window(label)) {
      later(app, [window, target = *url, origin = *origin] {
        (void)nav::client_navigate(window->webview(), origin, target);
      });
    }
    return;
  }
  const std::string scheme = url->scheme();
  // Other schemes, "file" for example, are ignored without a message.
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    // A mail program must not be told to attach the user's files.
    (void)app.open_url(without_mail_attachments(*url).href());
  }
}

bool suite_download_hook(shell::App& app, shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::Finished) {
    // The staging knows how the download ended; without one there is only the web view's word.
    const auto* staging = dynamic_cast<const download::Staging*>(event.target.get());
    download::download_notice(app, staging ? staging->outcome()
                                           : (event.success ? download::Outcome::Saved : download::Outcome::Failed));
    return true;
  }
  const Result<std::filesystem::path> folder = app.download_dir();
  if (!folder) {
    download::download_notice(app, false);
    return false;
  }
  // A name that is not valid UTF-8 counts as no suggestion, which leaves the choice to
  // download_name and the source address.
  std::optional<std::string> suggested;
  if (std::string name = event.destination.filename().string(); unicode::valid_utf8(name)) suggested = std::move(name);
  std::optional<url::Url> source = url::Url::parse(event.url);
  // download_name needs a URL, so a blank one stands in when the event's address cannot be read
  // and the download can still go on.
  if (!source) source = url::Url::parse("about:blank");
  auto staging = download::Staging::make(folder.value(), nav::download_name(suggested, *source), event.length,
                                         download::registered_options(app).reserve);
  if (!staging) {
    download::download_notice(app, staging.error());
    return false;
  }
  // The destination must be read before the next line moves the staging away. The event then holds
  // the staging, and the Finished branch above finds it there to ask for the outcome.
  event.destination = staging.value()->destination();
  event.target = std::move(staging.value());
  return true;
}

void suite_page_load_hook(shell::App& app, const std::string& label, shell::PageLoad event,
                          const std::string& url) {
  // Runs for both kinds of event, ahead of the early return below, because the first-page record
  // needs the start as well as the finish.
  first_page_load(app, label, event, url);
  if (event == shell::PageLoad::Started) {
    // Everything bound to the page that is leaving ends, in this order.
    close_embeds(app, label);
    terminal::page_left(app, label);
    speech::native::page_left(label);
    return;
  }
  // The new document has not been told the flag yet, so it is pushed even if it equals the last
  // one recorded.
  if (auto window = app.get_window(label)) push_fullscreen(app, window, FullscreenPush::Always);
}

std::optional<std::string> suite_load_failed_hook(shell::App& app, const std::string& label,
                                                  const std::string& url) {
  // Recorded before the origin check, so the failure counts even when no replacement page can be
  // built.
  first_page_failed(app, label);
  const auto* origin = app.try_state<nav::Origin>();
  if (!origin) return std::nullopt;
  return unreachable_page(*origin, url);
}

}  // namespace corvinex::host
