/*
 * Puts links, hard links or folders at chosen names in a downloads folder and detects later
 * changes by comparing text snapshots. Planting clears the earlier plants, makes the new ones and
 * takes a snapshot; a later check takes another and reports the paths whose text differs. Both
 * snapshots cover the outside folder, the kept subfolder and the planted names, while new names
 * directly in the downloads folder are listed separately.
 */
#include "support/planted_downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace corvinex::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrecious = "precious.txt";
// This file is not made here: if a write goes through the dangling link, the name turns up in the
// listing of the outside folder.
constexpr const char* kNowhere = "made-through-a-link.txt";
constexpr const char* kThesis = "thesis.txt";

// What is at `path`, never following a link: its kind, a link's target, a file's identity, link count and
// bytes, a folder's entries in turn.
std::string entry(const fs::path& path) {
  struct stat info {};
  // lstat describes the link itself, so a dangling link is still seen as a link and not as
  // nothing.
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    return "link to " + fs::read_symlink(path, error).string();
  }
  if (S_ISDIR(info.st_mode)) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(path)) names.push_back(item.path().filename().string());
    // Directory order is unspecified; without sorting, two snapshots of the same folder could
    // differ.
    std::sort(names.begin(), names.end());
    std::string text = "folder {";
    for (const auto& name : names) text += " " + name + ": " + entry(path / name) + ";";
    return text + " }";
  }
  if (!S_ISREG(info.st_mode)) return "special";
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  // The inode number shows a file replaced by another with the same bytes, and the link count
  // shows a hard link added or removed elsewhere.
  return "file " + std::to_string(info.st_ino) + " with " + std::to_string(info.st_nlink) + " links: " + bytes;
}

}  // namespace

std::string PlantedDownloads::describe(Kind kind) {
  switch (kind) {
    case Kind::LinkOutside:
      return "a link to a file outside";
    case Kind::DanglingLink:
      return "a link to nothing outside";
    case Kind::HardLink:
      return "a hard link to a file in a subfolder";
    case Kind::Folder:
      return "a folder";
  }
  return "?";
}

PlantedDownloads::PlantedDownloads(fs::path downloads, fs::path outside)
    : downloads_(std::move(downloads)), outside_(std::move(outside)) {
  fs::create_directories(outside_);
  fs::create_directories(downloads_ / "kept");
  write_text(outside_ / kPrecious, "precious bytes outside\n");
  write_text(downloads_ / "kept" / kThesis, "the thesis, kept in a subfolder\n");
  // With no names this plants nothing and only takes the first record, so changes() has something
  // to compare with before a test plants anything.
  plant(Kind::Folder, {});
}

void PlantedDownloads::plant(Kind kind, const std::vector<std::string>& names) {
  // remove_all takes away a symbolic link without following it, and a hard link only as one name,
  // so the files they lead to stay.
  for (const auto& name : planted_) fs::remove_all(downloads_ / name);
  // Set before the entries are made, so that the next call also clears those left by a call that
  // threw halfway.
  planted_ = names;
  for (const auto& name : names) {
    const fs::path at = downloads_ / name;
    switch (kind) {
      case Kind::LinkOutside:
        // Making a link throws when the name is taken, so the names must be free.
        fs::create_symlink(outside_ / kPrecious, at);
        break;
      case Kind::DanglingLink:
        fs::create_symlink(outside_ / kNowhere, at);
        break;
      case Kind::HardLink:
        fs::create_hard_link(downloads_ / "kept" / kThesis, at);
        break;
      case Kind::Folder:
        fs::create_directory(at);
        break;
    }
  }
  // Taken after the whole loop because each hard link raises the count of the kept file: two names
  // give it 3 links, and an earlier record would show a change.
  record_ = now();
}

std::map<std::string, std::string> PlantedDownloads::now() const {
  std::map<std::string, std::string> found;
  found["outside"] = entry(outside_);
  found["Downloads/kept"] = entry(downloads_ / "kept");
  for (const auto& name : planted_) found["Downloads/" + name] = entry(downloads_ / name);
  return found;
}

std::string PlantedDownloads::changes() const {
  std::string text;
  const auto current = now();
  for (const auto& [path, was] : record_) {
    // The keys depend only on the planted names, which change only in plant(), so after a
    // completed plant() both maps have the same keys.
    const auto is = current.at(path);
    if (is != was) text += path + " was " + was + ", is " + is + "\n";
  }
  return text;
}

std::vector<std::string> PlantedDownloads::others() const {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(downloads_)) {
    std::string name = item.path().filename().string();
    if (name != "kept" && std::find(planted_.begin(), planted_.end(), name) == planted_.end())
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvinex::testing
