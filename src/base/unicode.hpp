// UTF-8 checking and lenient decoding, and the Unicode character properties (via ICU) that the units which
// cut, clean and compare texts rely on: white space, letters and digits, control and format characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvinex::unicode {

// The replacement character that stands for every invalid or incomplete UTF-8 sequence.
inline constexpr char32_t kReplacement = U'\uFFFD';

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each maximal invalid subpart with one U+FFFD (the usual practice of browsers, so
// a cut-off sequence at the end gives a single U+FFFD).
std::u32string decode(std::string_view bytes);

// The same decoding, encoded back as UTF-8: valid input comes back unchanged.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode(std::u32string_view text);

// `text` without the White_Space characters (Unicode's, not only ASCII) at its start and end. Bytes that are
// not valid UTF-8 count as text, so they end the trimming.
std::string_view trim(std::string_view text);

// Character properties. Each takes a code point and is false for surrogates and values above U+10FFFF.
bool is_white_space(char32_t c);   // the White_Space property (tab, line feed, no-break space, U+2028 ...)
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
bool is_control(char32_t c);       // general category Cc: U+0000..U+001F and U+007F..U+009F
bool is_format(char32_t c);        // general category Cf (soft hyphen, zero-width space, bidi embeddings ...)
bool is_bidi_control(
    char32_t c);  // the Bidi_Control property (U+061C, U+200E/F, U+202A..U+202E, U+2066..U+2069)

// Characters that draw as nothing yet can hide, join or reorder the text around them: the soft hyphen, the
// zero-width characters and joiners, the bidi controls, the word joiner and invisible operators, the byte
// order mark, the tag characters and the hangul fillers.
bool is_invisible(char32_t c);
// Characters a reader cannot tell from empty room: the White_Space ones, the invisible ones, and those that
// draw as blank without being white space (the braille blank U+2800 besides the hangul fillers).
bool is_blank(char32_t c);

// Calls `fn(code_point, bytes)` for each code point of `text`, with the bytes that encode it; a byte that
// does not start valid UTF-8 comes alone, with code point -1.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// The full lower-case mapping of one character, without context, as UTF-8: it can be longer than one
// character (U+0130 gives "i" followed by U+0307) and it does not depend on the user's language.
std::string to_lower(char32_t c);

// The full lower-case form of a whole text (root language rules, so a final capital sigma becomes U+03C2).
// Invalid UTF-8 is first replaced as `lossy` does.
std::string to_lower(std::string_view text);

}  // namespace corvinex::unicode

#include <unicode/utf8.h>

namespace corvinex::unicode {

template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) i = start + 1;
    fn(static_cast<int>(c),
       text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace corvinex::unicode
