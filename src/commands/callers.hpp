// The caller rules of the suite windows' and the timer window's page commands: which window label, showing
// which URL of the service origin, may call them. The dispatcher applies them before a handler runs, and the
// windows' own guards apply them again to the URL the window shows.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "service/nav.hpp"
#include "url/url.hpp"

namespace corvinex::host {

// "main", or "suite-" followed by one or more ASCII digits.
bool is_suite_label(std::string_view label);

// The caller rule of the suite host's commands: a suite window showing an app URL without credentials.
Result<void> authorized(std::string_view label, const url::Url& url, const nav::Origin& origin);

}  // namespace corvinex::host

namespace corvinex::timer {

inline constexpr std::string_view kLabel = "timer";
inline constexpr std::string_view kPagePath = "/task/timer-popout";

// The timer commands' caller rule: the window `wanted` on an app URL and, with `timer_page`, exactly on the
// timer page without credentials. Fails with "Not allowed from this window".
Result<void> authorized(std::string_view label, std::string_view wanted, const url::Url& url,
                        const nav::Origin& origin, bool timer_page);

}  // namespace corvinex::timer
