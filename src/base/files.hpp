// Whole-file helpers: atomic replacement and bounded reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvinex::files {

struct ReplaceOptions {
  mode_t mode = 0600;  // permissions of the new file (umask does not apply)
  bool sync = true;    // fsync the file before the rename and the folder after it
  // First remove the temporary files of this target that saves which crashed left (see
  // remove_stale_temporaries).
  bool clear_stale = false;
};

// How long a temporary file of a save must stay unchanged before a later save takes it for the remains of a
// crashed one: far longer than any save takes, so a save running in another process is never disturbed.
inline constexpr std::chrono::minutes kStaleTemporary{2};

// Whether `name` is `prefix`, 16 lower-case hexadecimal digits and ".tmp": a temporary name that a save made
// with that prefix and 8 random bytes.
bool is_temporary_name(std::string_view name, std::string_view prefix);

// Removes from the open folder `folder` the temporary files that saves which crashed left there: regular
// files of this user whose names `ours` recognises, unchanged for kStaleTemporary. Links are not followed;
// anything else, and anything recent, stays. Failures are ignored: they change nothing for the save.
void remove_stale_temporaries(int folder, const std::function<bool(std::string_view name)>& ours);

// The names in the open folder `folder` but "." and "..", read through a descriptor of its own (so the
// folder's own offset is untouched); none when it cannot be read.
std::optional<std::vector<std::string>> names_in(int folder);

// Syncs the open file or folder `fd` to disk; false when that fails (errno tells why).
bool sync(int fd);
// Opens `folder` and syncs it, so that a rename into it is on disk; false when either fails.
bool sync_folder(const std::filesystem::path& folder);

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
