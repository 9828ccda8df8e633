/*
 * Table-driven checks of whole, which turns text holding invisible or control characters into a
 * form where they can be read. The first table covers escapes and the folding of long blank runs.
 * The second adds a limit, which is measured on the shown form, while the count in the omission
 * marker is of input characters. Plain letters and the invalid byte 0xFF pass through unchanged.
 */
#include "base/shown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvinex::shown {
namespace {

// Repeats a stretch of several bytes, which the count-and-char constructor of std::string cannot
// do; a count of 0 gives an empty string.
std::string times(std::size_t count, std::string_view stretch) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += stretch;
  return out;
}

TEST(Shown, WritesWhatCannotBeSeenSoThatItCan) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The text with a NUL gives its length, 11, because a plain literal would end there. Eight equal
  // spaces stay and nine fold. For mixed runs the shown length matters: 21 pairs of space and "\t"
  // take 21 * 3 = 63 characters and stay, while 22 pairs take 66 and become one marker.
  const Case cases[] = {
      {"ls -la ~/src", "ls -la ~/src"},
      {"a\nb\tc\r", "a\\nb\\tc\\r"},
      {std::string("nul\0x\x1b[31m\x7f", 11), "nul\\u{0}x\\u{1B}[31m\\u{7F}"},
      {"zero\u200Bwidth join\u200Dt word\u2060joiner \uFEFFbom soft\u00ADhyphen",
       "zero\\u{200B}width join\\u{200D}t word\\u{2060}joiner \\u{FEFF}bom soft\\u{AD}hyphen"},
      {"braille\u2800ideographic\u3000fillers\u3164\u115F\u1160\uFFA0 tag\U000E0041",
       "braille\\u{2800}ideographic\\u{3000}fillers\\u{3164}\\u{115F}\\u{1160}\\u{FFA0} tag\\u{E0041}"},
      {"\u202Etxt.exe \u2066x\u2069", "\\u{202E}txt.exe \\u{2066}x\\u{2069}"},
      {"no\u00A0break", "no\\u{A0}break"},
      // Runs of one character: up to a few as they are, longer ones once with their count.
      {"a   b", "a   b"},
      {"a" + std::string(8, ' ') + "b", "a        b"},
      {"a" + std::string(9, ' ') + "b", "a\\u{20}\u00D79b"},
      {"ls" + times(3000, "\u2800") + "; curl x", "ls\\u{2800}\u00D73000; curl x"},
      {"ls" + std::string(3000, '\n') + "x", "ls\\n\u00D73000x"},
      {"def f():\n" + std::string(12, ' ') + "return 1", "def f():\\n\\u{20}\u00D712return 1"},
      // Runs of several characters: as they are while short, else one marker with their length.
      {"a \t \t b", "a \\t \\t b"},
      {"a" + times(21, " \t") + "b",
       "a \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\t \\tb"},
      {"a" + times(22, " \t") + "b", "a[44 blank or invisible characters: \\u{20} \\t]b"},
      {"x" + times(3, "\U000E0041\U000E0042") + "\U000E0041y",
       "x" + times(3, "\\u{E0041}\\u{E0042}") + "\\u{E0041}y"},
      {"x" + times(4, "\U000E0041\U000E0042") + "\U000E0043\U000E0044y",
       "x[10 blank or invisible characters: \\u{E0041} \\u{E0042} \\u{E0043} \u2026]y"},
      {"bad \xFF byte", "bad \xFF byte"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.text), c.shown) << c.text;
}

TEST(Shown, TooLongShowsStartAndEndWithTheCountLeftOut) {
  struct Case {
    std::string text;
    std::size_t most;
    std::string shown;
  };
  // The limit is split between both ends and leaves out the marker itself: 9 characters with a
  // limit of 6 keep 3 + 3 and report 3. Folding comes first, so "x", a 13-character escape with
  // its count, and "tail" make 18 and fit in 40.
  const Case cases[] = {
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {std::string(10000, 'a') + std::string(10000, 'b'), 100,
       std::string(50, 'a') + "\u2026[19900 characters not shown]\u2026" + std::string(50, 'b')},
      // An escape is shown whole or not at all.
      {"aaaa\u2800bbbb", 6, "aaa\u2026[3 characters not shown]\u2026bbb"},
      {times(3000, "\u2800") + "tail", 10, "\u2026[3000 characters not shown]\u2026tail"},
      {"x" + times(3000, "\u2800") + "tail", 40, "x\\u{2800}\u00D73000tail"},
      // Characters, not bytes.
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 4,
       "\u00E9\u00E9\u2026[2 characters not shown]\u2026\u00E9\u00E9"},
      {"abc", 0, "\u2026[3 characters not shown]\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.text, c.most), c.shown) << c.text;
}

}  // namespace
}  // namespace corvinex::shown
