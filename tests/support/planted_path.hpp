// A PATH for a program that starts children outside the sandbox, with an entry of each kind an agent could
// plant a program in (relative to the child's working folder, empty, inside a folder agents write) and, as
// the control, one outside them all. Each holds a program named after its case that notes "planted CASE"
// when it runs; a folder after them holds every name as the real program, which notes "real CASE".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvinex::testing {

class PlantedPath {
 public:
  // Everything below `root`, but the entries that name `child_folder` (where the child runs; nothing is
  // planted when that is "/") and `writable` (a folder agents may write, which the test makes so). Anyone may
  // run the programs and note runs.
  PlantedPath(const std::filesystem::path& root, const std::filesystem::path& child_folder,
              const std::filesystem::path& writable);

  // The PATH to give the program that starts the child.
  const std::string& path() const { return path_; }
  // A sh script that runs each case's program by name, then notes the PATH it was given.
  std::string script() const;
  // What ran, and the PATH noted last; none until the script has ended.
  std::optional<std::string> runs() const;
  // What runs() holds when the child's PATH kept only the control entry of the cases.
  std::string expected() const;

 private:
  std::filesystem::path runs_;
  std::vector<std::string> names_;
  std::string path_;
  std::string expected_;
};

// The process's working folder changed until this goes, for a child that runs where its parent does.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace corvinex::testing
