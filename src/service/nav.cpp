// The service origin and URL rules.
#include "service/nav.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"

namespace corvinex::nav {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool public_ipv4(std::uint32_t address) {
  const unsigned a = address >> 24;
  const unsigned b = (address >> 16) & 0xFF;
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a >= 224 && a <= 239) return false;
  return address != 0xFFFFFFFFu;
}

bool public_ipv6(const std::array<std::uint16_t, 8>& address) {
  const bool first_five_zero =
      std::all_of(address.begin(), address.begin() + 5, [](auto p) { return p == 0; });
  if (first_five_zero && address[5] == 0xFFFF) {
    return public_ipv4((std::uint32_t{address[6]} << 16) | address[7]);  // IPv4-mapped
  }
  if (first_five_zero && address[5] == 0 && address[6] == 0 && address[7] <= 1) return false;  // :: and ::1
  if ((address[0] & 0xFE00) == 0xFC00) return false;                                           // unique local
  if ((address[0] & 0xFFC0) == 0xFE80) return false;                                           // link local
  if ((address[0] & 0xFF00) == 0xFF00) return false;                                           // multicast
  return true;
}

// A decimal 0..255 with an optional leading "+", digits only.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping here keeps value at 2559 or less, so a long run of digits cannot overflow; "256"
    // goes 2, 25, 256 and is refused.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

Origin builtin_origin() {
  return *url::Url::parse("https://" + std::string(kServiceHost) + "/");
}

Origin origin_from(std::optional<std::string_view> value) {
  if (!value) return builtin_origin();
  const auto parsed = url::Url::parse(*value);
  if (!parsed) return builtin_origin();
  const std::string host = parsed->host();
  const bool accepted = parsed->scheme() == "https" ||
                        (parsed->scheme() == "http" && (host == "localhost" || host == "127.0.0.1"));
  if (!accepted) return builtin_origin();
  // Folds two further hosts of the service onto the built-in origin, for which app_origins gives
  // its longer list. A URL with a port of its own is not folded.
  if (parsed->scheme() == "https" && !parsed->port() && (host == kAppHost || host == kLegacyHost)) {
    return builtin_origin();
  }
  // Keeps scheme, host and port but drops path, query and fragment, which app_origins relies on
  // when it compares whole hrefs.
  auto root = url::Url::parse("/", &*parsed);
  return root ? *root : builtin_origin();
}

std::vector<std::string> app_origins(const Origin& origin) {
  std::vector<std::string> origins{origin.origin().ascii_serialization()};
  if (origin.href() == builtin_origin().href()) {
    origins.push_back("https://" + std::string(kWwwHost));
    origins.push_back("https://" + std::string(kAppHost));
  }
  return origins;
}

bool is_app_url(const Origin& origin, const url::Url& url) {
  const url::Origin web_origin = url.origin();
  if (web_origin.is_opaque()) return false;
  const auto origins = app_origins(origin);
  // Whole strings are compared, so scheme and port must match too, and a host that merely begins
  // with an app host fails.
  return std::find(origins.begin(), origins.end(), web_origin.ascii_serialization()) != origins.end();
}

std::vector<std::string> remote_urls(const Origin& origin, const std::vector<std::string>& patterns) {
  std::vector<std::string> urls;
  for (const auto& app_origin : app_origins(origin)) {
    for (const auto& pattern : patterns) urls.push_back(app_origin + pattern);
  }
  return urls;
}

bool public_download_ip(const url::Host& address) {
  switch (address.kind) {
    case url::Host::Kind::Ipv4:
      return public_ipv4(address.ipv4);
    case url::Host::Kind::Ipv6:
      return public_ipv6(address.ipv6);
    default:
      return false;
  }
}

bool public_download_ip(std::string_view address) {
  // A colon marks IPv6, which a URL host writes in brackets. Other text may also parse as a name,
  // so the kind is checked below.
  if (address.find(':') != std::string_view::npos) {
    const auto host = url::parse_host("[" + std::string(address) + "]", false);
    return host && public_download_ip(*host);
  }
  const auto host = url::parse_host(address, false);
  return host && host->kind == url::Host::Kind::Ipv4 && public_ipv4(host->ipv4);
}

bool is_public_host(const url::Url& url) {
  const auto& host = url.host_info();
  if (!host) return false;
  if (host->kind == url::Host::Kind::Ipv4 || host->kind == url::Host::Kind::Ipv6) {
    return public_download_ip(*host);
  }
  // Trailing dots go first, or "printer.local." would not match the suffixes below. A name without
  // an inner dot, such as "localhost", is refused.
  std::string_view name = host->text;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.find('.') == std::string_view::npos) return false;
  return !ends_with(name, ".localhost") && !ends_with(name, ".local") && !ends_with(name, ".internal");
}

