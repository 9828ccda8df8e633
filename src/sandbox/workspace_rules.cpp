/*
 * Builds lists of sandbox rules from paths below the user's home folder and, for the harness copy,
 * from a JSON list of files. The deny rules are written for a folder as spelled and again for what
 * it resolves to, so that a link does not lead around them. The allow rules go the other way and
 * are given only for paths that resolve to themselves. TRY passes a failed filter or rule up at
 * once, so a caller gets the whole list or an error.
 */
#include "sandbox/workspace_rules.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "cli/cli_path.hpp"
#include "sandbox/footprint.hpp"
#include "workspace/harness.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

// These names directly below the root are exempt from the last deny in root_rules only; its two
// other denies still cover them.
constexpr std::array<std::string_view, 4> kReserved{"Initiatives", "Projects", "TerminalState", "Terminals"};
const std::vector<std::string> kLaunchable{"command", "tool",   "term",    "terminal", "workflow",
                                           "jar",     "webloc", "inetloc", "fileloc"};

// The root directory and every non-empty name below it.
std::size_t component_count(const fs::path& path) {
  // "/Users/me/Corvinex" counts 4: one for the root directory, which relative_path() leaves out,
  // and three names. A trailing slash yields an empty name, which is skipped, so both spellings
  // have the same depth.
  std::size_t count = path.native().starts_with('/') ? 1 : 0;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") ++count;
  return count;
}

// Appends three denies to `out`. The depth passed to the patterns must be that of this very
// `root`, so a resolved root needs a call of its own.
Result<void> root_rules(Rules& out, const fs::path& root) {
  const std::size_t depth = component_count(root);
  Filter scripts_scope = TRY(subpath(root));
  out.push_back(
      {Action::Deny, {"file-write*"}, {require_all({scripts_scope, patterns::connection_script()})}});
  // All three conditions must hold, so this rule does not stop a plain file from being written
  // directly in the root.
  out.push_back({Action::Deny,
                 {"file-write*"},
                 {require_all({scripts_scope, patterns::workspace_child(depth), vnode_type("DIRECTORY")})}});
  // A write to Projects/a below the root escapes the third deny, since one reserved folder that
  // matches is enough to make require_not fail.
  std::vector<Filter> reserved;
  for (auto name : kReserved) reserved.push_back(TRY(subpath(root / name)));
  out.push_back(
      {Action::Deny,
       {"file-write*"},
       {require_all({scripts_scope, patterns::workspace_below(depth), require_not(require_any(reserved))})}});
  return ok();
}

}  // namespace

Result<Bundle> read_bundle(std::string_view description) {
  constexpr const char* kInvalid = "Invalid tovra bundle allowlist";
  auto parsed = json::parse_strict(description);
  if (!parsed || !parsed->is_object()) return fail(kInvalid);
  auto include = parsed->find("include");
  if (include == parsed->end() || !include->is_array()) return fail(kInvalid);
  Bundle bundle;
  // One entry that is not a text rejects the whole list, while an empty list is valid.
  for (const auto& entry : *include) {
    if (!entry.is_string()) return fail(kInvalid);
    bundle.include.push_back(entry.get<std::string>());
  }
  return bundle;
}

Result<Rules> connection_rules(const fs::path& home) {
  Rules out;
  const fs::path root = home / "Corvinex";
  TRY(root_rules(out, root));
  if (auto resolved = paths::canonical(root); resolved && resolved->native() != root.native())
    TRY(root_rules(out, *resolved));

  out.push_back({Action::Deny, {"file-write*"}, {patterns::launchable_file(kLaunchable)}});

  std::vector<fs::path> installs = connect::fallback_dirs(home, "claude");
  for (auto& folder : connect::fallback_dirs(home, "codex")) installs.push_back(std::move(folder));
  // std::unique drops only neighbours, hence the sort. A folder listed for both CLIs is then
  // fenced once.
  std::sort(installs.begin(), installs.end());
  installs.erase(std::unique(installs.begin(), installs.end(),
                             [](const fs::path& a, const fs::path& b) { return paths::same(a, b); }),
                 installs.end());
  for (const auto& folder : installs) {
    TRY(fence(out, folder));
    if (auto resolved = paths::canonical(folder); resolved && resolved->native() != folder.native())
      TRY(fence(out, *resolved));
  }

  const fs::path agents = home / "Library/LaunchAgents";
  TRY(fence(out, agents));
  if (auto resolved = paths::canonical(agents)) TRY(fence(out, *resolved));
  return out;
}

Result<Rules> install_rules(const fs::path& cli, const fs::path& home, const std::string& child_path,
                            const std::vector<fs::path>& footprint) {
  // Items outside these folders get no rule here. With no exceptions the result is empty, though a
  // failure of cli_opens is still passed up.
  const auto exceptions = vendor_state_dirs(home).exceptions;
  Footprint opens = TRY(cli_opens(cli, home, child_path, footprint));
  Rules out;
  for (const auto& open : opens.opens) {
    bool inside = false;
    for (const auto& folder : exceptions) inside = inside || paths::inside(open.path, folder);
    if (inside) out.push_back(TRY(open.rule(patterns::secret_names())));
  }
  return out;
}

Result<Rules> tovra_root_rules(const fs::path& home) {
  return tovra_root_rules(home, tovra_install::claude_dir, harness::description());
}

Result<Rules> tovra_root_rules(const fs::path& home, const ClaudeDir& claude_dir,
                               std::string_view description) {
  // Read before any folder is looked up, so a malformed description is an error even where there
  // is no Claude folder. A missing folder below just gives no rules.
  Bundle bundle = TRY(read_bundle(description));
  Rules out;
  auto claude = claude_dir(home);
  if (!claude) return out;
  auto real_claude = paths::canonical(*claude);
  if (!real_claude) return out;
  const fs::path root = *real_claude / "corvinex-tovra";
  // The Claude folder is already resolved here, so a difference can come only from the last name,
  // and then nothing is allowed.
  auto real_root = paths::canonical(root);
  if (!real_root || real_root->native() != root.native()) return out;

  // Starts with the root, which is thus readable even if no entry passes. As a set it gives
  // "bin/a" and "bin/b" one rule for their shared folder.
  std::set<fs::path> folders{root};
  for (const auto& entry : bundle.include) {
    const fs::path relative(entry);
    // An absolute entry would replace `root` in the join below and name a file elsewhere.
    if (relative.has_root_directory() || relative.has_root_name()) continue;
    const fs::path file = root / relative;
    auto real = paths::canonical(file);
    // An entry with ".." or a link in it resolves to another spelling and is skipped; the
    // remaining entries still count.
    if (!real || real->native() != file.native()) continue;
    Filter read = TRY(literal(file));
    out.push_back({Action::Allow, {"file-read*"}, {read}});
    // Only the first name counts: "bin/run" may be executed, "lib/bin/run" may not.
    if (!relative.empty() && *relative.begin() == "bin")
      out.push_back({Action::Allow, {"process-exec*"}, {std::move(read)}});
    // The break relies on the nearest folder coming first, and keeps folders above the root out of
    // the set.
    for (const auto& above : ancestors(file)) {
      if (!paths::inside(above, root)) break;
      folders.insert(above);
    }
  }
  for (const auto& folder : folders) {
    // A literal filter names the folder itself, so unlisted files in it gain nothing from this
    // rule.
    Filter listed = TRY(literal(folder));
    out.push_back({Action::Allow, {"file-read*"}, {std::move(listed)}});
  }
  return out;
}

}  // namespace corvinex::sandbox
