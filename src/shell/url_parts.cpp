/*
 * Cuts a URL into parts by looking for delimiters, without decoding or validating them. split_url
 * takes off the scheme, then the fragment, the query and the path, each cut shortening the text
 * the next one searches, and splits what is left into user info, host and port. Scheme and host
 * pass through ascii_lower, which changes A to Z only.
 */
#include "shell/url_parts.hpp"

namespace corvinex::shell {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  parts.scheme = ascii_lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A port follows the last ":" outside IPv6 brackets.
  auto colon = authority.rfind(':');
  auto bracket = authority.rfind(']');
  // "[::1]:80" gives the port "80", while in "[::1]" the last ":" lies before the bracket and
  // there is none.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    parts.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  parts.host = ascii_lower(authority);
  return parts;
}

}  // namespace corvinex::shell
