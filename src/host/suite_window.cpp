// Suite windows: their settings and filled scripts, the window-event handler, the full-screen push and the
// suite window in front.
#include <asio/awaitable.hpp>
#include <utility>

#include "corvinex.h"
#include "host/host.hpp"
#include "host/media_install.hpp"
#include "host/notify.hpp"
#include "host/suite.hpp"
#include "host/timer.hpp"
#include "host_scripts.hpp"
#include "runtime/runtime.hpp"
#include "speech/speech.hpp"

namespace corvinex::host {

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

const shell::Color kSuiteBackground{17, 17, 19, 255};

}  // namespace

// Runs `work` as a coroutine on the runtime when the app has one, otherwise through the main
// thread's queue.
void later(shell::App& app, std::function<void()> work) {
  if (auto* runtime = app.try_state<runtime::Runtime>()) {
    // The job is a parameter and not a capture, because a coroutine frame keeps its parameters
    // while this lambda object is gone once the block is left.
    auto task = [](std::function<void()> job) -> asio::awaitable<void> {
      job();
      co_return;
    };
    runtime->spawn(task(std::move(work)));
    return;
  }
  (void)app.post_to_main(std::move(work));
}

// Stores `flag` for the window and gives the value it replaces, or nothing when the label is new.
// For one label, exchange(true) gives nothing, then exchange(false) gives true. Both steps happen
// under one lock, so two pushes cannot read the same old value.
std::optional<bool> NativeFullscreen::exchange(const std::string& label, bool flag) {
  std::lock_guard lock(mutex_);
  auto [entry, added] = flags_.try_emplace(label, flag);
  if (added) return std::nullopt;
  return std::exchange(entry->second, flag);
}

void push_fullscreen_now(shell::App& app, shell::Window& window, FullscreenPush variant) {
  const Result<bool> queried = window.is_fullscreen();
  // A failed query says nothing about a change, so OnChange stops here; the other variant goes on
  // and reports the window as not full screen.
  if (!queried && variant == FullscreenPush::OnChange) return;
  const bool flag = queried && queried.value();
  std::optional<bool> before;
  if (auto* flags = app.try_state<NativeFullscreen>()) before = flags->exchange(window.label(), flag);
  // The new flag is already stored at this point, so a later OnChange also compares with what an
  // unconditional push sent. An empty `before`, from a first push or an app without
  // NativeFullscreen, counts as a change.
  if (variant == FullscreenPush::OnChange && before && *before == flag) return;
  (void)window.webview().evaluate_script(std::string("document.documentElement.dataset.nativeFullscreen=\"") +
                                         (flag ? "true" : "false") +
                                         "\";window.dispatchEvent(new Event(\"corvinex:native-fullscreen\"));");
}

// The closure shares ownership of the window, which therefore lives until the push has run; `app`
// is held by reference and must outlive the queued work.
void push_fullscreen(shell::App& app, std::shared_ptr<shell::Window> window, FullscreenPush variant) {
  later(app, [&app, window = std::move(window), variant] { push_fullscreen_now(app, *window, variant); });
}

std::string fill_script(std::string_view script, const nav::Origin& origin, std::string_view key) {
  std::string text(script);
  replace_all(text, "__APP_ORIGIN__", origin.origin().ascii_serialization());
  replace_all(text, "__NOTIFY_KEY__", key);
  return text;
}

std::vector<std::string> suite_scripts(const nav::Origin& origin, std::string_view key) {
  // Dictation is asked for once per window: the script then offers the microphone or hides the recogniser.
  return {fill_script(scripts::titlebar, origin, key), fill_script(scripts::notify, origin, key),
          speech::shim(scripts::speech, origin, key, corvinex_speech_available())};
}

