/*
 * Reduces a URL text to the scheme, host and port that a media decision compares, filling in the
 * default port so that leaving it out makes no difference.
 */
#include "service/media.hpp"

#include "url/url.hpp"

namespace corvinex::media {

std::optional<MediaOrigin> MediaOrigin::from_url(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto parsed = url::Url::parse(*text);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || parsed->host().empty())
    return std::nullopt;
  std::int32_t port = parsed->port() ? *parsed->port() : (parsed->scheme() == "https" ? 443 : 80);
  return MediaOrigin{parsed->scheme(), parsed->host(), port};
}

}  // namespace corvinex::media
