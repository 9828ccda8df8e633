#include "workspace/harness_nofollow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvinex::harness::nofollow {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The name as a C string, or nothing when it is not a single name.
std::optional<std::string> c_name(std::string_view name) {
  if (!single_name(name)) return std::nullopt;
  return std::string(name);
}

Unexpected<Error> last_error() {
  return {Error::last()};
}
Unexpected<Error> invalid() {
  return {Error::invalid_input()};
}

Io<struct stat> status(int dir, std::string_view name) {
  auto n = c_name(name);
  if (!n) return invalid();
  struct stat st {};
  if (::fstatat(dir, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return st;
}

Io<void> unlink_with(int dir, std::string_view name, int flags) {
  auto n = c_name(name);
  if (!n) return invalid();
  if (::unlinkat(dir, n->c_str(), flags) != 0) return last_error();
  return {};
}

Io<void> rename_with(int from_dir, std::string_view from, int to_dir, std::string_view to, unsigned flags) {
  auto f = c_name(from);
  auto t = c_name(to);
  if (!f || !t) return invalid();
  if (::renameat2(from_dir, f->c_str(), to_dir, t->c_str(), flags) != 0) return last_error();
  return {};
}

FileId identity(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool single_name(std::string_view name) {
  // A NUL byte would silently cut the name short at the system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error Error::last() {
  return Error{errno};
}

std::string Error::text() const {
  return number == 0 ? "Invalid input" : std::strerror(number);
}

Io<Fd> open(int dir, std::string_view name) {
  auto n = c_name(name);
  if (!n) return invalid();
  Fd fd(::openat(dir, n->c_str(), kFolderFlags));
  if (!fd) return last_error();
  return fd;
}

Io<Fd> create(int dir, std::string_view name) {
  auto n = c_name(name);
  if (!n) return invalid();
  Fd fd(::openat(dir, n->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return last_error();
  return fd;
}

Io<bool> make_mode(int dir, std::string_view name, mode_t mode) {
  auto n = c_name(name);
  if (!n) return invalid();
  if (::mkdirat(dir, n->c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  return last_error();
}

Io<void> rename(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  return rename_with(from_dir, from, to_dir, to, 0);
}

Io<void> rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to) {
  return rename_with(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

Io<void> link(int dir, std::string_view existing, std::string_view new_name) {
  auto e = c_name(existing);
  auto n = c_name(new_name);
  if (!e || !n) return invalid();
  if (::linkat(dir, e->c_str(), dir, n->c_str(), 0) != 0) return last_error();
  return {};
}

Io<void> unlink(int dir, std::string_view name) {
  return unlink_with(dir, name, 0);
}

Io<void> remove_dir(int dir, std::string_view name) {
  return unlink_with(dir, name, AT_REMOVEDIR);
}

namespace {

// Folders of a tree being removed whose descriptors stay open: the deepest few. Shallower ones are opened
// again by name from the nearest open ancestor when the removal climbs back to them, so a tree of any depth
// needs only a bounded number of descriptors.
constexpr std::size_t kOpenLevels = 32;

// One folder on the way down: its name in its parent, its identity when it was first opened, and its
// descriptor while it is among the deepest open levels.
struct Level {
  std::string name;
  FileId id;
  Fd fd;
};

class TreeRemoval {
 public:
  explicit TreeRemoval(int base) : base_(base) {}

  // Removes the folder `name` of the base folder with everything in it.
  Io<void> run(std::string_view name) {
    if (auto entered = enter(base_, name); !entered) return entered;
    while (!levels_.empty()) {
      auto folder = descriptor(levels_.size() - 1);
      if (!folder) return unexpected(folder.error());
      auto names = entries(*folder);
      if (!names) return unexpected(names.error());
      bool descended = false;
      for (const auto& entry : *names) {
        auto removed = unlink_with(*folder, entry, 0);
        if (removed) continue;
        const int number = removed.error().number;
        if (number == ENOENT) continue;
        if (number != EPERM && number != EISDIR) return removed;
        if (auto entered = enter(*folder, entry); !entered) return entered;
        descended = true;
        break;
      }
      if (descended) continue;
      // Emptied: climb back to the parent and remove the folder there.
      const std::string emptied = std::move(levels_.back().name);
      levels_.pop_back();
      auto parent = levels_.empty() ? Io<int>(base_) : descriptor(levels_.size() - 1);
      if (!parent) return unexpected(parent.error());
      if (auto removed = unlink_with(*parent, emptied, AT_REMOVEDIR); !removed) return removed;
    }
    return {};
  }

 private:
  // Opens a child folder as the new deepest level, closing the level that falls out of the open window.
  Io<void> enter(int parent, std::string_view name) {
    auto child = open(parent, name);  // refuses a link: nothing is ever followed
    if (!child) return unexpected(child.error());
    auto identity = id_of(child->get());
    if (!identity) return unexpected(identity.error());
    levels_.push_back(Level{std::string(name), *identity, std::move(*child)});
    if (levels_.size() > kOpenLevels) levels_[levels_.size() - 1 - kOpenLevels].fd.reset();
    return {};
  }

  // The descriptor of level `at`, opened again by name from the nearest open ancestor when it was closed.
  // A folder that is no longer the one first met there (moved or swapped meanwhile) stops the removal.
  Io<int> descriptor(std::size_t at) {
    std::size_t from = at + 1;
    while (from > 0 && !levels_[from - 1].fd) --from;
    for (std::size_t i = from; i <= at; ++i) {
      const int parent = i == 0 ? base_ : levels_[i - 1].fd.get();
      auto child = open(parent, levels_[i].name);
      if (!child) return unexpected(child.error());
      auto identity = id_of(child->get());
      if (!identity) return unexpected(identity.error());
      if (!(*identity == levels_[i].id)) return unexpected(Error{ESTALE});
      levels_[i].fd = std::move(*child);
      if (i >= kOpenLevels) levels_[i - kOpenLevels].fd.reset();
    }
    return levels_[at].fd.get();
  }

  int base_;
  std::vector<Level> levels_;
};

}  // namespace

Io<void> remove_all(int dir, std::string_view name) {
  auto first = unlink_with(dir, name, 0);
  if (first) return {};
  const int number = first.error().number;
  if (number == ENOENT) return {};
  if (number != EPERM && number != EISDIR) return first;
  // A folder: emptied level by level through descriptors held relative to each other.
  return TreeRemoval(dir).run(name);
}

Io<FileId> id(int dir, std::string_view name) {
  auto st = status(dir, name);
  if (!st) return unexpected(st.error());
  return identity(*st);
}

Io<FileId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return identity(st);
}

Io<bool> is_link(int dir, std::string_view name) {
  auto st = status(dir, name);
  if (!st) return unexpected(st.error());
  return S_ISLNK(st->st_mode);
}

Io<std::vector<std::string>> entries(int dir) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    Error error = Error::last();
    ::close(copy);
    return unexpected(error);
  }
  // fdopendir shares the offset with the caller's descriptor through the duplicate: start from the top.
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

Io<std::optional<Fd>> read_file(int dir, std::string_view name) {
  auto st = status(dir, name);
  if (!st) return unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::optional<Fd>();
  Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::optional<Fd>();
    return last_error();
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return last_error();
  if (!S_ISREG(now.st_mode)) return std::optional<Fd>();
  return std::optional<Fd>(std::move(fd));
}

Io<Fd> open_absolute(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return invalid();
  Fd current(::open("/", kFolderFlags));
  if (!current) return last_error();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view component(text.data() + at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return invalid();
    auto child = open(current.get(), component);
    if (!child) return child;
    current = std::move(*child);
  }
  return current;
}

}  // namespace corvinex::harness::nofollow
