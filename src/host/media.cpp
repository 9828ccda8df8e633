/*
 * Reduces a URL to the scheme, host and port that a media decision compares, and passes the
 * service origin's serialised text to the platform web view.
 */
#include "host/media.hpp"

#include "corvinex.h"

namespace corvinex::media {

std::optional<MediaOrigin> MediaOrigin::from_url(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto parsed = url::Url::parse(*text);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") || parsed->host().empty())
    return std::nullopt;
  std::int32_t port = parsed->port() ? *parsed->port() : (parsed->scheme() == "https" ? 443 : 80);
  return MediaOrigin{parsed->scheme(), parsed->host(), port};
}

Result<void> install(shell::Window& window, const url::Url& origin) {
  std::string text = origin.origin().ascii_serialization();
  return window.webview().with_platform_webview(
      [text = std::move(text)](void* webview) { corvinex_media_install(webview, text.c_str()); });
}

}  // namespace corvinex::media
