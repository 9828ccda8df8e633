// What an agent that may write in the Downloads folder can leave at the names a download could use: a link to a
// file outside the folder, a link to nothing, a hard link to a file in a subfolder, a folder. With a record of
// the planted entries and of everything they lead to, so that a test can tell afterwards that none of it
// changed and that nothing new was made outside the folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvinex::testing {

class PlantedDownloads {
 public:
  enum class Kind { LinkOutside, DanglingLink, HardLink, Folder };
  static constexpr Kind kKinds[] = {Kind::LinkOutside, Kind::DanglingLink, Kind::HardLink, Kind::Folder};
  static std::string describe(Kind kind);

  // Makes `outside` (a folder outside `downloads`) with the file a link leads to, and the subfolder "kept" of
  // `downloads` with the file a hard link shares.
  PlantedDownloads(std::filesystem::path downloads, std::filesystem::path outside);

  // Plants `kind` at each of `names` in the Downloads folder, after removing the earlier plants, and records
  // how everything is now.
  void plant(Kind kind, const std::vector<std::string>& names);
  // What differs from the record, one line each: empty when the outside folder, the kept file and every
  // planted entry are as they were.
  std::string changes() const;
  // The names in the Downloads folder that are neither planted nor "kept", sorted.
  std::vector<std::string> others() const;

 private:
  std::filesystem::path downloads_;
  std::filesystem::path outside_;
  std::vector<std::string> planted_;
  std::map<std::string, std::string> record_;  // a path, relative to the test, and what was there
  std::map<std::string, std::string> now() const;
};

}  // namespace corvinex::testing
