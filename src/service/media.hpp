// The camera and microphone rule: each window's web view grants user media to pages of the service origin
// without asking and refuses it to everything else. This is the origin the rule compares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace corvinex::media