std::optional<TitlebarColor> titlebar_color(const url::Url& url) {
  if (url.scheme() != "pintel-chrome" || url.host() != "bg" || !url.query()) return std::nullopt;
  const std::string_view query = *url.query();
  std::array<std::uint8_t, 3> channels{};
  std::size_t start = 0;
  // For "12,34,56" start is 0, 3 and 6. With two pieces no comma is found at i = 1, and with four
  // pieces one is found at i = 2; both give nothing.
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::size_t comma = query.find(',', start);
    const bool last = i + 1 == channels.size();
    // Exactly three pieces: the last one runs to the end, the others stop at a comma.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    const auto value = parse_u8(query.substr(start, last ? std::string_view::npos : comma - start));
    if (!value) return std::nullopt;
    channels[i] = *value;
    start = comma + 1;
  }
  return TitlebarColor{channels[0], channels[1], channels[2]};
}

std::optional<Gesture> window_gesture(const url::Url& url, std::string_view key) {
  // An empty key is refused before the comparison, since a pair with an empty "k" would otherwise
  // match it.
  if (url.scheme() != "pintel-chrome" || key.empty()) return std::nullopt;
  const auto pairs = url::form_parse(url.query().value_or(""));
  const bool authenticated = std::any_of(pairs.begin(), pairs.end(), [key](const auto& pair) {
    return pair.first == "k" && crypto::equal(pair.second, key);
  });
  if (!authenticated) return std::nullopt;
  const std::string host = url.host();
  if (host == "drag") return Gesture::Drag;
  if (host == "zoom") return Gesture::Zoom;
  return std::nullopt;
}

std::optional<url::Url> deep_link_target(const Origin& origin, const url::Url& link) {
  if (link.scheme() != "pintel") return std::nullopt;
  const std::string host = link.host();
  url::Url target = origin;
  target.set_pathname(host.empty() ? link.pathname() : "/" + host + link.pathname());
  target.set_query(link.query());
  target.set_fragment(link.fragment());
  return target;
}

bool opens_own_window(const Origin& origin, const url::Url& url) {
  // A blob: URL can share the app's origin yet has no path segments, hence the second test before
  // they are read.
  if (!is_app_url(origin, url) || url.has_opaque_path()) return false;
  const auto& segments = url.path_segments();
  if (segments.empty() || segments.back() != "present") return false;
  const auto pairs = url::form_parse(url.query().value_or(""));
  return std::any_of(pairs.begin(), pairs.end(),
                     [](const auto& pair) { return pair.first == "view" && pair.second == "audience"; });
}

url::Url notification_target(const Origin& origin, std::optional<std::string_view> target) {
  url::Url result = origin;
  if (target) {
    if (auto resolved = url::Url::parse(*target, &origin); resolved && is_app_url(origin, *resolved)) {
      result = std::move(*resolved);
    }
  }
  // Done last so that it covers both the resolved target and the origin used as fallback.
  result.set_username("");
  result.set_password("");
  return result;
}

url::Url landing(const Origin& origin, std::string_view target) {
  // The target must be a path: "//host" names a host, and URL parsing reads a backslash as a slash
  // for http and https. Parsing also drops tabs, so a tab between two slashes still yields
  // "//host"; is_app_url below judges the resolved URL for that reason.
  const bool usable = !target.empty() && target.front() == '/' && target.substr(0, 2) != "//" &&
                      target.find('\\') == std::string_view::npos;
  if (usable) {
    if (auto resolved = url::Url::parse(target, &origin); resolved && is_app_url(origin, *resolved)) {
      return *resolved;
    }
  }
  return *url::Url::parse("/home", &origin);
}

std::optional<std::string> double_click_setting(const DoubleClickProvider& provider) {
  // Calling an empty std::function would throw.
  if (!provider) return std::nullopt;
  auto value = provider();
  // The preference is read into a 64-byte buffer with its terminator, as the platform call does.
  if (!value || value->size() > 63 || !unicode::valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> in_page_target(const url::Url& url) {
  std::string target = url.pathname();
  if (url.query()) target += "?" + *url.query();
  if (url.fragment()) target += "#" + *url.fragment();
  // Reads the text back as the page would: the path "//host/a" resolves to another host, so
  // nothing is returned and client_navigate loads the whole URL instead.
  const std::optional<url::Url> read = url::Url::parse(target, &url);
  if (!read || !(read->origin() == url.origin())) return std::nullopt;
  return target;
}

std::optional<std::string> navigate_script(const url::Url& url) {
  const std::optional<std::string> target = in_page_target(url);
  if (!target) return std::nullopt;
  // JSON quoting makes the target a script string literal, so a quote or backslash in it does not
  // end the string early.
  std::string quoted = json::dump(json::Json(*target));
  if (quoted.empty()) quoted = "\"/\"";
  // The page's own router is tried first; a missing router, a false result or an exception leads
  // to location.assign.
  return "(function(p){try{if(window.__corvinexNavigate&&window.__corvinexNavigate(p))return}catch(e){}"
         "location.assign(p)})(" +
         quoted + ")";
}

}  // namespace corvinex::nav
