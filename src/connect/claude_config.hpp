// The one edit the application makes to Claude Code's own ".claude.json": a folder's trust flag, written so
// that every other byte of every value, the key order, the permission bits and the final line feed stay as
// they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvinex::claude_trust {

// Claude's configuration is refused above this size, on disk and as read.
inline constexpr std::uintmax_t kConfigLimit = 64ull * 1024 * 1024;

// One JSON object as its members in source order, each value kept as the exact raw text it had in the source.
// Only this level is split; nested objects and arrays inside a value keep their own layout.
class Ordered {
 public:
  struct Member {
    std::string key;  // unescaped
    std::string raw;  // the value's JSON text, without the whitespace around it
  };

  // Fails with a short description ("expected a JSON object", "duplicate key", ...) that never reaches a
  // user.
  static Result<Ordered> parse(std::string_view text);

  // Replaces the raw value of `key` in place, or appends the member at the end.
  void set(std::string_view key, std::string raw);

  // The object in the two-space layout for nesting `level`, without a final line feed; nothing when the
  // result would not be valid JSON.
  std::optional<std::string> emit(int level) const;

  const std::string* find(std::string_view key) const;
  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

// The configuration's text, none when the file does not exist, or a message ending "; nothing was written".
Result<std::optional<std::string>> read_config(const std::filesystem::path& path);

// Points at which a test lands a concurrent write during an edit; the program passes none.
struct Hooks {
  std::function<void()> before_change_check = {};  // before the target is first checked for a change
  std::function<void()> before_replace = {};       // after that check, before the new file is swapped in
  std::function<void()> after_swap = {};           // after the swap, before what it brought out is looked at
};

// Replaces `target` with `bytes` through a temporary file beside it that is synced and renamed over it,
// keeping the target's permission bits (0600 for a new file). Temporary files of this target's naming that a
// crashed replacement left (see files::remove_stale_temporaries) are removed first. Always true on success.
Result<bool> replace_file(const std::filesystem::path& target, std::string_view bytes);

// Whether the configuration's entry of `folder_key` under "projects" has "hasTrustDialogAccepted" true, read
// with the edit's own scanner (a repeated key takes its last value; text it cannot read trusts nothing).
bool trusts(std::string_view text, std::string_view folder_key);

// Sets "hasTrustDialogAccepted" to true in the entry of `folder_key` under "projects". True when the file was
// replaced, false when the folder was already trusted. A file that changes while the edit is prepared is read
// again, three attempts in all. `hooks` let a test land a concurrent write at the worst moments.
// The new text, synced beside the file, is swapped in (RENAME_EXCHANGE) while the file in place is still the
// one it was made from, with that text. When what the swap brought out is not that file (by device and
// inode), or that file was written into since, it is a newer write and goes back in place, and the edit
// starts again from it; so does a write that lands over the new file or into it. A file other than the new
// one, as it was written, and the one the text was made from, unchanged, is never removed.
Result<bool> write_trust(const std::filesystem::path& config, std::string_view folder_key,
                         const Hooks& hooks = {});

}  // namespace corvinex::claude_trust
