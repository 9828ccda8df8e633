#include "sandbox/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fd.hpp"

namespace corvinex::sandbox {
namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

long long nanoseconds(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1'000'000'000LL + time.tv_nsec;
}

// The file system's clock, and how long its ticks are.
struct Tick {
  long long begun = 0, length = 1;
};

Tick tick_now() {
  timespec now{}, length{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  ::clock_getres(CLOCK_REALTIME_COARSE, &length);
  return {nanoseconds(now), std::max(nanoseconds(length), 1LL)};
}

// Whether `time` lies in the tick `now` (or the next, the clock having moved on meanwhile): a time further
// ahead was set by another clock than this one, and any change would set it back.
bool in_tick(const timespec& time, const Tick& now) {
  const long long at = nanoseconds(time);
  return at >= now.begun && at < now.begun + 2 * now.length;
}

// The folder at the absolute `path`, through no link. Unlike a walk from "/" one name at a time, the folders
// above need only be searchable, as they were for the walk that listed it.
Fd open_path(const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return Fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

std::vector<std::pair<std::string_view, ino_t>> names_and_inodes(const std::vector<FolderEntry>& entries) {
  std::vector<std::pair<std::string_view, ino_t>> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.emplace_back(entry.name, entry.inode);
  std::sort(out.begin(), out.end());
  return out;
}

// The longest a launch waits for the clock to pass an unsettled folder's tick: a few ticks.
constexpr auto kLongestWait = std::chrono::milliseconds(100);

}  // namespace

std::optional<std::vector<FolderEntry>> entries_of(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<FolderEntry> out;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), entry->d_type, entry->d_ino});
    errno = 0;
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<ListedFolder> listed(int fd, std::string path) {
  const Tick now = tick_now();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  ListedFolder out{std::move(path), info.st_dev, info.st_ino, info.st_mtim, info.st_ctim, std::nullopt};
  if (in_tick(info.st_mtim, now) || in_tick(info.st_ctim, now)) out.unsettled.emplace();
  return out;
}

void settled_by(ListedFolder& folder, const std::vector<FolderEntry>& entries) {
  if (folder.unsettled) *folder.unsettled = entries;
}

std::optional<std::string> settle(std::vector<ListedFolder>& folders) {
  long long latest = 0;
  for (const auto& folder : folders)
    if (folder.unsettled)
      latest = std::max({latest, nanoseconds(folder.modified), nanoseconds(folder.changed)});
  if (latest == 0) return std::nullopt;
  // Past the tick of the latest change, any further change gets a later time.
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (tick_now().begun <= latest) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& folder : folders) {
    if (!folder.unsettled) continue;
    const Tick now = tick_now();
    Fd fd = open_path(folder.path, O_RDONLY);
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_dev != folder.device || info.st_ino != folder.inode ||
        in_tick(info.st_mtim, now) || in_tick(info.st_ctim, now))
      return folder.path;
    auto entries = entries_of(fd.get());
    if (!entries || names_and_inodes(*entries) != names_and_inodes(*folder.unsettled)) return folder.path;
    folder.modified = info.st_mtim;
    folder.changed = info.st_ctim;
    folder.unsettled.reset();
  }
  return std::nullopt;
}

std::optional<std::string> first_changed(const std::vector<ListedFolder>& folders) {
  // The folders come parents first: each is opened from the one above it when that was the last opened, so
  // a deep tree costs one look-up a folder, not one a name of its path.
  struct Open {
    const std::string* path;
    Fd fd;
  };
  std::vector<Open> above;
  for (const auto& folder : folders) {
    if (folder.unsettled) return folder.path;
    const std::string& path = folder.path;
    const auto slash = path.rfind('/');
    const std::string_view parent(path.data(), slash == 0 ? 1 : slash);
    while (!above.empty() && *above.back().path != parent) above.pop_back();
    Fd fd = above.empty() ? open_path(path, O_PATH)
                          : Fd(::openat(above.back().fd.get(), path.c_str() + slash + 1,
                                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_dev != folder.device || info.st_ino != folder.inode ||
        !same_time(info.st_mtim, folder.modified) || !same_time(info.st_ctim, folder.changed))
      return path;
    above.push_back({&path, std::move(fd)});
  }
  return std::nullopt;
}

}  // namespace corvinex::sandbox
