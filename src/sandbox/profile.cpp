/*
 * Assembles a complete sandbox profile as an ordered rule list and renders it to text. The last
 * matching rule decides, so order carries meaning: profile_rules starts from a general deny, adds
 * the allows for system, vendor, CLI and granted folders, and then adds the denies that must hold
 * even inside a grant. vendor_state returns its allows and denies apart for this reason, and the
 * two halves are placed at different points. Paths are resolved on disk while the rules are built,
 * and the first step that fails ends the build with its error.
 */
#include "sandbox/profile.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>

#include "base/paths.hpp"
#include "cli/cli_path.hpp"
#include "sandbox/footprint.hpp"
#include "sandbox/workspace_rules.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kSystemFolders{"/usr/lib",
                                                          "/usr/bin",
                                                          "/usr/libexec",
                                                          "/usr/share",
                                                          "/bin",
                                                          "/sbin",
                                                          "/System",
                                                          "/Library/Frameworks",
                                                          "/private/var/db/dyld",
                                                          "/private/etc/ssl",
                                                          "/private/var/select"};
// These lie inside folders that kSystemFolders opens for execution, so their deny has to come
// after that allow.
constexpr std::array<std::string_view, 6> kDeniedTools{"/usr/bin/open",         "/usr/bin/osascript",
                                                       "/bin/launchctl",        "/usr/bin/launchctl",
                                                       "/usr/bin/sandbox-exec", "/usr/bin/security"};
// In both name lists a dot decides the filter made in vendor_state: "history.jsonl" becomes a
// single file, "projects" a whole tree. A folder with a dot in its name would not get its contents
// opened.
constexpr std::array<std::string_view, 10> kClaudeState{
    "projects",     "sessions",    "todos",     "statsig", "debug",
    "file-history", "paste-cache", "telemetry", "usage",   "history.jsonl"};
constexpr std::array<std::string_view, 10> kCodexState{
    "auth.json", "auth.json.lock", "auth.lock",     "log",          "logs",
    "sessions",  "cache",          "history.jsonl", "version.json", "models_cache.json"};

// Fixed paths are absolute and plain, so building their filters cannot fail.
Filter fixed_literal(std::string_view path) {
  return std::move(literal(fs::path(path))).value();
}
Filter fixed_subpath(std::string_view path) {
  return std::move(subpath(fs::path(path))).value();
}

Rule rule(Action action, std::vector<std::string> operations, std::vector<Filter> filters = {}) {
  return Rule{action, std::move(operations), std::move(filters)};
}

// Used three ways: readable, not writable, and left out of the later read denies on secrets, so
// certificate checks keep working when a secret pattern matches one of these paths.
std::vector<Filter> trust() {
  return {fixed_subpath("/etc/ssl"), fixed_subpath("/private/etc/ssl"),
          fixed_subpath("/System/Library/Keychains"), fixed_literal("/Library/Keychains/System.keychain")};
}

std::vector<Filter> global_names(std::initializer_list<const char*> names) {
  std::vector<Filter> out;
  for (const char* name : names) out.push_back(global_name(name));
  return out;
}

