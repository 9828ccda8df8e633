// The parts of a serialised hierarchical URL that the shell itself looks at (permission patterns, the
// headless cookie jar); page URLs reach the shell already serialised by the web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvinex::shell {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user info
  std::string port;    // "" when none
  std::string path;    // "/" when none
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
};

std::string ascii_lower(std::string_view text);

// Nothing when the text has no "scheme://" authority form.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace corvinex::shell
