// Whose move of a window's top frame a request shows.
#include "shell/top_moves.hpp"

#include "url/url.hpp"

namespace corvinex::shell {

namespace {

bool same_origin(std::string_view a, const std::optional<url::Url>& b) {
  const std::optional<url::Url> first = url::Url::parse(a);
  return first && b && first->origin() == b->origin();
}

}  // namespace

bool started_by_shown_page(std::optional<std::string_view> referer, std::string_view destination,
                           std::string_view shown) {
  const std::optional<url::Url> page = url::Url::parse(shown);
  if (referer) return same_origin(*referer, page);
  return same_origin(destination, page);
}

}  // namespace corvinex::shell
