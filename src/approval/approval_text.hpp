// Text and path pieces that every approval decision shares: Unicode word splitting and the one component
// splitter behind every path comparison of the unit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvinex::approval::text {

// Calls `fn(code_point, bytes)` for each code point; a byte that does not start valid UTF-8 comes alone as
// -1.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// True for code points with the Unicode White_Space property; false for a byte that is not UTF-8.
bool is_white_space(int code_point);
// The text split at runs of Unicode white space; no empty words.
std::vector<std::string_view> words(std::string_view text);

// A path as its components: the root marker, then every name and ".." in order, with "." and empty parts
// dropped, so "/a//./b/" and "/a/b" are equal.
struct Components {
  bool absolute = false;
  std::vector<std::string> names;

  static Components of(const std::filesystem::path& path);
  std::filesystem::path path() const;
  // True when `root` names this path or one of its ancestors, component by component ("/a/bc" is not under
  // "/a/b").
  bool under(const Components& root) const;
};

}  // namespace corvinex::approval::text

#include <unicode/utf8.h>

namespace corvinex::approval::text {

template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) i = start + 1;
    fn(static_cast<int>(c),
       text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace corvinex::approval::text
