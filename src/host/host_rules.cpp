// The suite host's pure rules: caller, permission record, the URLs each window command accepts, titles.
#include <algorithm>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "host/host.hpp"
#include "url/encode.hpp"

namespace corvinex::host {

namespace {

// Decides which callers and addresses the host accepts, and prepares the text it shows. guard()
// ties a command to the address its window is showing, while app_url, web_url and external_url
// each turn caller text into a parsed URL or a fixed refusal. They return the parsed form, so
// later steps use exactly what was checked. Apart from guard(), which asks the window for its
// address, the functions work on their arguments alone and share no changing state.
bool without_credentials(const url::Url& url) { return url.username().empty() && url.password().empty(); }

bool is_loopback_host(const url::Url& url) { return url.host() == "localhost" || url.host() == "127.0.0.1"; }

// A C0 or C1 control character (or DEL).
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The size test must come first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return url::ascii_lower(x) == url::ascii_lower(y); });
}

const Failure kWrongWindow{"Corvinex app window required"};

}  // namespace

// Reads the address afresh for each call, since a window may have navigated since its last
// command. An unreadable or unparsable address is refused. On success the origin is handed back
// for the caller's URL checks.
Result<nav::Origin> guard(shell::Window& window, const nav::Origin& origin) {
  const Result<std::string> shown = window.webview().url();
  if (!shown) return fail("Cannot verify origin");
  const std::optional<url::Url> url = url::Url::parse(shown.value());
  if (!url) return kWrongWindow;
  TRY(authorized(window.label(), *url, origin));
  return origin;
}

std::string capability(const nav::Origin& origin) {
  json::Json record;
  record["identifier"] = "suite-host";
  record["local"] = false;
  record["permissions"] = {"allow-desktop-open-window",    "allow-desktop-open-preview",
                           "allow-desktop-open-external",  "allow-desktop-embed-mount",
                           "allow-desktop-embed-bounds",   "allow-desktop-embed-navigate",
                           "allow-desktop-embed-close",    "allow-desktop-claude-trust",
                           "allow-desktop-claude-trust-allow"};
  record["remote"] = json::Json{{"urls", nav::remote_urls(origin, {"/*"})}};
  // Only the main and suite windows match. Labels starting with "preview-" or "embed-" do not, so
  // pages shown there are not covered by this record.
  record["windows"] = {"main", "suite-*"};
  return json::dump(record);
}

Result<url::Url> app_url(const nav::Origin& origin, std::string_view path) {
  const Failure invalid{"Invalid app path"};
  if (path.empty() || path.size() > kMaxAppPath || path.front() != '/') return invalid;
  // A path such as "//host/x" would resolve to another host instead of a path under the origin.
  if (path.size() > 1 && path.starts_with("//")) return invalid;
  // URL parsing treats a backslash like a slash in web addresses, so "/\host" could otherwise act
  // as "//host".
  if (path.find('\\') != std::string_view::npos) return invalid;
  // Decoded first because C1 controls take two bytes in UTF-8 and would not be recognised byte by
  // byte.
  const std::u32string chars = unicode::decode(path);
  if (std::any_of(chars.begin(), chars.end(), is_control)) return invalid;
  const std::optional<url::Url> url = url::Url::parse(path, &origin);
  // The earlier tests look at raw text; this one judges the address that parsing actually
  // produced.
  if (!url || !nav::is_app_url(origin, *url) || !without_credentials(*url)) return invalid;
  return *url;
}

bool is_dev(const nav::Origin& origin) { return origin.scheme() == "http" && is_loopback_host(origin); }

Result<url::Url> web_url(const nav::Origin& origin, std::string_view text) {
  const Failure refused{"Only public https pages can open here"};
  if (text.size() > kMaxUrlText) return refused;
  const std::optional<url::Url> url = url::Url::parse(text);
  if (!url || !without_credentials(*url)) return refused;
  const bool dev_loopback = is_loopback_host(*url) && is_dev(origin);
  if (url->scheme() == "https" && (nav::is_public_host(*url) || dev_loopback)) return *url;
  if (url->scheme() == "http" && dev_loopback) return *url;
  return refused;
}

// Removes attach and attachment fields from a mail link and leaves the other fields in order, byte
// for byte. "subject=a&attach=b&body=c" becomes "subject=a&body=c", and a query of "attach=b"
// alone disappears entirely.
url::Url without_mail_attachments(url::Url url) {
  if (url.scheme() != "mailto" || !url.query()) return url;
  const std::string query = *url.query();
  std::string kept;
  bool any_kept = false;
  bool dropped = false;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair = std::string_view(query).substr(start, end - start);
    // The name is decoded before comparing, so "%61ttach" is recognised as "attach" too.
    const std::string name = url::percent_decode(pair.substr(0, pair.find('=')));
    if (ascii_iequals(name, "attach") || ascii_iequals(name, "attachment")) {
      dropped = true;
    } else {
      // Tests the flag and not whether the text is empty, because an empty first pair was also
      // kept and still needs its separator.
      if (any_kept) kept.push_back('&');
      kept.append(pair);
      any_kept = true;
    }
    start = end + 1;
  }
  if (!dropped) return url;
  url.set_query(any_kept ? std::optional<std::string_view>(kept) : std::nullopt);
  return url;
}

Result<url::Url> external_url(std::string_view text) {
  const Failure refused{"Only web and mail links can open outside the app"};
  if (text.size() > kMaxUrlText) return refused;
  const std::optional<url::Url> url = url::Url::parse(text);
  if (!url) return refused;
  if (url->scheme() == "mailto") return without_mail_attachments(*url);
  // Web links must name a host and carry no user name or password.
  if ((url->scheme() == "http" || url->scheme() == "https") && !url->host().empty() && without_credentials(*url)) {
    return *url;
  }
  return refused;
}

std::string clean_title(const std::optional<std::string>& title, const url::Url& url) {
  std::u32string chars = unicode::decode(title.value_or(""));
  std::erase_if(chars, is_control);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && unicode::is_white_space(chars[begin])) ++begin;
  while (end > begin && unicode::is_white_space(chars[end - 1])) --end;
  // The limit counts code points, so a cut never splits a UTF-8 sequence. A title of only spaces
  // or controls gives an empty cut and falls through to the host name.
  std::u32string cut = chars.substr(begin, std::min(end - begin, kMaxPreviewTitle));
  if (!cut.empty()) return unicode::encode(cut);
  const std::string host = url.host();
  return host.empty() ? std::string("Preview") : host;
}

}  // namespace corvinex::host
