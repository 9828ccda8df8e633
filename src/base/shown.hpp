// Text that someone else wrote (an agent's command, a session's name) as a person is to read it before
// answering for it: nothing in it takes room unseen, and all of it is in view, or what is left out is said
// with its count. The approval dialogs and the chat cards show actions through this one rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvinex::shown {

// A run of one character longer than this is written once with its count.
inline constexpr std::size_t kFew = 8;
// A run of blank characters that still takes more room than this is written as one marker.
inline constexpr std::size_t kWideRun = 8 * kFew;

// `text` with the characters a reader cannot see written so that they can be seen, at most `most` characters
// long give or take the marker of what is left out:
// - control characters and those that draw as nothing or as blank (unicode::is_blank), plain spaces apart,
//   are written as escapes: "\n", "\r", "\t", else "\u{2800}";
// - a run of more than kFew of one such character, plain spaces included, is written once with its count:
//   "\u{2800}×3000", "\u{20}×3000";
// - a run of such characters that still takes more than kWideRun characters is written as one marker with
//   its length and the first characters it holds: "[3000 blank or invisible characters: \u{20} \t]";
// - a text still longer than `most` shows its start and its end, about `most` characters together, with the
//   count of the text's characters left out between them: "…[19600 characters not shown]…".
// So a text cannot start a line of its own, turn around, or push a part of it out of view unannounced. Bytes
// that are not UTF-8 are kept as they are, one character each.
std::string whole(std::string_view text, std::size_t most = std::string::npos);

}  // namespace corvinex::shown