shell::WindowSettings suite_settings(shell::App& app, const nav::Origin& origin, const std::string& label) {
  shell::WindowSettings settings;
  settings.label = label;
  // The window starts blank so that open_window() can install media permission before it loads the
  // real address.
  settings.url = "about:blank";
  settings.title = "Corvinex";
  settings.inner_size = shell::LogicalSize{1280, 820};
  settings.min_inner_size = shell::LogicalSize{400, 500};
  settings.title_bar = shell::TitleBar::Overlay;
  settings.hidden_title = true;
  settings.traffic_light_position = shell::LogicalPosition{14, 24};
  settings.background_color = kSuiteBackground;
  settings.webview_background_color = kSuiteBackground;
  const auto* notices = app.try_state<notify::Notices>();
  settings.document_start_scripts = suite_scripts(origin, notices ? notices->key() : std::string());
  settings.drag_drop_handler = false;
  settings.user_agent = std::string(kSuiteUserAgent);
  // The lock is made once per window and shared, so copies of this hook work on the same ZoomLock.
  // The label is captured by value because the hook runs long after this call has returned.
  settings.on_navigation = [&app, label, zoom = std::make_shared<ZoomLock>()](const std::string& url) {
    return suite_navigation_hook(app, *zoom, label, url);
  };
  settings.on_new_window = [&app, label](const std::string& url) { suite_new_window_hook(app, label, url); };
  settings.on_download = [&app](shell::DownloadEvent& event) { return suite_download_hook(app, event); };
  settings.on_page_load = [&app, label](shell::PageLoad event, const std::string& url) {
    suite_page_load_hook(app, label, event, url);
  };
  settings.on_load_failed = [&app, label](const std::string& url) {
    return suite_load_failed_hook(app, label, url);
  };
  // A frame of another site inside a suite page must not take the window elsewhere on its own.
  settings.refuse_foreign_top_moves = true;
  return settings;
}

// Fails before anything is registered when the app has no origin; after that, each failure also
// takes back the first-page entry.
Result<std::shared_ptr<shell::Window>> open_window(shell::App& app, const std::string& label, const url::Url& url) {
  const auto* origin = app.try_state<nav::Origin>();
  if (!origin) return fail("Windows are not available");
  // Registered before the window is built, so the entry already exists when the window's hooks
  // begin to run.
  await_first_page(app, label);
  // The steps sit in their own lambda so that a failing TRY returns only from it and control still
  // reaches forget_first_page() below.
  auto opened = [&]() -> Result<std::shared_ptr<shell::Window>> {
    std::shared_ptr<shell::Window> window = TRY(app.build_window(suite_settings(app, *origin, label)));
    TRY(media::install(*window, *origin));
    TRY(window->webview().load(url.href()));
    return window;
  }();
  if (!opened) forget_first_page(app, label);
  return opened;
}

Result<void> open_suite_window(shell::App& app, const std::string& label, const url::Url& url) {
  std::shared_ptr<shell::Window> window = TRY(open_window(app, label, url));
  raise(*window);
  return ok();
}

void handle_window_event(shell::App& app, const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const std::string label = window->label();
  // A window can report both kinds, so the closing steps below may run twice for one label.
  const bool closing = event.kind == Kind::CloseRequested || event.kind == Kind::Destroyed;

  // Focus gained: the login item's menu mark is brought up to date here by start-up's call.

  if (event.kind == Kind::Resized) {
    // The window is looked up again by label, and nothing is pushed when the app no longer lists
    // it.
    if (auto found = app.get_window(label)) push_fullscreen(app, found, FullscreenPush::OnChange);
  }

  if (label == timer::kLabel) {
    // Only the close request marks the timer as closed. A Destroyed event without one leaves
    // `open` set, and timer::restore() brings the window back at the next start.
    if (event.kind == Kind::CloseRequested) timer::close_requested(app);
  } else if (is_suite_label(label)) {
    if (event.kind == Kind::Resized || event.kind == Kind::Moved || event.kind == Kind::ScaleFactorChanged) {
      // The label is copied into the closure, because this function's own copy is gone when the
      // queued work runs.
      later(app, [&app, label] { follow(app, label); });
    } else if (closing) {
      close_embeds(app, label);
    }
  } else if (label.starts_with("embed-")) {
    // A close request may be held back, so the embed's records are dropped only once the window is
    // really destroyed.
    if (event.kind == Kind::CloseRequested && close_requested(app, label)) event.prevent_close();
    if (event.kind == Kind::Destroyed) forget(app, label);
  }

  // Every window that closes: its dictation ends, so no message waits for a page that is gone.
  if (closing) speech::native::page_left(label);
  // Not done on a close request, since the window may survive one, as "main" does below.
  if (event.kind == Kind::Destroyed) forget_first_page(app, label);

  // The main window is never closed by the user; raise() shows it again.
  if (label == "main" && event.kind == Kind::CloseRequested) {
    event.prevent_close();
    (void)window->hide();
  }
}

// Only the first window that reports focus is considered. It is traced to its owner, so a focused
// window owned by a suite window gives that suite window. The result can be null and callers must
// check it.
std::shared_ptr<shell::Window> focused_suite(shell::App& app) {
  for (const auto& window : app.windows()) {
    const Result<bool> focused = window->is_focused();
    // A window whose focus cannot be read is passed over like one without focus.
    if (!focused || !focused.value()) continue;
    const std::string owner_label = owner(app, window->label());
    return is_suite_label(owner_label) ? app.get_window(owner_label) : nullptr;
  }
  return nullptr;
}

}  // namespace corvinex::host
