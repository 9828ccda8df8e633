#include "terminal/terminal_folder.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "approval/approval.hpp"
#include "base/paths.hpp"
#include "sandbox/workspace_roots.hpp"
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

// Renames one entry of the open terminal folder to "<name>.quarantine-<ms>-<id>", never over anything.
Result<void> set_aside(int folder, const std::string& name, long long now_ms) {
  auto id = terminal::new_id();
  if (!id) return not_cleared(id.error());
  const std::string aside = name + ".quarantine-" + std::to_string(now_ms) + "-" + *id;
  if (auto moved = nofollow::rename_noreplace(folder, name, folder, aside); !moved)
    return not_cleared(moved.error().text());
  return ok();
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
  const bool loose_parent = owner_only(parent);
  const bool loose_self = owner_only(path);
  if (loose_parent || loose_self) TRY(quarantine(parent, vendor, loose_parent, loose_self, clock));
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
  if (!folder) return false;
  struct stat st {};
  if (::fstat(folder->get(), &st) != 0) return false;
  if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode) || (st.st_mode & 0077) == 0) return false;
  return ::fchmod(folder->get(), 0700) == 0 && (st.st_mode & 0022) != 0;
}

Result<void> quarantine(const fs::path& terminal_folder, Vendor vendor, bool loose_parent, bool loose_self,
                        const Clock& clock) {
  auto folder = nofollow::open_absolute(terminal_folder);
  if (!folder) return not_cleared(folder.error().text());
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  const std::string own(json_name(vendor));
  if (loose_parent) {
    auto names = nofollow::entries(folder->get());
    if (!names) return not_cleared(names.error().text());
    for (const auto& name : *names) {
      if (name == json_name(Vendor::Claude) || name == json_name(Vendor::Codex)) continue;
      TRY(set_aside(folder->get(), name, now_ms));
    }
  }
  if (loose_self) {
    TRY(set_aside(folder->get(), own, now_ms));
    auto made = nofollow::make_mode(folder->get(), own, 0700);
    if (!made) return not_cleared(made.error().text());
    if (!*made) return not_cleared("the new scratch folder already exists");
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
