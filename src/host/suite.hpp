// Suite windows: building one with its settings and filled page scripts, the four web-view hooks that decide
// what each load, new-window request and download of a suite page does, the window-event handler shared by
// every window, the native full-screen flag pushed to pages, and the suite window the user is in.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::host {

// The user agent of the program's own suite pages; the service reads its tokens.
inline constexpr std::string_view kSuiteUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 PintelDesktop/0.1.23 PintelTerminal/4 CorvinexHost/2";

// Zoom relays closer together than this act once.
inline constexpr std::chrono::milliseconds kZoomLock{300};

// The desktop's title-bar double-click action, registered by start-up (under GTK,
// shell::gtk::double_click_action). Without it a zoom toggles maximise.
struct DoubleClick {
  nav::DoubleClickProvider read;
};

// The native full-screen flag last told to each window's page, registered by start-up. Entries are never
// removed; a label used again starts from the value its earlier window left.
class NativeFullscreen {
 public:
  // Stores `flag` for `label` and gives the value stored before, if any.
  std::optional<bool> exchange(const std::string& label, bool flag);

 private:
  std::mutex mutex_;  // held alone, never across a call into the shell
  std::map<std::string, bool> flags_;
};

// Always: after a finished page load (a failed query counts as false). OnChange: after a resize; pushes only
// a flag that differs from the last one told (a failed query pushes nothing).
enum class FullscreenPush { Always, OnChange };
// The push on the calling thread: query, record, then tell the page through its attribute and event.
void push_fullscreen_now(shell::App& app, shell::Window& window, FullscreenPush variant);
// Starts the push as a task.
void push_fullscreen(shell::App& app, std::shared_ptr<shell::Window> window, FullscreenPush variant);

// The page scripts' placeholders filled in: "__APP_ORIGIN__" with the origin's serialisation and
// "__NOTIFY_KEY__" with the relay key, every occurrence.
std::string fill_script(std::string_view script, const nav::Origin& origin, std::string_view key);
// The scripts a suite window runs at document start, filled, in their order.
std::vector<std::string> suite_scripts(const nav::Origin& origin, std::string_view key);

// The instant of a window's last zoom relay. admit() stores `now` in every case and answers whether the
// relay may act: not when the previous one came less than kZoomLock before.
class ZoomLock {
 public:
  bool admit(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;  // held alone, never across a call into the shell
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Everything a suite window is built with: title, sizes, overlay title bar, colours, scripts, user agent and
// the four hooks bound to `label`.
shell::WindowSettings suite_settings(shell::App& app, const nav::Origin& origin, const std::string& label);
// Builds the suite window `label`, gives it the service origin's media permission and loads `url`. Gives the
// window or the shell's error; the URL is not loaded when an earlier step failed.
Result<std::shared_ptr<shell::Window>> open_window(shell::App& app, const std::string& label, const url::Url& url);
// The suite opener's callback: opens the window and brings it forward, or gives the error's text.
Result<void> open_suite_window(shell::App& app, const std::string& label, const url::Url& url);

// Every navigation of a suite window's web view, subframe loads included: relays are read and cancelled,
// chat attachments downloaded natively, the suite root sent to "/home", sign-in and connect starts handed to
// the browser; anything else is allowed.
shell::Navigation suite_navigation_hook(shell::App& app, ZoomLock& zoom, const std::string& label,
                                        const std::string& url);
// A page's request for a new window: no web view is made; attachments download, presenter pages open their
// own window, suite pages move this window in place, web, mail and phone links go to the system opener.
void suite_new_window_hook(shell::App& app, const std::string& label, const std::string& url);
// Downloads of the web view land in the Downloads folder under a safe, free name.
bool suite_download_hook(shell::App& app, shell::DownloadEvent& event);
// A page load start releases what the window's previous page held; a finished load pushes the full-screen
// flag and, for the window's first page, lets the work waiting for it run.
void suite_page_load_hook(shell::App& app, const std::string& label, shell::PageLoad event, const std::string& url);
// A page that cannot be loaded: the window shows the unreachable page instead, and its first page is still
// to come.
std::optional<std::string> suite_load_failed_hook(shell::App& app, const std::string& label,
                                                  const std::string& url);

// The page shown for an address that could not be loaded: light text on the suite's dark background naming
// the address, and "Try Again" leading back to it when it is an app URL. It holds no script and no other way
// off the page.
std::string unreachable_page(const nav::Origin& origin, const std::string& url);

// Runs `work` once the suite window `label` has shown its first page, since a route sent to a page that is
// still loading runs in the document about to be replaced and is lost. At once (on the calling thread) when
// that page has loaded, or when `label` names no window that open_window is opening; else as a task.
void after_first_page(shell::App& app, const std::string& label, std::function<void()> work);
// The record behind it (Host::first_pages): a window being opened waits for its first page, a page load moves
// it on (a failed one does not count; neither do blank pages), and a window that is gone drops its work.
void await_first_page(shell::App& app, const std::string& label);
void first_page_load(shell::App& app, const std::string& label, shell::PageLoad event,
                     const std::string& url);
void first_page_failed(shell::App& app, const std::string& label);
void forget_first_page(shell::App& app, const std::string& label);

// Every window event of every window, registered once by start-up.
void handle_window_event(shell::App& app, const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event);

// The suite window the user is in, directly or through one of its embedded views; null when none is.
std::shared_ptr<shell::Window> focused_suite(shell::App& app);

// Runs `work` as a task on the registered runtime (on the main thread after the current hook when there is
// none), so that no hook calls back into the shell from inside its own callback.
void later(shell::App& app, std::function<void()> work);

}  // namespace corvinex::host
