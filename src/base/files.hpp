// Whole-file helpers: atomic replacement and bounded reads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace corvinex::files {

struct ReplaceOptions {
  mode_t mode = 0600;  // permissions of the new file (umask does not apply)
  bool sync = true;    // fsync the file before the rename and the folder after it
};

// Writes `bytes` to a temporary file in the target's folder and renames it over `target`, so a reader sees the
// old or the new content and never a mix. The temporary file is removed on every failure.
// Fails with a short description of the failed step.
Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                            ReplaceOptions options = {});

// Reads an open descriptor to its end, at most `limit` bytes.
Result<std::string> read_all(int fd, std::size_t limit = 16 * 1024 * 1024);

// Reads an open descriptor until its end or until `limit` bytes are read, whichever comes first; the rest is
// left unread. Fails with a short description when a read fails.
Result<std::string> read_prefix(int fd, std::size_t limit);

// Writes every byte, retrying interrupted and short writes; false on any failure (errno tells why).
bool write_all(int fd, std::string_view bytes);

// Reads a regular file of at most `limit` bytes. Fails with "missing" when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = 16 * 1024 * 1024);

}  // namespace corvinex::files
