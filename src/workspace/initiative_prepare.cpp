// Scope preparation and onboarding. The transcripts link sits in a folder the session's agent can write, so
// it is read, removed and made through a descriptor of that folder held from the scope folder down, never by
// path.
#include "workspace/initiative_prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "approval/approval.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "commands/dispatch.hpp"
#include "grants/grants.hpp"
#include "service/initiative_list.hpp"
#include "shell/agent_caller.hpp"
#include "workspace/harness_nofollow.hpp"
#include "workspace/initiative_tree.hpp"

namespace corvinex::initiative {

namespace nofollow = harness::nofollow;

namespace {

Failure failure(std::string_view text) {
  return fail(std::string(text));
}

// The scope's .tovra/claude/projects, opened from the scope folder one name at a time without following
// links.
Result<Fd> open_projects(const std::filesystem::path& scope) {
  // O_NOFOLLOW guards just the last component of the path, so a link higher up would still be
  // followed. prepare_at passes the canonical path that ensure_dir returned, which held no link
  // when it was resolved.
  Fd current(::open(scope.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return failure(kCannotLink);
  for (std::string_view name : {".tovra", "claude", "projects"}) {
    auto child = nofollow::open(current.get(), name);
    if (!child) return failure(kCannotLink);
    // The child was opened relative to the folder held until now, so that folder's descriptor can
    // be given up here. After three rounds `current` is the projects folder.
    current = std::move(*child);
  }
  return current;
}

// readlinkat neither ends the text with a NUL nor reports a cut-off target. A result that fills
// the whole buffer may therefore be incomplete and counts as unreadable; a 20-byte target gives a
// string of exactly 20 bytes.
std::optional<std::string> read_link_at(int dir, const std::string& name) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t size = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (size < 0 || static_cast<std::size_t>(size) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(size));
  return buffer;
}

// Points the CLI's data folder for the scope at its transcripts folder, keeping a link that already does.
Result<void> link_transcripts(int projects, const std::string& slug,
                              const std::filesystem::path& transcripts) {
  // symlinkat does not replace an existing name: if an entry appears at the slug before this call,
  // the call fails and the session is refused with kCannotLink.
  auto make = [&]() -> Result<void> {
    if (::symlinkat(transcripts.c_str(), projects, slug.c_str()) != 0) return failure(kCannotLink);
    return {};
  };
  struct stat st {};
  // Every failure here is taken as "nothing there". If an entry exists after all, make() still
  // cannot overwrite it.
  if (::fstatat(projects, slug.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return make();
  // A real file or folder at the slug may hold the CLI's own history, so it is left untouched and
  // the caller is told to move it.
  if (!S_ISLNK(st.st_mode)) return failure(kHasHistory);
  // A link that cannot be read counts as a wrong one and is replaced below.
  if (auto content = read_link_at(projects, slug); content && paths::same(*content, transcripts)) return {};
  // With flags 0 this removes the link itself, never what it points at, and fails on a folder.
  if (::unlinkat(projects, slug.c_str(), 0) != 0) return failure(kCannotResetLink);
  return make();
}

// The user's own Claude state in the home folder: what a session must not see. Every backup is taken,
// whatever bytes its name holds: one that no profile can carry refuses the session rather than staying
// visible.
std::vector<std::filesystem::path> claude_state(const std::filesystem::path& home) {
  // These three are listed whether or not they exist. The backup can appear a second time, because
  // the listing below also matches its name.
  std::vector<std::filesystem::path> paths{home / ".claude", home / ".claude.json",
                                           home / ".claude.json.backup"};
  Fd folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    if (auto names = nofollow::entries(folder.get())) {
      for (const auto& name : *names)
        if (name.starts_with(".claude.json.")) paths.push_back(home / name);
    }
  }
  // The count is fixed before the loop because the loop appends to the same vector. Each listed
  // path that resolves is followed by its real location, so a .claude that is a link has its
  // target hidden as well as its name.
  const std::size_t listed = paths.size();
  for (std::size_t i = 0; i < listed; ++i)
    if (auto real = paths::canonical(paths[i])) paths.push_back(*real);
  return paths;
}

}  // namespace

// Works on code points, not bytes: "/home/u/Café" becomes "-home-u-Caf-", with one "-" for the
// two-byte letter. Case is kept and runs of "-" are not shortened.
std::string claude_slug(const std::filesystem::path& path) {
  std::string slug;
  for (char32_t c : unicode::decode(path.native())) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    slug.push_back(keep ? static_cast<char>(c) : '-');
  }
  return slug;
}

// The home folder is resolved first, so the walk starts from a path without links. Only the
// Corvinex step gets the writable list, and with it the chance to be an accepted link; a link at
// "Initiatives" or "Projects" is refused.
Result<std::filesystem::path> onboard_at(const std::filesystem::path& home,
                                         const std::vector<std::filesystem::path>& writable) {
  auto real_home = paths::canonical(home);
  if (!real_home) return failure(kNoHome);
  auto root = ensure_home_dir(*real_home, {"Corvinex"}, writable);
  if (!root) return fail(root.error().detail);
  TRY(ensure_dir(*root, {"Initiatives"}));
  TRY(ensure_dir(*root, {"Projects", std::string(kScratchId)}));
  return *root;
}

Result<json::Ordered> onboard(shell::Window& caller, shell::App& app, approval::Approvals& approvals) {
  // The caller is checked before anything is read or made on disk.
  TRY(agent::guard(caller));
  auto home = TRY(sandbox::home());
  auto writable = TRY(sandbox::writable_folders(app));
  auto root = TRY(onboard_at(home, writable));
  {
    // The grant lock is held until the end of this block, just for seeding the grant; the folders
    // were made before it was taken.
    auto store = TRY(approvals.grant_lock.lock());
    TRY(sandbox::seed_home_grant(app, root));
  }
  return json::Ordered(root.string());
}

Result<sandbox::Scoped> prepare_at(const std::filesystem::path& home,
                                   const std::vector<std::filesystem::path>& writable, const Scope& scope) {
  const bool project = scope.kind == ScopeKind::Project;
  // The id becomes a folder name below, so it is checked before the first folder is made.
  if (!valid_id(project, scope.id)) return failure(kChooseScope);
  auto root = TRY(onboard_at(home, writable));
  auto folder = TRY(ensure_dir(root, {project ? "Projects" : "Initiatives", scope.id}));
  auto transcripts = TRY(ensure_dir(folder, {"transcripts"}));
  TRY(ensure_dir(folder, {".tovra", "memory"}));
  auto claude = TRY(ensure_dir(folder, {".tovra", "claude"}));
  // A walk of its own makes "projects" the first name, where ensure_dir refuses a link. As a later
  // name in a longer walk, a link there would be removed and replaced by a folder.
  TRY(ensure_dir(claude, {"projects"}));
  // open_projects creates nothing, so it has to come after the ensure_dir calls. The slug is built
  // from the canonical folder, the same path that becomes the working folder.
  auto projects = TRY(open_projects(folder));
  TRY(link_transcripts(projects.get(), claude_slug(folder), transcripts));

  // onboard_at resolves home too but returns only the root, so it is resolved again for the Claude
  // state paths.
  auto real_home = paths::canonical(home);
  if (!real_home) return failure(kNoHome);
  sandbox::Scoped scoped;
  scoped.working_folder = folder;
  auto& isolation = scoped.isolation;
  // Both parent folders are hidden whole, and `visible` names the one scope folder inside them.
  // The read_only paths are listed even though nothing here creates them.
  isolation.hidden = {root / "Initiatives", root / "Projects"};
  for (auto& path : claude_state(*real_home)) isolation.hidden.push_back(std::move(path));
  isolation.visible = {folder};
  isolation.private_dir = folder / ".tovra" / "claude";
  isolation.read_only = {folder / ".tovra" / "harness", folder / ".tovra" / "agents.json",
                         folder / ".tovra" / ".staging"};
  return scoped;
}

Result<Prepared> prepare(shell::App& app, const Scope& scope) {
  std::string name;
  {
    // The lock on the names is held for the lookup only, not during the folder work. An unknown
    // scope ends here, before anything is made on disk.
    auto names = TRY(app.state<Initiatives>().names.lock());
    name = TRY(known(*names, scope));
  }
  auto home = TRY(sandbox::home());
  auto writable = TRY(sandbox::writable_folders(app));
  auto scoped = TRY(prepare_at(home, writable, scope));
  return Prepared{std::move(name), std::move(scoped)};
}

Result<void> register_onboard(dispatch::Dispatcher& dispatcher) {
  return dispatcher.handle_now(
      "onboard",
      [](dispatch::Call& call) {
        return onboard(*call.window, *call.app, call.app->state<approval::Approvals>());
      },
      dispatch::Needs{"Approvals", dispatch::has_state<approval::Approvals>(), {}});
}

}  // namespace corvinex::initiative
