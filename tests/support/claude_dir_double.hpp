// Stands in for the harness installation's naming of the user's Claude folder: CLAUDE_CONFIG_DIR as the
// test sets it on the double, else home/".claude".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace corvinex::testing {

struct ClaudeDirDouble {
  std::optional<std::string> configured;  // what CLAUDE_CONFIG_DIR holds, unset when none

  Result<std::filesystem::path> operator()(const std::filesystem::path& home) const;
};

}  // namespace corvinex::testing
