// The digest of a folder tree of plain files (names and contents only), used to refuse a harness that changed
// after the build, and the lower-case hexadecimal rendering shared by other units.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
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
// root is missing or a link, or the tree holds anything but plain files and folders. The tree is walked one
// name at a time relative to held folder descriptors, never following a link, and each file read is proven
// to be the one the walk met.
Result<FileList> files(const std::filesystem::path& root);
// of(files(root)), walked and read the same way but hashing each file as it is read, so memory does not
// grow with the size of the files.
Result<std::string> digest(const std::filesystem::path& root);
// SHA-256 over, per file in list order: path, NUL, hex SHA-256 of the contents, LF; as hex.
std::string of(const FileList& list);
// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);

}  // namespace corvinex::tree_hash
