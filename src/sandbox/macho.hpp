// Reading a Mach-O file's library links and following a Homebrew interpreter's libraries to the packages
// (kegs) it loads, every read and collection bounded so a hostile file can only be refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvinex::sandbox {

// The install names and rpaths of one file, in load-command order, slices in fat-table order.
struct Links {
  std::vector<std::string> names;
  std::vector<std::string> rpaths;
};

inline constexpr std::uint64_t kLinkBudget = 16 * 1024 * 1024;

// The file's links, charging each slice's load-command bytes to `budget`; none when a bound is exceeded.
// A file that cannot be read or is not Mach-O has no links and is no refusal.
std::optional<Links> macho_links(const std::filesystem::path& file, std::uint64_t& budget);

// The kegs the interpreter `exe` (canonical, inside prefix/"Cellar") and the Homebrew libraries it loads
// belong to, its own first, in the order found; none when the walk was refused.
std::optional<std::vector<std::filesystem::path>> brew_kegs(const std::filesystem::path& exe,
                                                            const std::filesystem::path& prefix);

}  // namespace corvinex::sandbox
