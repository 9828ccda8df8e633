// What a launch's walk saw of each folder it listed, and whether any of them has changed since: a launch
// starts only from a view of its trees that held still while it was judged.
//
// An entry that moves between two folders of a tree while the walk runs (another launch's agent may move
// anything in its grant at any moment) changes the modification and change times of both folders. So each
// folder's times are read before it is listed, and once the sandbox is set up they must be what they were.
// The file system takes its times from a clock that moves in ticks of a few milliseconds: a change in the
// tick of the folder's last change could leave its times as they were. A folder changed in the tick when it
// was read is therefore unsettled: once that tick has passed it is listed again, and must hold what it held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace corvinex::sandbox {

// One entry of a folder: its name, and its kind and inode number as the listing told them.
struct FolderEntry {
  std::string name;
  unsigned char type = 0;  // DT_UNKNOWN when the listing did not say
  ino_t inode = 0;
  bool operator<(const FolderEntry& other) const { return name < other.name; }
};

// The entries of the open folder `fd` ("." and ".." left out); nothing when they cannot all be read.
std::optional<std::vector<FolderEntry>> entries_of(int fd);

// One listed folder as the walk found it, by its path on the host.
struct ListedFolder {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  // Unsettled (changed in the tick it was read), what it held, as listed: compared with a later listing.
  std::optional<std::vector<FolderEntry>> unsettled;
};

// Reads the open folder `fd`, found at `path`, before it is listed; nothing when it cannot be read. The
// listing is handed to `settled_by` afterwards.
std::optional<ListedFolder> listed(int fd, std::string path);
// Keeps the listing of a folder read unsettled.
void settled_by(ListedFolder& folder, const std::vector<FolderEntry>& entries);

// Waits until the tick of every unsettled folder has passed, lists each again, and takes its times now when
// it still holds what it held. The first that does not, or cannot be read again.
std::optional<std::string> settle(std::vector<ListedFolder>& folders);

// The first folder (in the order given, parents before what they hold) that is unsettled or no longer the
// same folder at its path with the same times; a folder that cannot be found or read counts as changed.
std::optional<std::string> first_changed(const std::vector<ListedFolder>& folders);

}  // namespace corvinex::sandbox
