// Where an installed vendor CLI is looked for besides the user's shell, the executable test, the process-wide
// cache of found CLIs, and the PATH a CLI child runs with, from which every folder an agent may write is
// removed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::connect {

// A found CLI: its canonical path and the search path it is run with. Folders that agents may write are still
// in `search_path`; `child_path` removes them when a child starts.
struct Cli {
  std::filesystem::path path;
  std::string search_path;
  bool operator==(const Cli&) const = default;
};

// The found-CLI cache, one per process, never written to disk. Only the lookup changes it.
Guarded<std::map<Vendor, Cli>>& FOUND();

// The canonical path of `path` when it is absolute and names a regular file with an execute bit.
std::optional<std::filesystem::path> executable(const std::filesystem::path& path);

// The fixed places a CLI named `name` is installed to, in the order they are tried; those below the home
// folder only when it is known. `fallback_dirs` gives the folder of each, in the same order.
std::vector<std::filesystem::path> fallbacks(const std::optional<std::filesystem::path>& home,
                                             std::string_view name);
std::vector<std::filesystem::path> fallback_dirs(const std::optional<std::filesystem::path>& home,
                                                 std::string_view name);

// True when `path` as given, or where it leads, lies inside one of `folders` (whole components compared). For
// a path that does not exist (yet) that is where its existing part leads, with the rest as written; an
// absolute path whose way cannot be told counts as inside.
bool inside(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// The PATH for a CLI found at `candidate` (canonically `canonical`): their folders first, then the shell's
// PATH when the shell gave one, else the fallback folders, the application's PATH and the system folders.
std::string child_path_for(const std::filesystem::path& candidate, const std::filesystem::path& canonical,
                           const std::optional<std::string>& shell_path,
                           const std::vector<std::filesystem::path>& fallback_locations,
                           const std::optional<std::string>& app_path);

// The PATH for a CLI that was not found through a shell, built from the fixed places alone (those below the
// home folder only when HOME is set).
std::string unresolved_path(const std::filesystem::path& cli);

// `path` (a colon-separated list) with only its absolute entries that lie outside `writable`: the PATH of
// every child started outside the sandbox goes through here (paths::search_path, with `inside`). Relative and
// empty entries go, since they name folders below wherever the child runs.
std::string path_outside(std::string_view path, const std::vector<std::filesystem::path>& writable);

// `path` through `path_outside` with every folder agents may write now (sandbox::writable_folders).
Result<std::string> path_outside_now(const shell::App& app, std::string_view path);

// The program's own environment for a child it starts outside the sandbox: its PATH through `path_outside`,
// paths::kSystemPath when no entry is kept or it has none.
std::vector<std::string> environment_outside(const std::vector<std::filesystem::path>& writable);

// The PATH for a child that runs `cli`: the cached one when the CLI was found, else `unresolved_path`,
// through `path_outside`.
std::string child_path(const std::filesystem::path& cli, const std::vector<std::filesystem::path>& writable);

// The entries that `child_path` drops, joined with ":". Never waits for the cache: while another thread holds
// it, the PATH is rebuilt instead.
std::string found_in_dropped(const std::filesystem::path& cli,
                             const std::vector<std::filesystem::path>& writable);

}  // namespace corvinex::connect
