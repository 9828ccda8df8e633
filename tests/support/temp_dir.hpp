// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvinex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

// Sets the modification time of `path` itself (a link is not followed) to `seconds` ago; false when it
// cannot.
bool make_older(const std::filesystem::path& path, long seconds);

// The folders and files below `tree` (links aside, which have no mode of their own) that group or others may
// write, relative to it.
std::vector<std::string> shared_writable(const std::filesystem::path& tree);

}  // namespace corvinex::testing
