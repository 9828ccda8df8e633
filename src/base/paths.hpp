// Component-wise path comparisons: "/a/bc" is not inside "/a/b".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvinex::paths {

// True when `path` equals `root` or lies below it, comparing whole components of lexically normal absolute
// paths.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);
// True when both name the same components.
bool same(const std::filesystem::path& a, const std::filesystem::path& b);
// The canonical form (every link resolved), or none when the path cannot be resolved.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);
// The helper program `name` installed next to the running program, else `built` (where the build tree puts
// it, for tests and benchmarks run from there).
std::filesystem::path helper_program(std::string_view name, const std::filesystem::path& built);

}  // namespace corvinex::paths
