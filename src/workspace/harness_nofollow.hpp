// Link-safe file primitives: every operation acts relative to an open folder descriptor and never follows a
// symbolic link at the name it acts on, so a link planted between two steps cannot redirect a write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/fd.hpp"

namespace corvinex::harness::nofollow {

// The operating system's error number of the failing call, or invalid input (a name that is not a single
// name, a path that open_absolute does not accept), which carries no error number.
struct Error {
  int number = 0;  // 0: invalid input

  static Error invalid_input() { return Error{0}; }
  static Error last();  // from errno
  bool is_invalid_input() const { return number == 0; }
  bool operator==(const Error&) const = default;
  // The system's text for the error number, or "Invalid input".
  std::string text() const;
};

template <typename T>
using Io = Expected<T, Error>;

// (device, inode) of one file; equal only when both numbers are.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// `dir` is always borrowed: the caller keeps ownership of the descriptor. Names are single names given as
// raw bytes, not paths: "", ".", "..", and anything holding "/" or a NUL byte is invalid input, refused
// before any system call (".." or "x/link" would reach outside the folder or through a link). Descriptors
// returned are the caller's.

// true when `name` names one entry of a folder and nothing else.
bool single_name(std::string_view name);

// The child folder, opened O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC.
Io<Fd> open(int dir, std::string_view name);
// A new empty file open for writing; anything already at name (a dangling link included) fails with EEXIST.
Io<Fd> create(int dir, std::string_view name);
// true when the folder was made, false when something of any kind already exists at name.
Io<bool> make_mode(int dir, std::string_view name, mode_t mode);
// renameat: replaces an existing target; links at either name are moved or replaced, never followed.
Io<void> rename(int from_dir, std::string_view from, int to_dir, std::string_view to);
// As rename, but an existing target fails with EEXIST instead of being replaced.
Io<void> rename_noreplace(int from_dir, std::string_view from, int to_dir, std::string_view to);
// A second name for the same file in the same folder; a link at `existing` is linked itself.
Io<void> link(int dir, std::string_view existing, std::string_view new_name);
// Removes a file or a link; a folder is refused by the system.
Io<void> unlink(int dir, std::string_view name);
// Removes an empty folder.
Io<void> remove_dir(int dir, std::string_view name);
// Removes a file, a link or a whole folder tree without following any link; a missing name is success.
Io<void> remove_all(int dir, std::string_view name);
// Identity of the entry itself (of a link, the link's own).
Io<FileId> id(int dir, std::string_view name);
// Identity of an open descriptor.
Io<FileId> id_of(int fd);
// true when the entry is a symbolic link; a missing name is an error.
Io<bool> is_link(int dir, std::string_view name);
// The names in the folder as raw bytes, without "." and "..", in the system's order.
Io<std::vector<std::string>> entries(int dir);
// A plain file open for reading, or none when the entry is anything else; never blocks (FIFOs included).
Io<std::optional<Fd>> read_file(int dir, std::string_view name);
// The folder at an absolute path, walked from "/" one name at a time; a link anywhere on the path fails,
// a relative path or a ".." component is invalid input.
Io<Fd> open_absolute(const std::filesystem::path& path);

}  // namespace corvinex::harness::nofollow
