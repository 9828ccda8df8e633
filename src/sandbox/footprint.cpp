/*
 * Works out which files and folders an installed CLI needs in order to run, and turns them into
 * allow rules. exec_rules drives it: cli_opens follows the CLI to its interpreter and owning
 * package, checked refuses the set when it touches vendor state or a writable folder, and
 * Open::rule turns each remaining entry into a rule. An interpreter in a Homebrew Cellar adds read
 * access to its kegs and TLS files. No state is kept between calls, so an answer describes the
 * file system as it stood during that call.
 */
#include "sandbox/footprint.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "cli/cli_path.hpp"
#include "cli/cli_start.hpp"
#include "grants/grants.hpp"
#include "sandbox/installed_file.hpp"
#include "sandbox/macho.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRefused = "Installed CLI refused";
constexpr const char* kUnavailable = "Installed CLI unavailable";
constexpr const char* kLookupUnavailable = "Installed CLI lookup unavailable";

// A package.json of exactly this size is still read; one byte more and package_of finds no
// package.
constexpr std::size_t kPackageJsonLimit = 1024 * 1024;
// Counts the script's own folder: for /a/b/c/d/e/cli.js the search covers /a/b/c/d/e up to /a/b
// and never reaches /a.
constexpr int kPackageLevels = 4;

// An interpreter in one of these gets no rule of its own; cli_opens looks past it for the program
// the launcher really starts.
constexpr std::array<std::string_view, 5> kSystemFolders{"/usr/bin", "/bin", "/usr/libexec", "/usr/sbin",
                                                         "/sbin"};
constexpr std::array<std::string_view, 7> kSharedFolders{
    "/usr", "/usr/local", "/opt/homebrew", "/opt", "/Applications", "/Library", "/Users"};
constexpr std::array<std::string_view, 4> kReserved{"Initiatives", "Projects", "TerminalState", "Terminals"};

bool system_program(const fs::path& path) {
  for (auto folder : kSystemFolders)
    if (paths::inside(path, fs::path(folder))) return true;
  return false;
}

// The path and then its canonical form when that exists and differs.
void with_canonical(std::vector<fs::path>& out, const fs::path& path) {
  out.push_back(path);
  if (auto resolved = paths::canonical(path); resolved && !paths::same(*resolved, path))
    out.push_back(*resolved);
}

bool overlaps(const fs::path& a, const fs::path& b) {
  return paths::inside(a, b) || paths::inside(b, a);
}

bool tls_name(std::string_view name) {
  if (name == "ca-certificates") return true;
  constexpr std::string_view kOpenSsl = "openssl@";
  if (!name.starts_with(kOpenSsl) || name.size() == kOpenSsl.size()) return false;
  for (char c : name.substr(kOpenSsl.size()))
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// `base` joined with a relative entry, component by component; an absolute entry is never joined.
std::optional<fs::path> join_relative(const fs::path& base, std::string_view entry) {
  fs::path relative(entry);
  // The path operator / drops its left side when the right side is absolute, so such an entry
  // would escape the package folder.
  if (relative.has_root_directory() || relative.has_root_name()) return std::nullopt;
  return base / relative;
}

}  // namespace

// Exclusions are folded into the same filter as "this path and none of those", so the rule stays a
// single allow whatever its place in the list.
Result<Rule> Open::rule(const std::vector<Filter>& exclusions) const {
  Result<Filter> made = subpath ? sandbox::subpath(path) : literal(path);
  Filter filter = TRY(std::move(made));
  Rule out{Action::Allow, {"file-read*", "process-exec*"}, {}};
  if (exclusions.empty()) {
    out.filters.push_back(std::move(filter));
  } else {
    out.filters.push_back(require_all({std::move(filter), require_not(require_any(exclusions))}));
  }
  return out;
}

std::optional<fs::path> interpreter(const fs::path& script, const std::string& path_var) {
  return connect::interpreter(script, path_var);
}

// Has three outcomes: the interpreter's path, an empty optional for a file that does not begin
// with "#!", or a failure. Callers must keep the last two apart, since the empty one means the
// file runs by itself.
Result<std::optional<fs::path>> script_interpreter(const fs::path& script, const std::string& path_var,
                                                   const std::vector<fs::path>& writable) {
  if (auto found = interpreter(script, path_var)) return std::optional<fs::path>(std::move(*found));
  int error = 0;
  Fd fd = installed::open_regular(script, error);
  if (!fd && error == ENOENT) return fail(kLookupUnavailable);
  char head[2];
  if (fd && installed::read_at(fd.get(), 0, sizeof head, head) && !(head[0] == '#' && head[1] == '!'))
    return std::optional<fs::path>();
  // The search is repeated with the path entries found_in_dropped yields for the writable folders.
  // A hit there means an interpreter exists but may not be used, hence refused rather than
  // unavailable.
  std::string dropped = connect::found_in_dropped(script, writable);
  if (!dropped.empty() && interpreter(script, dropped)) return fail(kRefused);
  return fail(kUnavailable);
}

