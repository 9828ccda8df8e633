/*
 * Moves text between UTF-8, UTF-32 and UTF-16 and sorts code points by their Unicode properties.
 * Bytes enter through a strict range check or through a decoder that puts U+FFFD in place of
 * broken sequences, and code points leave again through append_utf8. ICU's case mapping works on
 * UTF-16, so lower-casing anything beyond a single ASCII character goes from code points to
 * UTF-16, through ICU and back to UTF-8. The functions share no state and need no order of calls.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

namespace corvinex::unicode {
namespace {

// The property functions ask this before calling ICU, so a huge char32_t never turns into a
// negative UChar32 in the cast.
bool is_scalar(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Calls `emit` with every code point of `bytes`; invalid input yields U+FFFD per maximal subpart.
template <typename Emit>
void decode_each(std::string_view bytes, Emit&& emit) {
  // `needed` counts the continuation bytes the current lead byte calls for, `seen` those already
  // taken; `needed == 0` means the decoder stands between two sequences.
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  // Bounds for the next continuation byte. Only the first one after a lead can have a narrower
  // range, so they go back to 80..BF after each byte taken.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        emit(char32_t{b});
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // E0 followed by less than A0 would be an overlong form of a value below U+0800, and ED
        // followed by more than 9F would be a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // F0 followed by less than 90 would be an overlong form of a value below U+10000, and F4
        // followed by more than 8F would pass U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        // Stray continuation bytes, C0, C1 and F5..FF cannot start a sequence, so each gives a
        // replacement of its own.
        emit(kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The sequence so far is one invalid subpart; this byte starts afresh.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      emit(kReplacement);
      // Cancels the loop's `++i`, so this byte is read again as a possible lead: E2 82 41 gives
      // U+FFFD, then "A". `i` is at least 1 here, because a lead byte came before.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    // Each byte adds six bits: for E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      emit(code_point);
      needed = seen = 0;
    }
  }
  if (needed != 0) emit(kReplacement);
}

std::u16string to_utf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (!is_scalar(c)) c = kReplacement;
    // Values above the 16-bit range take two units: U+1F600 becomes D83D DE00.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(const char16_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length;) {
    UChar32 c;
    // Steps over one unit or a surrogate pair. An unpaired surrogate comes out as itself, and
    // append_utf8 then writes it as U+FFFD.
    U16_NEXT(text, i, length, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// Root-language full lower-casing of UTF-16 text (context-sensitive rules such as the final sigma apply).
std::string lower_utf16(const std::u16string& source) {
  // A first guess at the size, since lower-casing can lengthen a text; the loop below corrects it
  // if it is too small.
  std::vector<UChar> buffer(source.size() * 3 + 4);
  for (;;) {
    // Must be reset on each round: ICU functions return at once when the status they are given
    // already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToLower(buffer.data(), static_cast<int32_t>(buffer.size()),
                                  reinterpret_cast<const UChar*>(source.data()),
                                  static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still returns the full length it needs, so the second round has enough
      // room.
      buffer.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    // ICU fails here only on memory exhaustion; the unchanged text is the least surprising answer.
    if (U_FAILURE(status)) return from_utf16(source.data(), source.size());
    return from_utf16(reinterpret_cast<const char16_t*>(buffer.data()), static_cast<std::size_t>(length));
  }
}

}  // namespace

// Accepts the same byte ranges as decode_each. The two must stay in step, because lossy returns
// its input untouched on the strength of this check alone.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    int length = b <= 0x7F                  ? 1
                 : (b >= 0xC2 && b <= 0xDF) ? 2
                 : (b >= 0xE0 && b <= 0xEF) ? 3
                 : (b >= 0xF0 && b <= 0xF4) ? 4
                                            : 0;
    // Also keeps the loop below from reading past the end when the last sequence is cut off.
    if (length == 0 || i + static_cast<std::size_t>(length) > bytes.size()) return false;
    unsigned char lower = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned char upper = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      if (next < lower || next > upper) return false;
      lower = 0x80;
      upper = 0xBF;
    }
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::u32string decode(std::string_view bytes) {
  std::u32string out;
  // Every code point emitted uses up at least one byte, so this capacity is enough for any input.
  out.reserve(bytes.size());
  decode_each(bytes, [&](char32_t c) { out.push_back(c); });
  return out;
}

std::string lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte becomes the three bytes of U+FFFD, so the result can outgrow the input; the
  // extra 8 bytes cover four such cases before the string has to grow.
  out.reserve(bytes.size() + 8);
  decode_each(bytes, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

// The branches follow the bits that fit: 7 in one byte, 11 in two, 16 in three, the rest in four.
// U+20AC takes the third and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (!is_scalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string_view trim(std::string_view text) {
  auto length_at = [&](std::size_t i) -> std::size_t {
    auto b = static_cast<unsigned char>(text[i]);
    // Only a guess from the lead byte, cut to what is left of the text; `white` checks whether
    // those bytes really form a character.
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, text.size() - i);
  };
  auto white = [&](std::size_t i, std::size_t n) {
    auto piece = text.substr(i, n);
    if (!valid_utf8(piece)) return false;
    auto c = decode(piece);
    return c.size() == 1 && is_white_space(c[0]);
  };
  while (!text.empty()) {
    std::size_t n = length_at(0);
    if (!white(0, n)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Walks back over at most three continuation bytes to the lead of the last character. For 61
    // C2 A0 it stops at C2, removes the no-break space C2 A0, and the next round stops at "a".
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    if (!white(start, text.size() - start)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool is_white_space(char32_t c) {
  return is_scalar(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  return is_scalar(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (!is_scalar(c)) return false;
  // Goes by category, so ½ and Ⅳ count, while an ideograph such as 一, whose category is a letter,
  // does not.
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

bool is_control(char32_t c) {
  return is_scalar(c) && u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR;
}

bool is_format(char32_t c) {
  return is_scalar(c) && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

bool is_bidi_control(char32_t c) {
  return is_scalar(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL);
}

bool is_invisible(char32_t c) {
  // Listed by hand because no single category covers the set: the hangul fillers, for example, are
  // letters to Unicode. No range reaches the surrogates or passes U+10FFFF, so is_scalar is not
  // needed.
  return c == 0xAD || c == 0x61C || c == 0x115F || c == 0x1160 || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0x3164 || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE007F);
}

bool is_blank(char32_t c) {
  return c == 0x2800 || is_invisible(c) || is_white_space(c);
}

std::string to_lower(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  // A lone character has no context, so the final-sigma rule never applies and Σ gives σ.
  return lower_utf16(to_utf16(std::u32string_view(&c, 1)));
}

std::string to_lower(std::string_view text) {
  // The whole text goes to ICU in one piece, since the final-sigma rule depends on the
  // neighbouring letters.
  return lower_utf16(to_utf16(decode(text)));
}

}  // namespace corvinex::unicode
