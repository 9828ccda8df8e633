/*
 * Builds the PATH that a CLI child runs with and takes out the folders agents may write. The list
 * comes from the cache of found CLIs or is put together from the CLI's own folder, the fixed
 * install places, the program's PATH and the system folders. Each entry is then judged both by its
 * text and by where its links lead, and an absolute one that cannot be followed counts as
 * writable. The cache behind FOUND is the only state shared between calls, and it is read under
 * its lock.
 */
#include "cli/cli_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/unicode.hpp"
#include "grants/grants.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

// The longest version accepted below has 21 characters: "v", three parts of six digits and two
// dots. The rest is room for white space.
constexpr std::size_t kNvmAliasLimit = 64;

// Keeps empty pieces: "/a::/b" gives three, and an empty text gives one. The pieces are views, so
// the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

// Components as written: "." and empty ones (doubled or trailing slashes) drop out, ".." stays a component of
// its own. Folding ".." away would judge "W/later/../../bin" by its text, while the file system follows
// "later" wherever it leads once someone makes it a link.
std::vector<std::string> written_components(const fs::path& path) {
  // The root "/" of an absolute path is a component too, so an absolute path never matches a
  // relative one.
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.string());
  }
  return out;
}

bool inside_as_written(const fs::path& path, const fs::path& folder) {
  auto p = written_components(path);
  auto f = written_components(folder);
  // Compares whole components, so "/w/ab" is not inside "/w/a", while a folder is inside itself.
  // The size test keeps `std::equal` from reading past the end of `p`.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

bool same_as_written(const fs::path& a, const fs::path& b) {
  return written_components(a) == written_components(b);
}

std::optional<fs::path> resolve(const fs::path& path) {
  // With a null buffer realpath allocates the result, which is freed below once it has been
  // copied. It fails when any part of the path is missing.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Where an absolute path leads: its canonical form, or that of its longest part that exists with the rest
// appended as written. None when that cannot be told: a part that exists but does not resolve (a link to
// nowhere yet, which someone may make lead into a writable folder; a folder that cannot be searched), or a
// ".." in the part that does not exist, which climbs out of whatever that part becomes.
std::optional<fs::path> leads_to(const fs::path& path) {
  if (auto resolved = resolve(path)) return resolved;
  auto parts = written_components(path.relative_path());
  // Tries the whole path first and drops one component per round, down to "/" alone. For
  // "/w/new/bin" where only "/w" exists, the rounds with 3 and 2 parts find nothing, the one with
  // 1 resolves "/w", and "new/bin" is appended to the result.
  for (std::size_t kept = parts.size() + 1; kept-- > 0;) {
    fs::path head("/");
    for (std::size_t i = 0; i < kept; ++i) head /= parts[i];
    struct stat st {};
    // lstat sees a link itself, even one that points nowhere. With stat such a link would look
    // missing and its name would be taken as plain text.
    if (::lstat(head.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::nullopt;
    }
    auto out = resolve(head);
    if (!out) return std::nullopt;
    for (std::size_t i = kept; i < parts.size(); ++i) {
      if (parts[i] == "..") return std::nullopt;
      *out /= parts[i];
    }
    return out;
  }
  return std::nullopt;
}

// The plain version that nvm's default alias names ("20.11.1" or "v20.11.1"), if it names one.
std::optional<std::string> nvm_default_version(const fs::path& home) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO.
  Fd fd(::open((home / ".nvm/alias/default").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  auto read = files::read_prefix(fd.get(), kNvmAliasLimit);
  if (!read) return std::nullopt;
  std::string text = std::move(read).value();
  if (!unicode::valid_utf8(text)) return std::nullopt;
  std::string_view version = unicode::trim(text);
  if (version.starts_with('v')) version.remove_prefix(1);
  auto parts = split(version, '.');
  if (parts.size() != 3) return std::nullopt;
  for (auto part : parts) {
    if (part.empty() || part.size() > 6) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(version);
}

// The cached PATH of `cli`, or the one built without a shell when it is not cached or the cache cannot be
// read.
std::string path_for(const fs::path& cli, bool wait_for_cache) {
  auto from = [&](std::map<Vendor, Cli>& found) -> std::optional<std::string> {
    for (const auto& [vendor, entry] : found)
      if (paths::same(entry.path, cli)) return entry.search_path;
    return std::nullopt;
  };
  std::optional<std::string> cached;
  if (wait_for_cache) {
    // `from` copies the search path while the guard still holds the lock. A lock that fails leaves
    // `cached` empty, and the PATH is rebuilt.
    if (auto guard = FOUND().lock(); guard.ok()) cached = from(**guard);
  } else if (auto guard = FOUND().try_lock()) {
    cached = from(**guard);
  }
  return cached ? std::move(*cached) : unresolved_path(cli);
}

}  // namespace

Guarded<std::map<Vendor, Cli>>& FOUND() {
  // Built on the first call, which the language makes safe across threads, and so usable from
  // other static initialisers.
  static Guarded<std::map<Vendor, Cli>> found("Installed CLI lookup unavailable");
  return found;
}

std::optional<fs::path> executable(const fs::path& path) {
  // A relative path would depend on the working directory at the time of the call.
  if (!path.is_absolute()) return std::nullopt;
  auto resolved = resolve(path);
  if (!resolved) return std::nullopt;
  struct stat st {};
  // Any one of the owner, group and other execute bits is enough; whether this process may run the
  // file is not asked here.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return std::nullopt;
  return resolved;
}

std::vector<fs::path> fallbacks(const std::optional<fs::path>& home, std::string_view name) {
  std::vector<fs::path> out;
  if (home && name == "claude") out.push_back(*home / ".claude/local" / name);
  if (home) out.push_back(*home / ".local/bin" / name);
  out.push_back(fs::path("/opt/homebrew/bin") / name);
  out.push_back(fs::path("/usr/local/bin") / name);
  if (home) {
    for (const char* folder : {".npm-global/bin", ".volta/bin", ".bun/bin", "Library/pnpm"})
      out.push_back(*home / folder / name);
    // Reads the alias file on each call, so a changed default shows up the next time. "20.11.1"
    // leads to ".nvm/versions/node/v20.11.1/bin".
    if (auto version = nvm_default_version(*home))
      out.push_back(*home / ".nvm/versions/node" / ("v" + *version) / "bin" / name);
  }
  return out;
}

std::vector<fs::path> fallback_dirs(const std::optional<fs::path>& home, std::string_view name) {
  std::vector<fs::path> out;
  for (const auto& location : fallbacks(home, name)) out.push_back(location.parent_path());
  return out;
}

bool inside(const fs::path& path, const std::vector<fs::path>& folders) {
  // A relative path has to exist to be followed, and is then resolved from the working directory.
  auto resolved = path.is_absolute() ? leads_to(path) : resolve(path);
  for (const auto& folder : folders) {
    if (inside_as_written(path, folder)) return true;
    if (resolved && inside_as_written(*resolved, folder)) return true;
  }
  // Reached when no folder matched. An absolute path that cannot be followed, such as a link to
  // nowhere, still counts as inside, because it could come to lead into one of the folders.
  return path.is_absolute() && !resolved;
}

std::string child_path_for(const fs::path& candidate, const fs::path& canonical_path,
                           const std::optional<std::string>& shell_path,
                           const std::vector<fs::path>& fallback_locations,
                           const std::optional<std::string>& app_path) {
  // The two differ when the CLI was found through a link: the first is the link's folder, the
  // second that of the real file.
  std::vector<std::string> entries{candidate.parent_path().string(), canonical_path.parent_path().string()};
  if (shell_path) {
    for (auto entry : split(*shell_path, ':')) entries.emplace_back(entry);
  } else {
    for (const auto& location : fallback_locations) entries.push_back(location.parent_path().string());
    if (app_path)
      for (auto entry : split(*app_path, ':')) entries.emplace_back(entry);
    for (const char* system : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) entries.emplace_back(system);
  }

  // Holds views into `entries`, which must not change from here on.
  std::vector<std::string_view> kept;
  for (const auto& entry : entries) {
    if (!entry.starts_with('/')) continue;
    bool seen = false;
    // Compares text only: "/usr/bin/" after "/usr/bin" is dropped, but a link to the same folder
    // stays. The first spelling keeps its place in the search order.
    for (auto earlier : kept) seen = seen || same_as_written(earlier, entry);
    if (!seen) kept.push_back(entry);
  }
  // A folder with a colon in its name cannot be written in a PATH: "/a:b" would be read as "/a"
  // and "b".
  std::erase_if(kept, [](std::string_view entry) { return entry.find(':') != std::string_view::npos; });
  return join(kept);
}

std::string unresolved_path(const fs::path& cli) {
  auto home = sandbox::home();
  std::string name = cli.filename().string();
  // With an empty name the fallback paths end in a slash, and their parent is still the right
  // folder.
  if (!unicode::valid_utf8(name)) name.clear();
  const char* app_path = std::getenv("PATH");
  // `cli` serves as both candidate and canonical path; the repeated folder drops out as a
  // duplicate.
  return child_path_for(cli, cli, std::nullopt, fallbacks(home ? std::optional(*home) : std::nullopt, name),
                        app_path ? std::optional<std::string>(app_path) : std::nullopt);
}

std::string path_outside(std::string_view path, const std::vector<fs::path>& writable) {
  return paths::search_path(path, [&](const fs::path& entry) { return inside(entry, writable); });
}

Result<std::string> path_outside_now(const shell::App& app, std::string_view path) {
  auto writable = TRY(sandbox::writable_folders(app));
  return path_outside(path, writable);
}

std::vector<std::string> environment_outside(const std::vector<fs::path>& writable) {
  const char* own = std::getenv("PATH");
  const std::string path = own ? path_outside(own, writable) : std::string();
  std::vector<std::string> env = proc::current_environment();
  // Removes every PATH entry before one is added, since with two of them the child's choice would
  // depend on which it reads first.
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("PATH="); });
  env.push_back("PATH=" + (path.empty() ? std::string(paths::kSystemPath) : path));
  return env;
}

std::string child_path(const fs::path& cli, const std::vector<fs::path>& writable) {
  return path_outside(path_for(cli, /*wait_for_cache=*/true), writable);
}

std::string found_in_dropped(const fs::path& cli, const std::vector<fs::path>& writable) {
  std::string path = path_for(cli, /*wait_for_cache=*/false);
  auto entries = split(path, ':');
  // The reverse of the test in path_outside: what counts as inside stays. The entries are views
  // into `path`, so they are joined before it goes out of scope.
  std::erase_if(entries, [&](std::string_view entry) { return !inside(entry, writable); });
  return join(entries);
}

}  // namespace corvinex::connect
