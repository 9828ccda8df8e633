// The suite host: the caller rule of the suite pages' window commands, the URL rules of what those commands
// accept, window labels, numbered suite windows, and the plain windows that show public pages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/nav.hpp"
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

// "main", or "suite-" followed by one or more ASCII digits.
bool is_suite_label(std::string_view label);

// The caller rule of the suite host's commands: a suite window showing an app URL without credentials.
Result<void> authorized(std::string_view label, const url::Url& url, const nav::Origin& origin);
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

// The window host's state, registered by start-up: the one label counter of suite windows and previews.
struct Host {
  std::atomic<std::uint64_t> next{0};
};

// The next free label "prefix-N"; every attempt uses up a number, labels taken by other windows are skipped.
std::string next_label(shell::App& app, std::string_view prefix);
// Opens a numbered suite window on `url` through the registered opener; gives the new label.
Result<std::string> open_suite(shell::App& app, const url::Url& url);

}  // namespace corvinex::host
