/*
 * Rewrites text so that blank and control characters become visible, then shortens it when it is
 * too long. The text is first cut into alternating stretches of plain characters and of unseen
 * ones, the latter already in their written form. Each stretch carries two counts: the width it
 * takes when shown, which decides what fits, and the source characters it covers, from which the
 * number left out is worked out. Plain stretches are views into the caller's text.
 */
#include "base/shown.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/unicode.hpp"

namespace corvinex::shown {
namespace {

bool unseen(int c) {
  // A negative value never counts as unseen, so its bytes join the plain text unchanged.
  return c >= 0 &&
         (unicode::is_control(static_cast<char32_t>(c)) || unicode::is_blank(static_cast<char32_t>(c)));
}

std::string escape(char32_t c) {
  switch (c) {
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    default:
      break;
  }
  char escaped[16];
  std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(c));
  return escaped;
}

// Characters of valid UTF-8 text.
std::size_t width_of(std::string_view text) {
  // Bytes of the form 10xxxxxx continue a character, so only the others are counted: "×" is two
  // bytes but one character.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

// A stretch of what is shown: source text shown as it is (`plain`), or what stands for unseen characters.
struct Stretch {
  // Only one of `plain` and `written` is filled, and `whole` picks the form by which is empty.
  std::string_view plain;
  std::string written;
  std::size_t width = 0;   // characters it takes
  std::size_t covers = 0;  // characters of the source it stands for
};

// The shown form of one run of unseen characters, each with how often it repeats in a row.
void add_run(const std::vector<std::pair<char32_t, std::size_t>>& run, std::vector<Stretch>& stretches) {
  std::string written;
  std::size_t covers = 0;
  for (auto [c, count] : run) {
    covers += count;
    // Eight tabs are spelled out one by one; nine become "\t×9".
    if (count > kFew) {
      written += escape(c) + "\u00D7" + std::to_string(count);
      continue;
    }
    const std::string one = c == U' ' ? std::string(" ") : escape(c);
    for (std::size_t i = 0; i < count; ++i) written += one;
  }
  // Eight U+2800 take 8 characters each, 64 in all, and stay as escapes; one space more makes 65,
  // and the run becomes a marker for 9 characters.
  if (width_of(written) > kWideRun) {
    // Space, tab, space makes three entries but two kinds: each is named once, in order of first
    // appearance.
    std::vector<char32_t> kinds;
    for (auto [c, count] : run)
      if (std::ranges::find(kinds, c) == kinds.end()) kinds.push_back(c);
    written = "[" + std::to_string(covers) + " blank or invisible characters:";
    for (std::size_t i = 0; i < kinds.size() && i < 3; ++i) written += " " + escape(kinds[i]);
    if (kinds.size() > 3) written += " \u2026";
    written += "]";
  }
  // Measured before the move below empties `written`.
  const std::size_t width = width_of(written);
  stretches.push_back(Stretch{{}, std::move(written), width, covers});
}

// Even a single space is a run: "a b" gives the stretches "a", " " and "b".
std::vector<Stretch> stretches_of(std::string_view text) {
  std::vector<Stretch> stretches;
  std::vector<std::pair<char32_t, std::size_t>> run;
  std::size_t plain_start = 0, plain_width = 0, at = 0;
  auto end_plain = [&] {
    if (plain_width > 0)
      stretches.push_back(Stretch{text.substr(plain_start, at - plain_start), {}, plain_width, plain_width});
    plain_width = 0;
  };
  auto end_run = [&] {
    if (run.empty()) return;
    add_run(run, stretches);
    run.clear();
  };
  unicode::for_each_code_point(text, [&](int c, std::string_view bytes) {
    if (unseen(c)) {
      end_plain();
      const auto u = static_cast<char32_t>(c);
      if (!run.empty() && run.back().first == u)
        ++run.back().second;
      else
        run.emplace_back(u, 1);
    } else {
      end_run();
      if (plain_width == 0) plain_start = at;
      ++plain_width;
    }
    // Advances only after the character is handled, because end_plain cuts the text just before
    // the current one.
    at += bytes.size();
  });
  end_plain();
  end_run();
  return stretches;
}

// The first or the last `count` characters of plain text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0, seen = 0;
  unicode::for_each_code_point(text, [&](int, std::string_view bytes) {
    if (seen++ < count) end += bytes.size();
  });
  return text.substr(0, end);
}

std::string_view last_characters(std::string_view text, std::size_t width, std::size_t count) {
  // `count` must not exceed `width`, or the unsigned subtraction wraps.
  std::string_view first = first_characters(text, width - count);
  return text.substr(first.size());
}

}  // namespace

std::string whole(std::string_view text, std::size_t most) {
  const std::vector<Stretch> stretches = stretches_of(text);
  std::size_t width = 0;
  for (const auto& stretch : stretches) width += stretch.width;
  auto shown = [](const Stretch& stretch) -> std::string_view {
    return stretch.written.empty() ? stretch.plain : std::string_view(stretch.written);
  };
  if (width <= most) {
    std::string out;
    for (const auto& stretch : stretches) out += shown(stretch);
    return out;
  }

  // The start and the end, each with half the room; a marker or an escape is shown whole or not at all.
  std::string head;
  std::size_t kept = 0;
  // With `most` 10 and 30 letters, the start shows 5, the end 5, and the marker says 20.
  std::size_t room = most / 2;
  std::size_t stop = 0;       // the stretch the start ends in
  std::size_t stop_kept = 0;  // and how many of its characters it shows
  for (; stop < stretches.size(); ++stop) {
    const Stretch& stretch = stretches[stop];
    if (stretch.width <= room) {
      head += shown(stretch);
      room -= stretch.width;
      kept += stretch.covers;
      continue;
    }
    if (!stretch.plain.empty()) {
      stop_kept = room;
      head += first_characters(stretch.plain, stop_kept);
      kept += stop_kept;
    }
    break;
  }
  room = most - most / 2;
  std::vector<std::string_view> ends;
  for (std::size_t last = stretches.size(); last > stop; --last) {
    const Stretch& stretch = stretches[last - 1];
    // Where the start stopped inside this stretch, the characters it already shows are not
    // available to the end.
    const std::size_t left = last - 1 == stop ? stretch.width - stop_kept : stretch.width;
    if (last - 1 > stop && stretch.width <= room) {
      ends.push_back(shown(stretch));
      room -= stretch.width;
      kept += stretch.covers;
      continue;
    }
    if (!stretch.plain.empty()) {
      const std::size_t count = std::min(room, left);
      ends.push_back(last_characters(stretch.plain, stretch.width, count));
      kept += count;
    }
    break;
  }
  std::string tail;
  // The pieces were gathered from the last backwards, so they are joined in reverse.
  for (auto at = ends.rbegin(); at != ends.rend(); ++at) tail += *at;

  std::size_t covers = 0;
  for (const auto& stretch : stretches) covers += stretch.covers;
  return head + "\u2026[" + std::to_string(covers - kept) + " characters not shown]\u2026" + tail;
}

}  // namespace corvinex::shown
