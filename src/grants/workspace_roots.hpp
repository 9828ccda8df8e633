// The reserved folders of the workspace root (home/"Corvinex"), in raw and canonical form, for the rules that
// keep agents and terminals out of the application's own folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvinex::sandbox {

// home/"Corvinex"/name for each name, each with its canonical form, and the same below the canonical
// workspace root when that differs; sorted component-wise, without duplicates.
std::vector<std::filesystem::path> corvinex_roots(const std::filesystem::path& home,
                                                  const std::vector<std::string>& names);

}  // namespace corvinex::sandbox
