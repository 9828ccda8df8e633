// The digest of a folder tree of plain files (names and contents only), used to refuse a harness that changed
// after the build, and the lower-case hexadecimal rendering shared by other units.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace corvinex::tree_hash {

// One plain file of the tree: its path relative to the root ("/" between components) and its whole contents.
struct File {
  std::string path;
  std::string contents;
};
// Sorted ascending by relative path, byte by byte.
using FileList = std::vector<File>;

// Every plain file below `root`, read into memory; fails with one of the harness's fixed messages when the
// root is missing or a link, or the tree holds anything but plain files and folders.
Result<FileList> files(const std::filesystem::path& root);
// Appends (relative path, full path) for each plain file below `folder`, recursing into folders.
Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                  std::vector<std::pair<std::string, std::filesystem::path>>& list);
// SHA-256 over, per file in list order: path, NUL, hex SHA-256 of the contents, LF; as hex.
std::string of(const FileList& list);
// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);

}  // namespace corvinex::tree_hash
