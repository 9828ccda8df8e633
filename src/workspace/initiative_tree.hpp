// The guarded walk that creates or verifies the workspace folders below the home folder one name at a time
// through open folder descriptors, refusing links, other users' folders and folders swapped mid-walk.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/result.hpp"
#include "workspace/harness_nofollow.hpp"

namespace corvinex::initiative {

// Why a step of the walk was refused; the numbers are fixed.
enum class Why : std::uint8_t {
  NotFolder = 0,
  Link = 1,
  LinkOtherOwner = 2,
  LinkIntoWritable = 3,
  LinkIntoShared = 4,
  LinkAboveHome = 5,
  LinkMissing = 6,
  OtherOwner = 7,
  NotWritable = 8,
  CaseDiffers = 9,
  Blocked = 10,
  DiskFull = 11,
  ReadOnly = 12,
  Changed = 13,
  Unavailable = 14,
};

// The fixed text of a reason ("is not a folder", "is a link", ...).
std::string_view why_text(Why why);

// A refused step of a walk.
struct DirError {
  std::string shown;   // the walk's names up to the refused one, joined with "/"; empty for the start
  std::string detail;  // "{path} must be a plain folder", "Cannot create {path}" or "Folder unavailable"
  Why code = Why::Unavailable;

  // "label/shown reason", or "label reason" when nothing is shown.
  std::string reason(std::string_view label) const;
};

// Maps a system error to a reason; invalid input and unlisted numbers give Unavailable.
Why why_io(const harness::nofollow::Error& error);
Why why_io(int error_number);

// True when the folder at `path` ignores letter case (on Linux: it carries the ext4 casefold flag).
bool case_insensitive(const std::filesystem::path& path);

// The status of a name without following a link, or none on any failure (a name that is not a single name
// included).
std::optional<struct stat> lstat_at(int dir, std::string_view name);

// Creates or verifies home/names... and gives its canonical path. "Corvinex" as the first name may be a
// link of the user's own to a safe folder outside `writable` (the folders agent sessions may write).
Expected<std::filesystem::path, DirError> ensure_home_dir(const std::filesystem::path& home,
                                                          const std::vector<std::string>& names,
                                                          const std::vector<std::filesystem::path>& writable);

// The same below a base folder an earlier walk verified, with no linked root; fails with the detail text.
Result<std::filesystem::path> ensure_dir(const std::filesystem::path& base,
                                         const std::vector<std::string>& names);

}  // namespace corvinex::initiative
