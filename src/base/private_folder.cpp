/*
 * Opens or makes a folder and hands back its descriptor only after owner and mode have been read
 * from that descriptor. open() splits an absolute path into parent and last name, opens the
 * parent, and leaves the making and judging of the last step to open_at(). A failure of either
 * comes back as a Refusal whose text starts with the path. path_of() goes the other way, from a
 * held descriptor to a path.
 */
#include "base/private_folder.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvinex::private_folder {
namespace fs = std::filesystem;

namespace {

Unexpected<Refusal> refuse(Refusal::Kind kind, const fs::path& shown, std::string_view why) {
  return unexpected(Refusal{kind, shown.native() + " " + std::string(why)});
}

std::string system_text(int number) {
  return std::error_code(number, std::generic_category()).message();
}

}  // namespace

// The role decides the mode test: 0750 passes for OnTheWay, as S_IWOTH is clear, but 0750 & 077
// leaves 050, so Private refuses it.
Checked<Fd> open_at(int dir, std::string_view name, Role role, bool make, const fs::path& shown) {
  using Kind = Refusal::Kind;
  const std::string entry(name);
  // A single plain name keeps the lookup inside `dir`; a slash or ".." would lead elsewhere.
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return refuse(Kind::Unopened, shown, "is not the name of a folder");
  // EEXIST is no failure: whatever already has the name goes through the same checks as a new
  // folder.
  if (make && ::mkdirat(dir, entry.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse(Kind::Unmade, shown, "cannot be made: " + system_text(errno));
  Fd fd(::openat(dir, entry.c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC | (role == Role::Private ? O_NOFOLLOW : 0)));
  if (!fd) {
    // Saved because fstatat below may overwrite errno. That second look only picks a clearer
    // refusal; nothing it finds lets the folder through.
    const int error = errno;
    struct stat found {};
    if (::fstatat(dir, entry.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(found.st_mode) && role == Role::Private) return refuse(Kind::Link, shown, "is a link");
      if (!S_ISDIR(found.st_mode) && !S_ISLNK(found.st_mode))
        return refuse(Kind::NotFolder, shown, "is not a folder");
      // One this user may not open is, most often, another account's.
      if (S_ISDIR(found.st_mode) && found.st_uid != ::geteuid())
        return refuse(Kind::OtherOwner, shown, "is owned by another account");
    }
    if (error == ENOENT) return refuse(Kind::Unopened, shown, "does not exist");
    return refuse(Kind::Unopened, shown, "cannot be opened: " + system_text(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return refuse(Kind::Unopened, shown, "cannot be opened: " + system_text(errno));
  if (!S_ISDIR(info.st_mode)) return refuse(Kind::NotFolder, shown, "is not a folder");
  if (info.st_uid != ::geteuid()) return refuse(Kind::OtherOwner, shown, "is owned by another account");
  // A folder on the way may be written by its group, which is often the user's own; never by everyone.
  if (role == Role::Private ? (info.st_mode & 077) != 0 : (info.st_mode & S_IWOTH) != 0)
    return refuse(Kind::OpenToOthers, shown,
                  role == Role::Private ? "is open to other accounts" : "is writable by other accounts");
  return fd;
}

Checked<Fd> open(const fs::path& path, Role role, bool make) {
  // "/a/b//" becomes "/a/b"; with a trailing slash filename() would be empty and open_at would
  // refuse it. A lone "/" stays.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path folder(text);
  // The root is its own parent, so this comparison catches "/".
  if (!folder.is_absolute() || folder.parent_path() == folder)
    return refuse(Refusal::Kind::Unopened, path, "is not the path of a folder below the root");
  Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return refuse(Refusal::Kind::Unopened, folder.parent_path(), "cannot be opened: " + system_text(errno));
  return open_at(parent.get(), folder.filename().native(), role, make, folder);
}

std::optional<fs::path> path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no NUL and cuts silently, so a full buffer may hold a shortened path.
  // Descriptors without a path, such as pipes, give text that does not start with "/".
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/')
    return std::nullopt;
  fs::path path(std::string(buffer, static_cast<std::size_t>(length)));
  struct stat held {};
  struct stat named {};
  // The folder may have been moved or removed since, and another may now have its name; equal
  // device and inode numbers show that the path still leads to it.
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return std::nullopt;
  return path;
}

}  // namespace corvinex::private_folder
