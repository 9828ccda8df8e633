// Component-wise path comparisons: "/a/bc" is not inside "/a/b". And the one rule for the PATH of a program
// started outside the sandbox.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// The entries of `path` (a PATH value) that a program started outside the sandbox may search, in order: the
// absolute ones that `writable` does not claim; "" when none is. A relative or empty entry names a folder
// below wherever the program runs, which may be one that agents write. Every such PATH is made here.
std::string search_path(std::string_view path,
                        const std::function<bool(const std::filesystem::path& entry)>& writable = {});
// What such a program searches when nothing of its PATH is kept: a PATH that is empty or unset would have a
// shell search its working folder.
inline constexpr std::string_view kSystemPath = "/usr/bin:/bin";

}  // namespace corvinex::paths
