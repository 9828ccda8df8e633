/*
 * Reads files up to a limit and replaces them whole, so that a reader of the target sees the old
 * contents or the new, not a mixture. atomic_replace writes a temporary file beside the target and
 * renames it over the target once its contents are complete. A crash can leave such a temporary
 * behind; a later call with clear_stale finds it by its name pattern and age and removes it. Syncs
 * of files and folders go through one function, which a process-wide pointer can redirect.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/fd.hpp"
#include "base/files_seam.hpp"
#include "base/random.hpp"

namespace corvinex::files {
namespace {

// Null means the real fsync. Atomic, since it may be swapped while other threads are syncing.
std::atomic<seam::Sync> SYNC{nullptr};

}  // namespace

// The pattern must stay in step with the names atomic_replace builds, or its leftovers are no
// longer recognised. The exact length is tested first, which also keeps the substr below in range.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t digits = 16;
  if (name.size() != prefix.size() + digits + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  return name.substr(prefix.size(), digits).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Returns the previous function so that the caller can put it back.
seam::Sync seam::replace_sync(Sync sync) {
  return SYNC.exchange(sync);
}

bool sync(int fd) {
  // Loaded once, so a swap between the test and the call cannot lead to calling null.
  seam::Sync replaced = SYNC.load();
  return (replaced ? replaced(fd) : ::fsync(fd)) == 0;
}

bool sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && sync(dir.get());
}

std::optional<std::vector<std::string>> names_in(int folder) {
  // closedir closes the descriptor its listing was opened on, so the listing gets a duplicate and
  // the caller's `folder` stays open.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), ::closedir);
  // A failed fdopendir does not take over the descriptor, and the unique_ptr runs no deleter on
  // null, so the copy is closed by hand.
  if (!listing) {
    ::close(copy);
    return std::nullopt;
  }
  // The copy shares its offset with `folder`: start from the top.
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Best effort: an entry that cannot be examined or removed is passed over without a report. The
// names are collected before anything is deleted, so the folder does not change under the listing.
void remove_stale_temporaries(int folder, const std::function<bool(std::string_view name)>& ours) {
  const auto names = names_in(folder);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    if (!ours(name)) continue;
    struct stat st {};
    // Looks at the entry itself rather than a link's target, and leaves alone whatever is not a
    // regular file of the effective user.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A younger file may belong to a replacement still in progress. A modification time in the
    // future gives a negative age, so that file stays too.
    if (now - modified >= kStaleTemporary) ::unlinkat(folder, name.c_str(), 0);
  }
}

// write may accept fewer bytes than asked, so the rest is offered again. Zero progress counts as
// failure, which keeps the loop from spinning; empty input succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                            ReplaceOptions options) {
  auto folder = target.parent_path();
  // A bare file name has no parent path. The temporary must share the target's folder, because
  // rename does not work across file systems.
  if (folder.empty()) folder = ".";
  if (options.clear_stale) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The names this function makes: "." + the target's name + "." + the random part + ".tmp".
    const std::string prefix = "." + target.filename().string() + ".";
    if (dir)
      remove_stale_temporaries(
          dir.get(), [&prefix](std::string_view entry) { return is_temporary_name(entry, prefix); });
  }
  std::string temp_name;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp_name = (folder / ("." + target.filename().string() + "." + random::hex_token(8) + ".tmp")).string();
    // O_EXCL refuses a name that already exists, and the loop then tries another random one; other
    // errors end it at once. The file stays private to its owner until fchmod applies the
    // requested mode.
    fd.reset(::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST)
      return fail(std::string("cannot create temporary file: ") + std::strerror(errno));
  }
  if (!fd) return fail("cannot create temporary file");

  // Callers build the message first, so strerror reads errno before unlink can change it.
  auto cleanup = [&](std::string message) -> Result<void> {
    ::unlink(temp_name.c_str());
    return fail(std::move(message));
  };
  if (::fchmod(fd.get(), options.mode) != 0)
    return cleanup(std::string("chmod failed: ") + std::strerror(errno));
  if (!write_all(fd.get(), bytes)) return cleanup(std::string("write failed: ") + std::strerror(errno));
  // Must come before the rename, or a crash could leave the target's name on contents that never
  // reached the disk.
  if (options.sync && !sync(fd.get())) return cleanup(std::string("sync failed: ") + std::strerror(errno));
  // release gives up ownership so that Fd does not close the number again. close can report a
  // write error that was delayed until now.
  if (::close(fd.release()) != 0) return cleanup(std::string("close failed: ") + std::strerror(errno));
  if (::rename(temp_name.c_str(), target.c_str()) != 0)
    return cleanup(std::string("rename failed: ") + std::strerror(errno));
  // Makes the rename itself durable. The target is already replaced by now, so a failure here is
  // not reported as one.
  if (options.sync) (void)sync_folder(folder);
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer; the check on the open
  // descriptor then refuses anything but a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno == ENOENT ? "missing" : std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  return read_all(fd.get(), limit);
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) break;
    // Exactly `limit` bytes are accepted. With a limit of 10, reads of 6 and 5 bytes fail before
    // the second is appended.
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail("file too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_prefix(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    // Asks for no more than is still wanted, so later bytes stay unread: a limit of 70000 asks for
    // 65536, then 4464 if the first read was full. Unlike read_all, reaching the limit is a normal
    // end.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace corvinex::files
