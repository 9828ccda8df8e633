/*
 * Takes the configured folder unless it is unset or blank, fails on a relative one and otherwise
 * falls back to the home folder; trimming serves only the blank check.
 */
#include "support/claude_dir_double.hpp"

#include "base/unicode.hpp"

namespace corvinex::testing {

Result<std::filesystem::path> ClaudeDirDouble::operator()(const std::filesystem::path& home) const {
  if (configured && !unicode::trim(*configured).empty()) {
    std::filesystem::path folder(*configured);
    if (!folder.is_absolute())
      return fail(
          "CLAUDE_CONFIG_DIR is a relative folder that cannot be resolved here. Set it to a full path, then "
          "restart Corvinex");
    return folder;
  }
  return home / ".claude";
}

}  // namespace corvinex::testing
