/*
 * Builds shell commands in which a long run of blank or invisible characters separates "ls" from a
 * second command, plus one long heredoc without such padding. Each character set goes through the
 * same builder, which repeats it up to a fixed length. The heredoc is filled to an exact size and
 * is the one entry marked too long.
 */
#include "support/padded_commands.hpp"

#include <cstdio>

#include "base/unicode.hpp"

namespace corvinex::testing {
namespace {

// At least four digits: U+00AD keeps its zeros, U+E0041 has five.
std::string hex(char32_t c) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
  return name;
}

// The blank and invisible characters named first, then the others of their kinds.
const std::u32string kNamed = U"\u2800\u3000\u3164\u115F\u1160\uFFA0\u200B\u200D\u2060\uFEFF\u00AD\U000E0041";

std::u32string the_rest() {
  std::u32string rest = U"\u061C\u200C\u200E\u200F\u0085\u00A0\u1680\u2028\u2029\u202F\u205F\v\f\r";
  for (char32_t c = 0x202A; c <= 0x202E; ++c) rest += c;
  for (char32_t c = 0x2061; c <= 0x2069; ++c) rest += c;
  for (char32_t c = 0x2000; c <= 0x200A; ++c) rest += c;
  // U+E0041 is skipped because kNamed has it already.
  for (char32_t c = 0xE0000; c <= 0xE007F; ++c)
    if (c != 0xE0041) rest += c;
  return rest;
}

}  // namespace

// The count is the length of the whole padding, not the rounds: 96 tag characters with a count of
// 3000 give 31 full rounds and the first 24 again. The padding must not be empty, as the index is
// taken modulo its size.
PaddedCommand padded(std::string name, const std::u32string& padding, std::size_t count) {
  std::u32string pad;
  for (std::size_t i = 0; i < count; ++i) pad += padding[i % padding.size()];
  return {std::move(name), "ls" + unicode::encode(pad) + kHiddenPart, kHiddenPart, false};
}

std::vector<PaddedCommand> padded_commands(bool every) {
  std::vector<PaddedCommand> commands;
  for (char32_t c : kNamed) commands.push_back(padded(hex(c), std::u32string(1, c)));
  std::u32string tags;
  for (char32_t c = 0xE0020; c <= 0xE007F; ++c) tags += c;
  commands.push_back(padded("tag characters", tags));
  commands.push_back(padded("\\u{202E}", U"\u202E"));
  if (every)
    for (char32_t c : the_rest()) commands.push_back(padded(hex(c), std::u32string(1, c)));
  commands.push_back(padded("spaces", U" "));
  commands.push_back(padded("tabs", U"\t"));
  commands.push_back(padded("line feeds", U"\n"));
  commands.push_back(padded("a mix", kNamed + U" \t\n\u202E" + (every ? the_rest() : U"")));
  commands.push_back(padded("spaces and tabs", U" \t"));

  // A heredoc of notes, its last line filled out so that the command has 20,000 characters.
  const std::string end = "EOF\nwc -l notes.txt";
  std::string heredoc = "cat > notes.txt <<'EOF'\n";
  for (int line = 0;; ++line) {
    std::string next = "Line " + std::to_string(line) + " of the notes, written out in full.\n";
    // The 2 leaves room for one dot at least and the line feed after it.
    if (heredoc.size() + next.size() + end.size() + 2 > 20000) break;
    heredoc += next;
  }
  // With the 19 characters of the end and one line feed, text and dots come to 19,980, so the
  // total is exactly 20,000.
  heredoc += std::string(20000 - heredoc.size() - end.size() - 1, '.') + "\n" + end;
  commands.push_back({"a heredoc of 20,000 characters", heredoc, "wc -l notes.txt", true});
  return commands;
}

}  // namespace corvinex::testing
