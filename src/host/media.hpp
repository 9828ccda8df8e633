// Camera and microphone permission for the service origin: each window's web view grants user media to pages
// of the service origin without asking and refuses it to everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::media {

// What a media decision compares: scheme, host and port (the explicit one, else 443 for "https", 80
// otherwise).
struct MediaOrigin {
  std::string scheme;
  std::string host;
  std::int32_t port = 0;
  bool operator==(const MediaOrigin&) const = default;

  // From a URL text: only "http" and "https" URLs with a host give one.
  static std::optional<MediaOrigin> from_url(std::optional<std::string_view> url);
};

// Hands the window's web view to the native layer together with the ASCII serialisation of the service
// origin. Runs on the main thread before anything the caller asks of the web view afterwards, so the
// permission is in place before the first page loads. Fails with the shell's error.
Result<void> install(shell::Window& window, const url::Url& origin);

}  // namespace corvinex::media
