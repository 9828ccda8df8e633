// The suite host: the caller rule of the suite pages' window commands, the URL rules of what those commands
// accept, window labels, numbered suite windows, and the plain windows that show public pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "commands/callers.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::host {

// Limits on the texts the window commands accept.
inline constexpr std::size_t kMaxAppPath = 2048;
inline constexpr std::size_t kMaxUrlText = 8192;
inline constexpr std::size_t kMaxPreviewTitle = 120;

// The user agent of previews and embedded views: a plain browser's, without the program's tokens.
inline constexpr std::string_view kPlainUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15";

// The caller rule applied to the calling window's current URL; gives a copy of the service origin.
Result<nav::Origin> guard(shell::Window& window, const nav::Origin& origin);

// The permission record "suite-host" as compact JSON text with its keys sorted.
std::string capability(const nav::Origin& origin);

// An app URL made from an app path, or "Invalid app path".
Result<url::Url> app_url(const nav::Origin& origin, std::string_view path);
// A URL a preview or an embedded view may show, or "Only public https pages can open here".
Result<url::Url> web_url(const nav::Origin& origin, std::string_view text);
// A URL the system opener may receive, or "Only web and mail links can open outside the app". A mail link
// comes back without the query pairs that would make a mail program attach local files.
Result<url::Url> external_url(std::string_view text);
// Removes every query pair of a "mailto" URL whose percent-decoded name is "attach" or "attachment" in any
// ASCII case; the other pairs stay byte for byte. Other URLs are returned unchanged.
url::Url without_mail_attachments(url::Url url);
// True when the service origin is a local development origin ("http" on localhost or 127.0.0.1).
bool is_dev(const nav::Origin& origin);
// The window title of a preview: the cleaned page title, else the URL's host, else "Preview".
std::string clean_title(const std::optional<std::string>& title, const url::Url& url);

// Builds a suite window with `label` on `url` and brings it forward; registered by start-up.
struct SuiteOpener {
  std::function<Result<void>(shell::App& app, const std::string& label, const url::Url& url)> open;
};

// A rectangle in logical points, measured from the top-left corner of the owner's content area.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// What the host knows of an embed's page that the web view's address may not show yet: the shell learns the
// address of a load late, and a mount must neither load again what is on its way nor miss a page the embed
// moved to by itself.
struct EmbedPage {
  // The URL of the last load the host asked for, until the shell's page-load reports settle it (its end, or
  // a start elsewhere after its own); empty when none is under way.
  std::string pending;
  // The pending load's own start was reported: reports that come before it are of the loads it replaced.
  bool started = false;
  // Sent back or forward since the host last asked for a page: the next mount loads, whatever the address.
  bool left = false;
  bool operator==(const EmbedPage&) const = default;
};

// One embedded web view the page asked for.
struct Embed {
  std::string owner;
  Rect rect;
  bool visible = true;
  EmbedPage page;
};

// A suite window whose first page has not loaded yet: whether the load under way failed, and the work that
// waits for the page.
struct FirstPage {
  bool failed = false;
  std::vector<std::function<void()>> waiting;
};

// The window host's state, registered by start-up: the embeds by window label, the one label counter of
// suite windows and previews, and the suite windows still waiting for their first page.
struct Host {
  std::mutex embeds_mutex;
  std::map<std::string, Embed> embeds;  // guarded by embeds_mutex, never held across a call into the shell
  std::atomic<std::uint64_t> next{0};
  std::mutex pages_mutex;
  std::map<std::string, FirstPage> first_pages;  // guarded by pages_mutex, never held across a call or work
};

// The next free label "prefix-N"; every attempt uses up a number, labels taken by other windows are skipped.
std::string next_label(shell::App& app, std::string_view prefix);
// Unminimises, shows and focuses the window; each step is tried whatever the one before gave.
void raise(shell::Window& window);

// Opens a numbered suite window on `url` through the registered opener; gives the new label.
Result<std::string> open_suite(shell::App& app, const url::Url& url);

}  // namespace corvinex::host

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::host {

// Adds the caller's own settings (title, sizes, embed settings) to a plain window's builder.
using Customize = std::function<void(shell::WindowSettings& settings)>;

// Builds a plain window (no scripts of the program, a plain browser's user agent, hooks that keep it on
// public pages and deny new windows and downloads), gives it the service origin's media permission and
// loads `url`. Gives the window or the shell's error; a window built before a later step failed stays open.
Result<std::shared_ptr<shell::Window>> plain_window(shell::App& app, const nav::Origin& origin,
                                                    const std::string& label, const url::Url& url,
                                                    const Customize& customize);

// A window's content area on screen in logical points: its inner position and size divided by its scale.
struct Content {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
// Where an embed goes: the part of the rectangle inside the content area, and whether it is shown.
struct Placement {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool shown = false;
};

// Embed ids: 1 to 64 ASCII letters, digits, "-" or "_"; else "Invalid embed id".
Result<void> check_embed_id(std::string_view id);
// Each number finite and within 16384 in size, width and height not negative; else "Invalid embed bounds".
Result<void> check_bounds(const Rect& rect);
// The label of the embed `id` of the window `owner`.
std::string embed_label(std::string_view owner, std::string_view id);
Placement placement(const Rect& rect, const Content& content, bool wish);
// A physical coordinate: rounded half away from zero, saturated to 32 bits, 0 for a value that is no number.
std::int32_t physical(double value);

Result<Content> content(shell::Window& window);
// Creates the embed `id` over the owner's content, or reuses it: loads the URL unless a load of it is under
// way or the web view shows exactly that URL.
Result<void> mount(shell::Window& owner, shell::App& app, const nav::Origin& origin, std::string_view id,
                   const url::Url& url, const Rect& rect);
Result<void> place(shell::Window& owner, shell::Window& embed, const Rect& rect, bool visible);
void destroy(shell::App& app, const std::string& label);
void close_embeds(shell::App& app, std::string_view owner_label);
void follow(shell::App& app, std::string_view owner_label);
void forget(shell::App& app, const std::string& label);
// The embed is sent back or forward, away from the page it was last asked to show: the next mount loads
// that page again, whichever URL it has.
void left_asked_page(shell::App& app, const std::string& label);
// The owner of a recorded embed, else the label itself.
std::string owner(shell::App& app, const std::string& label);
// For a close request on a recorded embed: asks its owner to close and answers true.
bool close_requested(shell::App& app, const std::string& label);

// The page commands that open things (desktop_open_window, desktop_open_preview, desktop_open_external) and
// the four embed commands.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::host
