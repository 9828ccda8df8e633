#include "terminal/terminal_folder.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "approval/approval.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "grants/workspace_roots.hpp"
#include "terminal/terminal_id.hpp"
#include "workspace/harness_nofollow.hpp"
#include "workspace/initiative_tree.hpp"

namespace corvinex::terminal {
namespace fs = std::filesystem;
namespace nofollow = harness::nofollow;

namespace {

constexpr const char* kChanged = "The folder changed while you were asked; open the terminal again";
constexpr const char* kCannotCreate = "Cannot create terminal folder";
constexpr std::string_view kDeleted = " (deleted)";

Failure not_cleared(const std::string& reason) {
  return fail(std::string(kCannotCreate) +
              ": ~/Corvinex/Terminals could not be cleared of what others could write there (" + reason +
              ")");
}

// The longest file name the system takes.
constexpr std::size_t kNameMax = NAME_MAX;

// "<name>.quarantine-<ms>-<id>", with the old name shown as UTF-8 and cut at a character boundary where the
// whole would not fit in a file name: a long stray name must never stop the clean-up.
std::string quarantine_name(std::string_view name, long long now_ms, const std::string& id) {
  const std::string suffix = ".quarantine-" + std::to_string(now_ms) + "-" + id;
  std::string shown = unicode::lossy(name);
  const std::size_t room = kNameMax - suffix.size();
  if (shown.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  return shown + suffix;
}

// Renames one entry of the open terminal folder to its quarantine name, never over anything; gives that name.
Result<std::string> set_aside(int folder, const std::string& name, long long now_ms) {
  auto id = terminal::new_id();
  if (!id) return not_cleared(id.error());
  std::string aside = quarantine_name(name, now_ms, *id);
  if (auto moved = nofollow::rename_noreplace(folder, name, folder, aside); !moved)
    return not_cleared(moved.error().text());
  return aside;
}

// Sets aside every entry of the open terminal folder but the two scratch folders and what this clean-up set
// aside already.
Result<void> sweep(int folder, long long now_ms, std::set<std::string>& aside) {
  auto names = nofollow::entries(folder);
  if (!names) return not_cleared(names.error().text());
  for (const auto& name : *names) {
    if (name == json_name(Vendor::Claude) || name == json_name(Vendor::Codex) || aside.contains(name))
      continue;
    std::string moved = TRY(set_aside(folder, name, now_ms));
    aside.insert(std::move(moved));
  }
  return ok();
}

// owner_only for an open folder.
bool owner_only_fd(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode) || (st.st_mode & 0077) == 0) return false;
  return ::fchmod(folder, 0700) == 0 && (st.st_mode & 0022) != 0;
}

// The mode of an owned folder that group or others may write, read without following a link; nothing for
// anything else.
std::optional<mode_t> loose_mode(const fs::path& path) {
  auto folder = nofollow::open_absolute(path);
  struct stat st {};
  if (!folder || ::fstat(folder->get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode) || (st.st_mode & 0022) == 0) return std::nullopt;
  return st.st_mode & 07777;
}

// A plain folder of the current user that neither group nor others may write.
bool private_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0022) == 0;
}

}  // namespace

bool cwd_allowed(const fs::path& home, const fs::path& folder) {
  const auto reserved = sandbox::corvinex_roots(
      home, std::vector<std::string>(kReservedFolders.begin(), kReservedFolders.end()));
  std::vector<fs::path> candidates{folder};
  if (auto resolved = paths::canonical(folder)) candidates.push_back(*resolved);
  for (const auto& candidate : candidates) {
    for (const auto& root : reserved) {
      if (paths::inside(root, candidate) || paths::inside(candidate, root)) return false;
    }
  }
  return true;
}

Result<fs::path> terminal_folder(const fs::path& home, Vendor vendor, const std::optional<fs::path>& grant,
                                 const std::vector<fs::path>& writable, const Clock& clock) {
  if (grant && cwd_allowed(home, *grant)) return *grant;
  const std::string name(json_name(vendor));
  auto walked = initiative::ensure_home_dir(home, {"Corvinex", "Terminals", name}, writable);
  if (!walked) return fail(std::string(kCannotCreate) + ": " + walked.error().reason("~"));
  const fs::path path = *walked;
  const fs::path parent = path.parent_path();
  // Folders that others could write are cleared before they are made private (inside the clean-up): one
  // that fails leaves them as they were, so the next open clears them again, never a private folder that
  // still holds a planted file. Then what is only readable by others is tightened too.
  const bool loose_parent = loose_mode(parent).has_value();
  const bool loose_self = loose_mode(path).has_value();
  if (loose_parent || loose_self) TRY(quarantine(parent, vendor, loose_parent, loose_self, clock));
  owner_only(parent);
  owner_only(path);
  const std::pair<std::string, fs::path> checks[] = {{"~/Corvinex/Terminals", parent},
                                                     {"~/Corvinex/Terminals/" + name, path}};
  for (const auto& [label, folder] : checks) {
    if (!private_folder(folder))
      return fail("The terminal folder must be a plain folder only you can write: " + label +
                  " belongs to another user");
  }
  return path;
}

bool owner_only(const fs::path& path) {
  auto folder = nofollow::open_absolute(path);
  return folder && owner_only_fd(folder->get());
}

Result<void> quarantine(const fs::path& terminal_folder, Vendor vendor, bool loose_parent, bool loose_self,
                        const Clock& clock) {
  auto folder = nofollow::open_absolute(terminal_folder);
  if (!folder) return not_cleared(folder.error().text());
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const std::string own(json_name(vendor));
  std::set<std::string> aside;
  if (loose_parent) TRY(sweep(folder->get(), now_ms, aside));
  if (loose_self) {
    const std::string old_self = TRY(set_aside(folder->get(), own, now_ms));
    aside.insert(old_self);
    // Nobody else adds to what was set aside any more.
    if (auto moved = nofollow::open(folder->get(), old_self)) owner_only_fd(moved->get());
    auto made = nofollow::make_mode(folder->get(), own, 0700);
    if (!made) return not_cleared(made.error().text());
    if (!*made) return not_cleared("the new scratch folder already exists");
  }
  if (loose_parent) {
    // Only now is the terminal folder made private; what others planted between the listing and this is
    // set aside too, as they can add nothing more. Should that fail, the folder gets its old mode back, for
    // the next open to clear it again.
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) return not_cleared(std::strerror(errno));
    if (::fchmod(folder->get(), 0700) != 0) return not_cleared(std::strerror(errno));
    if (auto swept = sweep(folder->get(), now_ms, aside); !swept) {
      ::fchmod(folder->get(), st.st_mode & 07777);
      return swept;
    }
  }
  return ok();
}

Result<fs::path> launch_folder(const fs::path& approved, const fs::path& folder) {
  if (paths::same(approval::realpath_best(folder), approved)) return approved;
  return fail(kChanged);
}

Result<Fd> pin_folder(const fs::path& path) {
  Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(kChanged);
  struct stat named {};
  struct stat held {};
  if (::lstat(path.c_str(), &named) != 0 || ::fstat(folder.get(), &held) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return fail(kChanged);
  // The kernel's own name for the handle must be the path itself; a cut or deleted answer proves nothing.
  char buffer[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(folder.get());
  const ssize_t length = ::readlink(proc.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return fail(kChanged);
  const std::string_view current(buffer, static_cast<std::size_t>(length));
  if (current.ends_with(kDeleted) || !paths::same(fs::path(std::string(current)), path))
    return fail(kChanged);
  return folder;
}

}  // namespace corvinex::terminal