std::optional<fs::path> nearest_package(const fs::path& path) {
  fs::path folder = path.parent_path();
  for (int level = 0; level < kPackageLevels; ++level) {
    struct stat info {};
    if (::stat((folder / "package.json").c_str(), &info) == 0 && S_ISREG(info.st_mode)) return folder;
    fs::path up = folder.parent_path();
    // The root is its own parent and a relative path runs out to an empty one; both end the climb.
    if (up == folder || up.empty()) return std::nullopt;
    folder = std::move(up);
  }
  return std::nullopt;
}

// True for folders too broad to open whole as a package: the root, any folder that holds the home
// folder, and the common install roots. A stray package.json in one of them must not open
// everything below it.
bool shared(const fs::path& folder, const fs::path& home) {
  if (!folder.has_relative_path()) return true;
  if (paths::inside(home, folder)) return true;
  for (auto name : kSharedFolders)
    if (paths::same(folder, fs::path(name))) return true;
  return false;
}

// Lying below a package.json is not enough: one of its "bin" entries must resolve to this very
// script. The entry is made canonical but `script` is not, so callers need to pass a canonical
// path for a match.
std::optional<fs::path> package_of(const fs::path& script, const fs::path& home) {
  auto package = nearest_package(script);
  if (!package || shared(*package, home)) return std::nullopt;
  int error = 0;
  Fd fd = installed::open_regular(*package / "package.json", error);
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_size > static_cast<off_t>(kPackageJsonLimit))
    return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (!installed::read_at(fd.get(), 0, text.size(), text.data())) return std::nullopt;
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto bin = parsed->find("bin");
  if (bin == parsed->end()) return std::nullopt;
  std::vector<std::string> entries;
  if (bin->is_string()) {
    entries.push_back(bin->get<std::string>());
  } else if (bin->is_object()) {
    for (const auto& [name, value] : bin->items())
      if (value.is_string()) entries.push_back(value.get<std::string>());
  }
  for (const auto& entry : entries) {
    auto joined = join_relative(*package, entry);
    if (!joined) continue;
    if (auto resolved = paths::canonical(*joined); resolved && paths::same(*resolved, script)) return package;
  }
  return std::nullopt;
}

// State folders are listed both as written and as resolved, so a linked ~/.claude is recognised
// under either path. ~/.claude/local, which can hold an installed CLI, is the one place that may
// be exempted.
VendorDirs vendor_state_dirs(const fs::path& home) {
  VendorDirs out;
  with_canonical(out.state, home / ".claude");
  with_canonical(out.state, home / ".codex");
  std::vector<fs::path> reserved;
  for (auto name : kReserved) with_canonical(reserved, home / "Corvinex" / name);

  const fs::path local = home / ".claude/local";
  auto real = paths::canonical(local);
  if (!real) return out;
  bool excepted = false;
  // No link at "local" itself: it is the plain subfolder of wherever ~/.claude really is.
  if (auto claude = paths::canonical(home / ".claude"); claude && paths::same(*real, *claude / "local")) {
    excepted = true;
  } else if (!paths::inside(home, *real)) {
    excepted = true;
    for (const auto* list : {&out.state, &reserved})
      for (const auto& folder : *list) excepted = excepted && !overlaps(*real, folder);
  }
  if (excepted) with_canonical(out.exceptions, local);
  return out;
}

// One bad entry refuses the whole footprint. Code the sandbox may run must not lie where the
// sandbox may write, or a launch could alter what later launches execute.
Result<Footprint> checked(std::vector<Open> opens, std::optional<fs::path> interpreter, const fs::path& home,
                          const std::vector<fs::path>& writable) {
  const VendorDirs dirs = vendor_state_dirs(home);
  for (const auto& open : opens) {
    bool in_state = false, excepted = false;
    for (const auto& folder : dirs.state) in_state = in_state || paths::inside(open.path, folder);
    for (const auto& folder : dirs.exceptions) excepted = excepted || paths::inside(open.path, folder);
    if (in_state && !excepted) return fail(kRefused);
    for (const auto& folder : writable) {
      if (paths::inside(open.path, folder)) return fail(kRefused);
      // A folder opened whole also reaches writable folders below it; a single file has nothing
      // below it, so only subpaths need this direction.
      if (open.subpath && paths::inside(folder, open.path)) return fail(kRefused);
    }
  }
  return Footprint{std::move(opens), std::move(interpreter)};
}

