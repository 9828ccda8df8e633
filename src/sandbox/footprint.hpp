// What an installed vendor CLI is made of (its file, its package, its interpreter and that interpreter's
// Homebrew kegs), refused when any of it lies where agents may write, and written out as sandbox rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sandbox/rules.hpp"

namespace corvinex::sandbox {

// One file (literal) or one folder tree (subpath) the CLI needs to read and execute.
struct Open {
  std::filesystem::path path;
  bool subpath = false;

  // "(allow file-read* process-exec* FILTER)", or with exclusions
  // "(allow file-read* process-exec* (require-all FILTER (require-not (require-any EXCLUSIONS))))".
  Result<Rule> rule(const std::vector<Filter>& exclusions) const;
  bool operator==(const Open&) const = default;
};

// The checked footprint: the CLI file first, and the interpreter whose kegs the rules add.
struct Footprint {
  std::vector<Open> opens;
  std::optional<std::filesystem::path> interpreter;
};

// The vendor state folders, and the folders among them that stay usable for an installed CLI (Claude's
// own ".claude/local" when it is a real folder, or a link that reaches nothing private).
struct VendorDirs {
  std::vector<std::filesystem::path> state;
  std::vector<std::filesystem::path> exceptions;
};

// The Homebrew prefixes looked at, in order.
struct BrewPrefixes {
  std::filesystem::path first = "/opt/homebrew";
  std::filesystem::path second = "/usr/local";
};

// True when the CLI's footprint can be computed and is accepted, with the home folder from HOME.
bool cli_runnable(const std::filesystem::path& cli, const std::string& path_var,
                  const std::vector<std::filesystem::path>& writable);

// The footprint's rules: one per Open, then at most one Homebrew rule. "Installed CLI refused",
// "Installed CLI unavailable", "Installed CLI lookup unavailable" or "Invalid folder path".
Result<Rules> exec_rules(const std::filesystem::path& cli, const std::filesystem::path& home,
                         const std::string& path_var, const std::vector<std::filesystem::path>& writable,
                         const BrewPrefixes& prefixes = {});

Result<Footprint> cli_opens(const std::filesystem::path& cli, const std::filesystem::path& home,
                            const std::string& path_var, const std::vector<std::filesystem::path>& writable);

// The interpreter of a CLI file, none when it is not a script; refuses an interpreter that only folders
// agents may write provide.
Result<std::optional<std::filesystem::path>> script_interpreter(
    const std::filesystem::path& script, const std::string& path_var,
    const std::vector<std::filesystem::path>& writable);

// The interpreter the script's "#!" line names, looked up through `path_var` for env as the start of the CLI
// outside the sandbox looks it up (connect::interpreter).
std::optional<std::filesystem::path> interpreter(const std::filesystem::path& script,
                                                 const std::string& path_var);

// The package folder whose "package.json" declares the script among its "bin" entries.
std::optional<std::filesystem::path> package_of(const std::filesystem::path& script,
                                                const std::filesystem::path& home);

// The first of the four folders above `path` that holds a "package.json" file.
std::optional<std::filesystem::path> nearest_package(const std::filesystem::path& path);

// Folders never taken as a package: the root, the home folder and its ancestors, and the shared prefixes.
bool shared(const std::filesystem::path& folder, const std::filesystem::path& home);

Result<Footprint> checked(std::vector<Open> opens, std::optional<std::filesystem::path> interpreter,
                          const std::filesystem::path& home,
                          const std::vector<std::filesystem::path>& writable);

VendorDirs vendor_state_dirs(const std::filesystem::path& home);

// True when agents could change the prefix's TLS configuration or certificates.
bool brew_etc_writable(const std::filesystem::path& prefix,
                       const std::vector<std::filesystem::path>& writable);

}  // namespace corvinex::sandbox
