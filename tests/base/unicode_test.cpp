#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvinex::unicode {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", true, "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {"a\x80z", false, "a" + kFffd + "z"},
      {"\xC0\xAF", false, kFffd + kFffd},                          // overlong '/': two invalid bytes
      {"\xE0\x80\xAF", false, kFffd + kFffd + kFffd},              // overlong three-byte form
      {"\xED\xA0\x80", false, kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", false, kFffd},                              // cut off at the end: one replacement
      {"\xF0\x9F\x98x", false, kFffd + "x"},                       // cut off before ASCII: the ASCII survives
      {"\xE2\x82\xE2\x82\xAC", false, kFffd + "\xE2\x82\xAC"},
      {"\xFF\xFE", false, kFffd + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(valid_utf8(c.input), c.valid);
    EXPECT_EQ(lossy(c.input), c.lossy);
    EXPECT_EQ(encode(decode(c.input)), c.lossy);
  }
  EXPECT_EQ(decode("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
  std::string out;
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, kFffd + kFffd);
}

TEST(UnicodeProperties, Classes) {
  // White space: tab, NEL, no-break space, line separator; not zero-width space, not a letter.
  for (char32_t c : {U'\t', U'\n', U' ', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\u200B', U'a', U'\uFEFF'}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);

  for (char32_t c : {U'a', U'Z', U'\u00E9', U'\u4E2D', U'\u0345', U'\u2160'})
    EXPECT_TRUE(is_alphabetic(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'1', U'_', U'.', U'\u0660'}) EXPECT_FALSE(is_alphabetic(c)) << static_cast<unsigned>(c);

  // Decimal digits, letter numbers (Roman numeral), other numbers (superscript two, vulgar half).
  for (char32_t c : {U'7', U'\u0660', U'\u2160', U'\u00B2', U'\u00BD'})
    EXPECT_TRUE(is_numeric(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'-', U'\u3006'}) EXPECT_FALSE(is_numeric(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(is_alphanumeric(U'x'));
  EXPECT_TRUE(is_alphanumeric(U'\u00B2'));
  EXPECT_FALSE(is_alphanumeric(U'.'));

  for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\u0080', U'\u009F'})
    EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'\u00A0', U'\u2028', U'\u200B'})
    EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);

  for (char32_t c : {U'\u00AD', U'\u200B', U'\u202E', U'\uFEFF', U'\U000E0001'})
    EXPECT_TRUE(is_format(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\u2028', U'\u0009', U'a'}) EXPECT_FALSE(is_format(c)) << static_cast<unsigned>(c);

  for (char32_t c : {U'\u061C', U'\u200E', U'\u202A', U'\u202E', U'\u2066', U'\u2069'})
    EXPECT_TRUE(is_bidi_control(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'\u200B', U'\u00AD'}) EXPECT_FALSE(is_bidi_control(c)) << static_cast<unsigned>(c);

  // Drawn as nothing: zero-width characters, joiners, bidi controls, the byte order mark, tags, fillers.
  for (char32_t c : {U'\u00AD', U'\u061C', U'\u115F', U'\u1160', U'\u200B', U'\u200D', U'\u200F', U'\u202A',
                     U'\u202E', U'\u2060', U'\u2064', U'\u2069', U'\u3164', U'\uFEFF', U'\uFFA0',
                     U'\U000E0000', U'\U000E0041', U'\U000E007F'})
    EXPECT_TRUE(is_invisible(c) && is_blank(c)) << static_cast<unsigned>(c);
  for (char32_t c :
       {U' ', U'\u00A0', U'\u2800', U'\u3000', U'\u2028', U'a', U'\u200A', U'\u2210', U'\U000E0080'})
    EXPECT_FALSE(is_invisible(c)) << static_cast<unsigned>(c);
  // Drawn as blank: the White_Space characters and the braille blank besides.
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2000', U'\u2800', U'\u3000', U'\u2028'})
    EXPECT_TRUE(is_blank(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'_', U'\u2801', U'\u00B7', U'\x1B'})
    EXPECT_FALSE(is_blank(c)) << static_cast<unsigned>(c);

  // Out of range and surrogates are nothing.
  for (char32_t c : {char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(is_white_space(c) || is_alphabetic(c) || is_numeric(c) || is_control(c) || is_format(c) ||
                 is_invisible(c) || is_blank(c));
  }
}

TEST(UnicodeLower, FullMappingPerCharacter) {
  struct Case {
    char32_t c;
    std::string lower;
  };
  const Case cases[] = {
      {U'A', "a"},
      {U'a', "a"},
      {U'1', "1"},
      {U'\u212A', "k"},          // KELVIN SIGN
      {U'\u0130', "i\xCC\x87"},  // capital I with dot above: i + combining dot above
      {U'I', "i"},               // never the Turkish dotless i
      {U'\u03A3', "\xCF\x83"},   // a lone capital sigma gives the ordinary small sigma
      {U'\u00C9', "\xC3\xA9"},
      {U'\U00010400', "\xF0\x90\x90\xA8"},  // Deseret, outside the first plane
      {U'\u00DF', "\xC3\x9F"},              // sharp s has no lower-case change
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.c), c.lower) << static_cast<unsigned>(c.c);
}

TEST(UnicodeLower, WholeText) {
  EXPECT_EQ(to_lower(std::string_view("Do You TRUST \xE2\x84\xAA")), "do you trust k");
  EXPECT_EQ(to_lower(std::string_view("\xC4\xB0stanbul")), "i\xCC\x87stanbul");
  // Final sigma in context: ΟΔΟΣ -> οδος with a final ς.
  EXPECT_EQ(to_lower(std::string_view("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")),
            "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(to_lower(std::string_view("A\xFF"
                                      "B")),
            "a" + kFffd + "b");
  EXPECT_EQ(to_lower(std::string_view("")), "");
}

TEST(UnicodeTrim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim(" \t\n a b \r\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80/opt/x\xE2\x80\xA8"), "/opt/x");  // no-break, ideographic, line sep.
  EXPECT_EQ(trim("caf\xC3\xA9 "), "caf\xC3\xA9");
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace corvinex::unicode