Result<Footprint> cli_opens(const fs::path& cli, const fs::path& home, const std::string& path_var,
                            const std::vector<fs::path>& writable) {
  std::vector<Open> opens{{cli, false}};
  // Despite its name, `script` holds the interpreter. When empty, the CLI file alone is opened.
  auto script = TRY(script_interpreter(cli, path_var, writable));
  if (!script) return checked(std::move(opens), std::nullopt, home, writable);
  if (auto package = package_of(cli, home)) opens.push_back({*package, true});
  if (!system_program(*script)) {
    opens.push_back({*script, false});
    return checked(std::move(opens), script, home, writable);
  }
  // A launcher run by a system shell: the real program is the package's own ".bin" entry of the same name.
  auto package = nearest_package(cli);
  // nearest_package is used here without the "bin" check of package_of, so the shared-folder test
  // has to be repeated.
  if (package && shared(*package, home)) package.reset();
  const fs::path name = cli.filename();
  if (!package || name.empty()) return checked(std::move(opens), std::nullopt, home, writable);
  auto launcher = connect::executable(*package / "node_modules/.bin" / name);
  // The resolved launcher must still lie in the package. For a package /x/tool and a CLI named
  // tool, /x/tool/node_modules/.bin/tool may be a link leading out of it.
  if (!launcher || !paths::inside(*launcher, *package))
    return checked(std::move(opens), std::nullopt, home, writable);
  auto second = TRY(script_interpreter(*launcher, path_var, writable));
  if (!second || system_program(*second)) return checked(std::move(opens), std::nullopt, home, writable);
  // The launcher often belongs to a nested package of its own, which is opened besides the outer
  // one.
  if (auto owner = package_of(*launcher, home)) opens.push_back({*owner, true});
  opens.push_back({*launcher, false});
  opens.push_back({*second, false});
  return checked(std::move(opens), second, home, writable);
}

// Tells whether a writable folder reaches the TLS configuration below the prefix's etc, which
// exec_rules is about to make readable.
bool brew_etc_writable(const fs::path& prefix, const std::vector<fs::path>& writable) {
  const fs::path etc = prefix / "etc";
  for (const auto& folder : writable) {
    if (paths::inside(etc, folder)) return true;
    if (paths::inside(folder, etc)) {
      auto below = folder.lexically_normal().lexically_relative(etc.lexically_normal());
      // Only the first component below etc counts: a writable etc/openssl@3/certs gives true
      // through "openssl@3", while etc/nginx does not.
      if (!below.empty() && tls_name(below.begin()->native())) return true;
    }
  }
  DIR* dir = ::opendir(etc.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!unicode::valid_utf8(name) || !tls_name(name)) continue;
    // An entry may be a link out of etc, so its target is compared with the writable folders in
    // both directions.
    auto resolved = paths::canonical(etc / name);
    if (!resolved) continue;
    for (const auto& folder : writable) found = found || overlaps(*resolved, folder);
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

Result<Rules> exec_rules(const fs::path& cli, const fs::path& home, const std::string& path_var,
                         const std::vector<fs::path>& writable, const BrewPrefixes& prefixes) {
  Footprint footprint = TRY(cli_opens(cli, home, path_var, writable));
  Rules out;
  for (const auto& open : footprint.opens) out.push_back(TRY(open.rule({})));
  if (!footprint.interpreter) return out;
  for (const fs::path* prefix : {&prefixes.first, &prefixes.second}) {
    // An interpreter outside both Cellars gets no extra rule, and the first prefix that matches
    // ends the loop.
    if (!paths::inside(*footprint.interpreter, *prefix / "Cellar")) continue;
    auto kegs = brew_kegs(*footprint.interpreter, *prefix);
    if (!kegs) return fail(kRefused);
    for (const auto& keg : *kegs)
      for (const auto& folder : writable)
        if (overlaps(keg, folder)) return fail(kRefused);
    if (brew_etc_writable(*prefix, writable)) return fail(kRefused);
    // Grants reading without process-exec*, unlike the rules made from the footprint.
    Rule rule{Action::Allow, {"file-read*"}, {}};
    for (const auto& keg : *kegs) rule.filters.push_back(TRY(subpath(keg)));
    rule.filters.push_back(TRY(subpath(*prefix / "etc/ca-certificates")));
    rule.filters.push_back(TRY(patterns::openssl_files(*prefix)));
    out.push_back(std::move(rule));
    break;
  }
  return out;
}

// Runs the full rule construction and drops the result, so it agrees with exec_rules for the same
// arguments and default prefixes. A refusal and a failed lookup both give false.
bool cli_runnable(const fs::path& cli, const std::string& path_var, const std::vector<fs::path>& writable) {
  auto folder = home();
  if (!folder) return false;
  auto real = paths::canonical(*folder);
  return real && exec_rules(cli, *real, path_var, writable).ok();
}

}  // namespace corvinex::sandbox