// Entries of a folder in listing order that are links whose target can be made canonical, with that target.
std::vector<std::pair<std::string, fs::path>> linked_entries(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // lstat looks at the entry itself; stat would follow the link and hide that it is one.
    if (::lstat((folder / name).c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    if (auto target = paths::canonical(folder / name)) out.emplace_back(std::move(name), std::move(*target));
  }
  ::closedir(dir);
  return out;
}

// Denies just the paths below the folder that also match the memory pattern; the rest of the
// folder is untouched.
Result<Rule> memory_rule(const fs::path& folder) {
  Filter below = TRY(subpath(folder));
  return rule(Action::Deny, {"file-write*"}, {require_all({std::move(below), patterns::memory_folder()})});
}

Result<void> add_base(Rules& out, const ProfileRequest& request) {
  // Must stay first: it is the fallback for whatever no later rule matches.
  out.push_back(rule(Action::Deny, {"default"}));
  out.push_back(rule(Action::Allow, {"process-fork"}));
  out.push_back(rule(Action::Allow, {"sysctl-read"}));
  out.push_back(rule(Action::Allow, {"signal"}, {target_self()}));
  // Has no filter, so attributes of any path can be read unless a later rule denies it.
  out.push_back(rule(Action::Allow, {"file-read-metadata"}));
  out.push_back(rule(Action::Allow, {"file-read*"},
                     {fixed_literal("/"), fixed_literal("/dev/null"), fixed_literal("/dev/urandom"),
                      fixed_literal("/dev/random")}));
  out.push_back(
      rule(Action::Allow, {"file-write*"}, {fixed_literal("/dev/null"), fixed_literal("/dev/dtracehelper")}));
  // With port 8080 the filter is "localhost:8080"; other hosts and ports are not opened by this
  // rule.
  out.push_back(
      rule(Action::Allow, {"network-outbound"}, {remote_tcp("localhost:" + std::to_string(request.port))}));
  out.push_back(rule(Action::Allow, {"mach-lookup"}, global_names({"com.apple.dnssd.service"})));
  out.push_back(rule(Action::Allow, {"file-read*"}, trust()));
  out.push_back(rule(Action::Deny, {"file-write*"}, trust()));
  out.push_back(
      rule(Action::Allow, {"mach-lookup"}, global_names({"com.apple.trustd", "com.apple.trustd.agent"})));
  return ok();
}

}  // namespace

std::vector<std::string_view> vendor_state_names(Vendor vendor) {
  const auto& state = vendor == Vendor::Claude ? kClaudeState : kCodexState;
  // The views point into constant arrays, so they stay valid after the return.
  return {state.begin(), state.end()};
}

Result<VendorState> vendor_state(Vendor vendor, const fs::path& home,
                                 const std::optional<Isolation>& isolation) {
  const bool claude = vendor == Vendor::Claude;
  // An isolated session works on its private folder in place of the one in the home folder, and
  // the rest of the function follows that choice.
  const fs::path dir = isolation ? isolation->private_dir : home / (claude ? ".claude" : ".codex");
  struct stat info {};
  // Refused only when the folder exists and is a link. A failed lstat, as for a folder not created
  // yet, lets the rules be built.
  if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    return fail("Vendor config must not be a symlink");

  const auto& state = claude ? kClaudeState : kCodexState;
  std::vector<Filter> names;
  for (auto name : state) {
    Result<Filter> made =
        name.find('.') != std::string_view::npos ? literal(dir / name) : subpath(dir / name);
    names.push_back(TRY(std::move(made)));
  }
  // The default folder has its JSON file beside it in the home folder, while another folder holds
  // it inside: "/h/.claude" gives "/h/.claude.json", and "/p/s1" gives "/p/s1/.claude.json".
  const fs::path claude_json =
      paths::same(dir, home / ".claude") ? home / ".claude.json" : dir / ".claude.json";

  VendorState out;
  Filter folder = TRY(subpath(dir));
  out.allow.push_back(rule(Action::Allow, {"file-read*"}, {folder}));
  out.allow.push_back(rule(Action::Allow, {"file-write*"}, names));
  if (claude) {
    Filter json = TRY(literal(claude_json));
    out.allow.push_back(rule(Action::Allow, {"file-read*"}, {std::move(json)}));
  }

  // Writes outside the state names are already closed by default. The explicit deny matters when a
  // granted folder contains this one, because it comes later than the grant.
  out.deny.push_back(
      rule(Action::Deny, {"file-write*"}, {require_all({folder, require_not(require_any(names))})}));
  // Exact paths, not trees: the folders above cannot themselves be renamed or removed, which would
  // move the vendor folder away, while files beside it keep their own rules.
  std::vector<Filter> above;
  for (const auto& ancestor : ancestors(dir)) above.push_back(TRY(literal(ancestor)));
  out.deny.push_back(rule(Action::Deny, {"file-write*"}, std::move(above)));
  const fs::path projects = dir / "projects";
  out.deny.push_back(TRY(memory_rule(projects)));
  Filter projects_entry = TRY(literal(projects));
  // The contents of "projects" stay writable through the allow above; this protects the folder
  // entry itself from being replaced.
  out.deny.push_back(rule(Action::Deny, {"file-write*"}, {std::move(projects_entry)}));
  Filter projects_tree = TRY(subpath(projects));
  out.deny.push_back(rule(Action::Deny, {"file-write*"},
                          {require_all({std::move(projects_tree), patterns::project_entry()})}));
  // A project entry that is a link leads to a path the rules on "projects" do not name, so the
  // target needs its own. The target entry and its memory folder are closed to writes, not the
  // whole target.
  for (const auto& [name, target] : linked_entries(projects)) {
    Filter exact = TRY(literal(target));
    out.deny.push_back(rule(Action::Deny, {"file-write*"}, {std::move(exact)}));
    out.deny.push_back(TRY(memory_rule(target)));
  }
  if (claude) {
    Filter json = TRY(literal(claude_json));
    out.deny.push_back(rule(Action::Deny, {"file-write*"}, {std::move(json)}));
  }
  // Links directly in the vendor folder also lead outside its tree, so their targets are closed to
  // writes. State names are skipped because the CLI has to write there.
  for (const auto& [name, target] : linked_entries(dir)) {
    if (std::find(state.begin(), state.end(), name) != state.end()) continue;
    Filter below = TRY(subpath(target));
    out.deny.push_back(rule(Action::Deny, {"file-write*"}, {std::move(below)}));
  }
  return out;
}

