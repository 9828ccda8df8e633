#include "commands/callers.hpp"

#include <algorithm>

namespace corvinex::host {

namespace {

bool without_credentials(const url::Url& url) {
  return url.username().empty() && url.password().empty();
}

}  // namespace

bool is_suite_label(std::string_view label) {
  if (label == "main") return true;
  constexpr std::string_view prefix = "suite-";
  if (!label.starts_with(prefix) || label.size() == prefix.size()) return false;
  return std::all_of(label.begin() + prefix.size(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> authorized(std::string_view label, const url::Url& url, const nav::Origin& origin) {
  if (is_suite_label(label) && nav::is_app_url(origin, url) && without_credentials(url)) return ok();
  return fail("Corvinex app window required");
}

}  // namespace corvinex::host

namespace corvinex::timer {

Result<void> authorized(std::string_view label, std::string_view wanted, const url::Url& url,
                        const nav::Origin& origin, bool timer_page) {
  const Failure refused{"Not allowed from this window"};
  if (label != wanted || !nav::is_app_url(origin, url)) return refused;
  if (timer_page && (url.pathname() != kPagePath || !url.username().empty() || !url.password().empty())) {
    return refused;
  }
  return ok();
}

}  // namespace corvinex::timer
