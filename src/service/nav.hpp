// The service origin and the URL rules every other unit applies: app URLs, permission URL patterns, public
// hosts, the relay loads of the injected scripts, deep links, notification and sign-in targets, in-page
// moves.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::nav {

// The hosts of the service domain, fixed when the program is built.
inline constexpr std::string_view kServiceHost = "corvinex.io";
inline constexpr std::string_view kWwwHost = "www.corvinex.io";
inline constexpr std::string_view kAppHost = "app.corvinex.io";
inline constexpr std::string_view kLegacyHost = "classic.app.corvinex.io";

// The service origin: an absolute URL with the path "/" and neither query nor fragment, fixed at start-up.
using Origin = url::Url;

enum class Gesture { Drag, Zoom };

struct TitlebarColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const TitlebarColor&) const = default;
};

// "https://" on the service host, path "/".
Origin builtin_origin();

// The service origin from the value of PINTEL_URL (nothing when unset or not valid Unicode). Never fails:
// an unusable value gives the built-in origin.
Origin origin_from(std::optional<std::string_view> value);

// The ASCII serialisations of the origins that count as the application's own, in their fixed order.
std::vector<std::string> app_origins(const Origin& origin);
bool is_app_url(const Origin& origin, const url::Url& url);
// Every app origin followed directly by every pattern ("/*"), origins first in order, then patterns.
std::vector<std::string> remote_urls(const Origin& origin, const std::vector<std::string>& patterns);

// True when the URL's host is a public name or a public IP address.
bool is_public_host(const url::Url& url);
// True for a public IPv4 or IPv6 address; false for names and for text that is no address.
bool public_download_ip(const url::Host& address);
bool public_download_ip(std::string_view address);

// The colour of a background relay load ("pintel-chrome://bg?R,G,B"), or nothing.
std::optional<TitlebarColor> titlebar_color(const url::Url& url);
// The gesture of a drag or zoom relay load that carries the per-launch relay key, or nothing.
std::optional<Gesture> window_gesture(const url::Url& url, std::string_view key);

// The app URL that a "pintel:" deep link opens, or nothing.
std::optional<url::Url> deep_link_target(const Origin& origin, const url::Url& link);
// True for a presenter page that opens in a suite window of its own.
bool opens_own_window(const Origin& origin, const url::Url& url);
// Where a click on a notification leads: the target (a URL or a path) when it is an app URL, else the
// service origin; never with credentials.
url::Url notification_target(const Origin& origin, std::optional<std::string_view> target);
// Where a window goes after browser sign-in: the target path on the service origin, else "/home".
url::Url landing(const Origin& origin, std::string_view target);

// Reads the desktop's title-bar double-click action as text, or nothing. On Linux it is backed by the
// GSettings key org.gnome.desktop.wm.preferences action-double-click-titlebar (given by the GTK shell).
using DoubleClickProvider = std::function<std::optional<std::string>()>;
// The user's title-bar double-click action: the provider's text when it is valid UTF-8 of at most 63 bytes.
std::optional<std::string> double_click_setting(const DoubleClickProvider& provider);

// What the page is handed to route to `url` in place: its path, then "?" and the query, then "#" and the
// fragment. Nothing when that text, read against the URL, names another origin: a path that begins with "//"
// (however the link spelled it) is a host to the page's router and to location.assign.
std::optional<std::string> in_page_target(const url::Url& url);
// The script that routes the suite page to `url` in place, falling back to an ordinary load of the in-page
// target; nothing when the URL has no in-page target.
std::optional<std::string> navigate_script(const url::Url& url);

// Moves a window's web view to `url`: in place through the page's own router when the view already shows
// the same app origin and the URL's in-page target stays on it, else by an ordinary load of the whole URL
// (which no path can take to another host). `WebView` offers url() -> Result<std::string>,
// load(const std::string&) -> Result<void> and evaluate_script(const std::string&) -> Result<void>.
template <typename WebView>
Result<void> client_navigate(WebView& webview, const Origin& origin, const url::Url& url) {
  if (!is_app_url(origin, url)) return webview.load(url.href());
  const Result<std::string> shown = webview.url();
  const std::optional<url::Url> current = shown.ok() ? url::Url::parse(shown.value()) : std::nullopt;
  if (!current || !is_app_url(origin, *current) || !(current->origin() == url.origin())) {
    return webview.load(url.href());
  }
  if (auto script = navigate_script(url)) return webview.evaluate_script(*script);
  return webview.load(url.href());
}


// ---- Chat attachment downloads ----

// True for the chat attachment endpoint on an app origin:
// /api/suite/chat/messages/{message}/files/{file}/download, without credentials.
bool is_chat_download(const Origin& origin, const url::Url& url);
// True for a redirect target a download may follow: an app URL, or "https" on a public host; never one
// carrying credentials.
bool is_download_redirect(const Origin& origin, const url::Url& url);
// The file name for an answer: the disposition's "filename*" (UTF-8), else its "filename", else the URL's
// last path segment, made safe by download_name.
std::string attachment_name(std::optional<std::string_view> disposition, const url::Url& url);
// Strict percent-decoding: every "%" is followed by two hex digits and the result is valid UTF-8.
std::optional<std::string> decode_filename(std::string_view bytes);
// A safe file name of 1 to 200 bytes: no "/", no control or format character (so no bidirectional control),
// no leading "." or white space, the extension kept.
std::string download_name(std::optional<std::string_view> name, const url::Url& url);
// The n-th numbered variant of a path ("report (1).pdf"); n = 0 is the path itself.
std::filesystem::path download_path(const std::filesystem::path& path, std::uint64_t n);

// ---- Browser sign-in and integration connect ----

// A PKCE pair (S256): both 43 characters of unpadded base64url.
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce pkce(std::span<const std::uint8_t, 32> bytes);
// The URL with the pair "desktop"=challenge appended after its existing query pairs.
url::Url with_challenge(const url::Url& url, std::string_view challenge);
// A page's navigation to the service's sign-in start that has no "desktop" pair yet.
bool is_sign_in_start(const Origin& origin, const url::Url& url);
// The code of a "pintel://auth" link: the first "code" pair's value when it is 1 to 2000 bytes.
std::optional<std::string> auth_code(const url::Url& url);
// A page's navigation to the service's desktop connect start with a ticket and no "desktop" pair yet.
bool is_connect_start(const Origin& origin, const url::Url& url);

struct ConnectReturn {
  std::optional<std::string> code;     // 1 to 8000 bytes
  std::optional<std::string> attempt;  // 43 characters of the base64url alphabet
  bool operator==(const ConnectReturn&) const = default;
};
// What a "pintel://connect" link carries; nothing for any other link.
std::optional<ConnectReturn> connect_return(const url::Url& url);

// The service's answer to a connect finish.
struct Redirect {
  std::string redirect_to;
  bool operator==(const Redirect&) const = default;
};
struct Confirm {
  std::string pending;
  std::string provider;
  std::string account;
  bool operator==(const Confirm&) const = default;
};
using Finished = std::variant<Redirect, Confirm>;
std::optional<Finished> finished(const json::Json& value);

// The question shown before an account at another provider is connected, with both texts cleaned and cut.
std::string connect_confirm_text(std::string_view provider, std::string_view account);
// A Cookie header value: "name=value" pairs in the order given, joined with "; ".
std::string cookie_header(const std::vector<shell::Cookie>& cookies);

}  // namespace corvinex::nav
