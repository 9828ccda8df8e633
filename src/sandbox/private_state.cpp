/*
 * Builds deny rules from folder lists and from what is on disk at the time of the call.
 * isolation_rules turns hidden, visible and read-only paths straight into filters.
 * private_state_rules starts from a set of protected paths, denies each, and walks the folders
 * below them to deny the targets of links as well, because a rule on the folder does not cover a
 * target outside it. Files and links created after the call are not seen by the walk.
 */
#include "sandbox/private_state.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "grants/workspace_roots.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = ".claude.json.";

bool backup_name(std::string_view name) {
  return name.size() >= kBackupPrefix.size() && name.starts_with(kBackupPrefix);
}

// The names of a folder's entries in listing order; none when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one to the callers.
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// The walk compares every entry it visits with a few fixed folders, so the comparison splits the texts in
// place: whole components, empty and "." ones skipped (as paths::same does for paths without "..").
bool same_components(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& text) -> std::string_view {
    while (!text.empty()) {
      std::size_t slash = text.find('/');
      std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (!part.empty() && part != ".") return part;
    }
    return {};
  };
  // The split below drops slashes, so without this test "/a" would equal "a".
  if (a.starts_with('/') != b.starts_with('/')) return false;
  for (;;) {
    std::string_view x = next(a), y = next(b);
    if (x != y) return false;
    // Both texts ran out together, since x equals y here: "/a//b/." and "/a/b" match, while "/a"
    // and "/a/b" differ at the second component.
    if (x.empty()) return true;
  }
}

bool one_of(const fs::path& path, const std::vector<fs::path>& list) {
  for (const auto& item : list)
    if (same_components(path.native(), item.native())) return true;
  return false;
}

}  // namespace

Result<Rules> private_state_rules(const fs::path& home, const fs::path& private_dir) {
  return private_state_rules(home, private_dir, tovra_install::claude_dir);
}

Result<Rules> isolation_rules(const Isolation& isolation) {
  if (isolation.visible.empty() || isolation.hidden.empty()) return fail("Session has no initiative folder");
  std::vector<Filter> visible;
  for (const auto& path : isolation.visible) visible.push_back(TRY(subpath(path)));
  Rules out;
  // Each hidden path carries the exclusion of all visible ones, so a visible folder inside a
  // hidden one is not matched by the deny.
  for (const auto& hidden : isolation.hidden) {
    Filter inside = TRY(subpath(hidden));
    out.push_back({Action::Deny,
                   {"file-read*", "file-write*"},
                   {require_all({std::move(inside), require_not(require_any(visible))})}});
  }
  for (const auto& path : isolation.read_only) {
    Filter inside = TRY(subpath(path));
    out.push_back({Action::Deny, {"file-write*"}, {std::move(inside)}});
  }
  return out;
}

Result<Rules> private_state_rules(const fs::path& home, const fs::path& private_dir,
                                  const ClaudeDir& claude_dir) {
  fs::path claude = TRY(claude_dir(home));
  const auto state_roots = corvinex_roots(home, {"TerminalState"});
  const auto terminal_roots = corvinex_roots(home, {"Terminals"});

  // Paths are kept as text, which merges duplicates, such as a Claude folder that is
  // home/".claude" itself, and lets the walk look up the ones that need a rule.
  std::set<std::string> protect{(home / ".claude").native(), (home / ".codex").native(),
                                (home / ".claude.json").native(), claude.native()};
  for (const auto& root : state_roots) protect.insert(root.native());
  for (const auto& root : terminal_roots) protect.insert(root.native());
  if (auto resolved = paths::canonical(claude)) protect.insert(resolved->native());

  std::vector<fs::path> walk(protect.begin(), protect.end());
  // A name is judged on its bytes: a backup whose name no profile can carry refuses the profile rather than
  // being left unhidden.
  for (const auto& name : entry_names(home))
    if (backup_name(name)) walk.push_back(home / name);

  Filter exempt = TRY(subpath(private_dir));
  Rules out;
  auto deny = [&](const fs::path& path) -> Result<void> {
    Filter inside = TRY(subpath(path));
    out.push_back({Action::Deny,
                   {"file-read*", "file-write*"},
                   {require_all({std::move(inside), require_not(exempt)})}});
    return ok();
  };

  // same_components does not interpret "..", so it is removed here first.
  const fs::path exempt_dir = private_dir.lexically_normal();
  while (!walk.empty()) {
    fs::path path = std::move(walk.back());
    walk.pop_back();
    // The private folder is neither denied nor entered, so links inside it add no rule for their
    // targets.
    if (same_components(path.native(), exempt_dir.native())) continue;
    // Replacing invalid bytes never makes or unmakes the ASCII prefix, so the raw name is judged.
    if (protect.contains(path.native()) || backup_name(path.filename().native())) TRY(deny(path));
    // Terminal-state roots get their deny above but are not searched for links.
    if (one_of(path, state_roots)) continue;
    struct stat info {};
    const bool examined = ::lstat(path.c_str(), &info) == 0;
    const bool link = examined && S_ISLNK(info.st_mode);
    // A terminal root that is a real folder is not searched either; one that is a link goes on so
    // that its target is denied.
    if (one_of(path, terminal_roots) && !link) continue;
    if (link) {
      // The target is denied but not walked, so links that form a circle cannot keep the loop
      // going. A link without a resolvable target adds nothing here.
      if (auto target = paths::canonical(path)) TRY(deny(*target));
      continue;
    }
    // The type comes from lstat, so a link to a folder never counts as a folder.
    if (examined && S_ISDIR(info.st_mode))
      for (const auto& name : entry_names(path)) walk.push_back(path / name);
  }
  return out;
}

}  // namespace corvinex::sandbox