Result<Rules> profile_rules(const ProfileRequest& request, const ClaudeDir& claude_dir) {
  auto home = paths::canonical(request.home);
  if (!home) return fail("No home folder");
  auto cli = paths::canonical(request.cli);
  if (!cli) return fail("Installed CLI lookup unavailable");
  // Each grant is resolved once: every rule below names the folder this found.
  std::vector<FolderGrant> grants;
  for (const auto& grant : request.grants)
    grants.push_back(TRY(request.canonical_grants ? revalidate(grant, *home) : normalize(grant, *home)));
  // The folders agents may write: those of the request plus the read-write grants. The CLI lookup
  // and both CLI rule builders below judge against this one list, so it must be complete before
  // they run.
  std::vector<fs::path> footprint = request.writable_folders;
  for (const auto& grant : grants)
    if (grant.mode == GrantMode::ReadWrite) footprint.push_back(grant.path);

  Rules out;
  TRY(add_base(out, request));

  // Kept until after the grants, where its deny half is appended.
  std::optional<VendorState> state;
  if (request.vendor) {
    state = TRY(vendor_state(*request.vendor, *home, request.isolation));
    append(out, std::move(state->allow));
  }

  if (request.claude_folder) {
    // Both spellings get rules when the folder is reached through a link; when they are the same
    // text, one entry is enough.
    std::vector<fs::path> folders{*request.claude_folder};
    if (auto resolved = paths::canonical(*request.claude_folder);
        resolved && resolved->native() != request.claude_folder->native())
      folders.push_back(*resolved);
    for (const auto& folder : folders) {
      Filter file = TRY(literal(folder / ".claude.json"));
      out.push_back(rule(Action::Allow, {"file-read*"}, {file}));
      out.push_back(rule(Action::Deny, {"file-write*"}, {std::move(file)}));
    }
  }

  out.push_back(
      rule(Action::Allow, {"mach-lookup"}, global_names({"com.apple.system.opendirectoryd.libinfo"})));
  out.push_back(rule(Action::Allow, {"system-info"}));
  out.push_back(rule(Action::Allow, {"file-read*"},
                     {fixed_literal("/private/etc/passwd"), fixed_literal("/private/etc/group"),
                      fixed_subpath("/private/var/db/timezone"),
                      fixed_literal("/Library/Preferences/.GlobalPreferences.plist")}));

  // An exact filter on the folder lets it be listed without opening the files in it. The root has
  // no parent to name.
  if (cli->has_relative_path()) {
    Filter parent = TRY(literal(cli->parent_path()));
    out.push_back(rule(Action::Allow, {"file-read-data"}, {std::move(parent)}));
  }
  if (request.launch_folder) {
    Filter launch = TRY(subpath(*request.launch_folder));
    out.push_back(rule(Action::Allow, {"file-read*", "file-write*"}, {std::move(launch)}));
  }
  out.push_back(rule(
      Action::Allow, {"mach-lookup"},
      global_names({"com.apple.system.notification_center", "com.apple.logd", "com.apple.system.logger"})));
  for (auto folder : kSystemFolders)
    out.push_back(rule(Action::Allow, {"file-read*", "process-exec*"}, {fixed_subpath(folder)}));

  // The same search path goes to exec_rules and install_rules, so both look for the interpreter in
  // the same places.
  const std::string child_path = connect::child_path(*cli, footprint);
  Rules cli_rules = TRY(exec_rules(*cli, *home, child_path, footprint));
  append(out, std::move(cli_rules));

  // A read-only grant simply gets no write rule and falls back to the general deny.
  for (const auto& valid : grants) {
    Filter folder = TRY(subpath(valid.path));
    out.push_back(rule(Action::Allow, {"file-read*", "process-exec*"}, {folder}));
    if (valid.mode == GrantMode::ReadWrite)
      out.push_back(rule(Action::Allow, {"file-write*"}, {std::move(folder)}));
  }

  // Placed after the grants, so a granted folder that contains a secret one does not open it.
  // Writing is denied throughout; reading is denied except for the certificate paths.
  for (const auto& secret : secrets(*home)) {
    Filter folder = TRY(subpath(secret));
    out.push_back(rule(Action::Deny, {"file-write*"}, {folder}));
    out.push_back(rule(Action::Deny, {"file-read*"},
                       {require_all({std::move(folder), require_not(require_any(trust()))})}));
  }
  out.push_back(rule(Action::Deny, {"file-write*"}, patterns::secret_names()));
  out.push_back(
      rule(Action::Deny, {"file-read*"},
           {require_all({require_any(patterns::secret_names()), require_not(require_any(trust()))})}));
  // Repeats the list of tools after the system folders and the grants, since either could allow
  // their execution.
  for (auto tool : kDeniedTools) out.push_back(rule(Action::Deny, {"process-exec*"}, {fixed_literal(tool)}));
  out.push_back(rule(Action::Deny, {"network*"}, {remote_unix_socket()}));
  out.push_back(
      rule(Action::Deny, {"mach-lookup"},
           global_names({"com.apple.securityd", "com.apple.SecurityServer", "com.apple.security.agent"})));

  // Comes after the grants: with the home folder granted read-write, an earlier deny would be
  // overridden and the vendor configuration would become writable.
  if (state) append(out, std::move(state->deny));

  // Isolation follows every allow added by this function itself, so neither a grant nor the launch
  // folder can reopen a hidden path. private_dir is exempted, as the vendor rules above depend on
  // it.
  if (request.isolation) {
    Rules hidden = TRY(isolation_rules(*request.isolation));
    append(out, std::move(hidden));
    Rules private_state = TRY(private_state_rules(*home, request.isolation->private_dir, claude_dir));
    append(out, std::move(private_state));
    Rules connections = TRY(connection_rules(*home));
    append(out, std::move(connections));
  }
  Rules installs = TRY(install_rules(*cli, *home, child_path, footprint));
  append(out, std::move(installs));
  return out;
}

Result<Rules> profile_rules(const ProfileRequest& request) {
  return profile_rules(request, tovra_install::claude_dir);
}

Result<std::string> profile_with(const ProfileRequest& request) {
  return profile_with(request, tovra_install::claude_dir);
}

Result<std::string> profile_with(const ProfileRequest& request, const ClaudeDir& claude_dir) {
  // A failure in any rule is returned as it is, so no partial profile is ever rendered.
  Rules rules = TRY(profile_rules(request, claude_dir));
  return std::string(kProfileVersion) + render(rules);
}

}  // namespace corvinex::sandbox
