// Text and path pieces that every approval decision shares: Unicode word splitting and the one component
// splitter behind every path comparison of the unit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"

namespace corvinex::approval::text {

using unicode::for_each_code_point;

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
