// Whose move of a window's top frame a request shows: the rule behind
// WindowSettings::refuse_foreign_top_moves for a move that nothing else vouches for.
#pragma once

#include <optional>
#include <string_view>

namespace corvinex::shell {

// True when a move of the top frame to `destination`, made while it shows `shown`, counts as the shown page's
// own: its Referer names the shown page's origin, or it carries none (a page may withhold it) and the move
// stays on that origin. A Referer of any other origin, or none on a move to another origin, may come from a
// frame of another origin. An opaque origin (about:blank, data:) is no page's own.
bool started_by_shown_page(std::optional<std::string_view> referer, std::string_view destination,
                           std::string_view shown);

}  // namespace corvinex::shell
