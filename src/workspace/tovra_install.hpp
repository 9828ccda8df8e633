// The harness copy in the user's Claude folder: where that folder is, the wish that a worker thread follows
// to install or remove the copy, and the manifest-guarded sync that never touches a file the program does not
// own.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "workspace/harness_nofollow.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::tovra_install {

// The copy's folder inside the Claude folder, and the manifest next to it.
inline constexpr std::string_view kRootName = "corvinex-tovra";
inline constexpr std::string_view kManifestName = ".corvinex-tovra.json";
// The only owner a manifest of ours names: the application's bundle identifier.
inline constexpr std::string_view kOwner = "io.corvinex.pintel";

inline constexpr std::string_view kRelativeDir =
    "CLAUDE_CONFIG_DIR is a relative folder that cannot be resolved here. Set it to a full path, then "
    "restart "
    "Corvinex";
inline constexpr std::string_view kCannotInstall = "Cannot install the tovra into Claude's folder";
inline constexpr std::string_view kForeignManifest =
    "Claude's folder has a .corvinex-tovra.json Corvinex did not write; the tovra was left as it is";
inline constexpr std::string_view kPathEscaped = "Tovra harness path escaped";

inline constexpr std::string_view kFolderNotPlain = "its folder is a link or is not a folder";
inline constexpr std::string_view kNotOurs = "a file with this name already exists and is not Corvinex's";
inline constexpr std::string_view kChanged = "it was changed after Corvinex installed it";

// One file to have in the Claude folder; `contents` borrows the caller's harness file list.
struct Want {
  std::string path;
  std::string_view contents;
  bool executable = false;
};

// One file left alone, and why.
struct Skipped {
  std::string path;
  std::string reason;
  bool operator==(const Skipped&) const = default;
};

// What the program owns in a Claude folder, as ".corvinex-tovra.json" records it.
struct Manifest {
  std::string owner;
  std::string tovra_sha;
  std::map<std::string, std::string> files;    // path to SHA-256 hex of what was written
  std::map<std::string, std::string> pending;  // what a run is about to write
  std::vector<Skipped> skipped;
  bool operator==(const Manifest&) const = default;
};

// The 40-digit identifier of the shipped harness, fixed at build time.
std::string_view tovra_sha();

// True for agents/x.md and commands/x.md (x without "/", at least 3 bytes): the harness files that also sit
// at their own path in a Claude folder and in a scope's private Claude folder.
bool placed(std::string_view path);

namespace configured {
// CLAUDE_CONFIG_DIR as the login shell sets it, else as this process has it, else none; raw bytes. Computed
// by the first caller (which may run the login shell) and never refreshed.
const std::optional<std::string>& asked();
}  // namespace configured

// The Claude folder: a set, non-blank, absolute value as given (untrimmed); home/".claude" when it is unset
// or blank; the relative-folder message otherwise.
Result<std::filesystem::path> resolve_dir(const std::filesystem::path& home,
                                          const std::optional<std::string>& value);
// resolve_dir with the value asked once per process.
Result<std::filesystem::path> claude_dir(const std::filesystem::path& home);
// The configured folder: none when CLAUDE_CONFIG_DIR is unset or blank, the relative-folder message when it
// is relative.
Result<std::optional<std::filesystem::path>> configured_dir(const std::filesystem::path& home);

// The lock every installation, removal and clean-up in a Claude folder holds, so one runs at a time.
std::mutex& run_lock();

// Records the wish (true install, false remove) and, when it changed, starts a worker thread that applies the
// wish current when it gets the run lock. Never waits; `app` outlives every worker (it lives for the run).
void follow(shell::App& app, bool wish);
// Workers started by follow() that have not ended yet (tests wait for zero).
std::size_t workers_running();

// Installs the copy unless corvinex-tovra is a folder already, then cleans the default folder; reports what
// it left alone on standard error and gives the Claude folder joined with corvinex-tovra. Holds the run lock;
// leaves the wish alone.
Result<std::filesystem::path> ensure_root(shell::App& app, const std::filesystem::path& home);

// The whole copy into Claude folder `claude` (made 0700 with its parents when missing), checked against
// `expected_digest` first.
Result<std::vector<Skipped>> install(const std::filesystem::path& harness,
                                     const std::filesystem::path& claude, std::string_view expected_digest);
// install against the digest of the shipped harness.
Result<std::vector<Skipped>> install(const std::filesystem::path& harness,
                                     const std::filesystem::path& claude);
// Removes the copy; a missing folder has nothing to remove.
Result<std::vector<Skipped>> uninstall(const std::filesystem::path& claude);
// Removes the copy from the folder at a canonical path; `adopt` as for sync().
Result<std::vector<Skipped>> uninstall_real_profile(const std::filesystem::path& path, bool adopt);
// Installs (wish true) or removes the copy in the folder `value` names, then removes the copy from the
// default home/".claude" when that is another folder.
Result<std::vector<Skipped>> apply(const std::filesystem::path& home, const std::optional<std::string>& value,
                                   bool wish, shell::App& app);
// "tovra: left PATH alone: REASON" on standard error, one line per entry.
void report(const std::vector<Skipped>& skipped);

// Brings the folder open at `root` to the wanted files (none: removes the copy) under the manifest's rules;
// `adopt` takes over files an interrupted run had finished writing. Gives the files left alone.
Result<std::vector<Skipped>> sync(int root, const std::vector<Want>& wanted, std::string_view tovra_sha,
                                  bool adopt);

// The manifest's text: two-space indentation, keys in record order, no final line feed.
std::string manifest_text(const Manifest& manifest);
// The manifest read back; none when it is not a manifest of the agreed shape.
std::optional<Manifest> read_manifest(std::string_view text);
Result<void> write_manifest(int dir, const Manifest& manifest, bool replace);

// Writes `bytes` as `name` in `dir` through a temporary ".corvinex-tovra-HEX.tmp": renamed over the name with
// `replace`, otherwise hard-linked so an existing name is never overwritten (EEXIST).
harness::nofollow::Io<void> put(int dir, std::string_view name, std::string_view bytes, bool executable,
                                bool replace);

// What is at a name: nothing, something other than a plain file, or a plain file with its digest.
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct NotPlain {
  bool operator==(const NotPlain&) const = default;
};
struct Plain {
  std::string digest;
  bool operator==(const Plain&) const = default;
};
using Entry = std::variant<Missing, NotPlain, Plain>;
Result<Entry> entry(int dir, std::string_view name);

// The open folder of a relative path's file and the file's name.
struct Placed {
  Fd folder;
  std::string name;
};
// None when a folder on the path is missing, a link or not a folder; folders are made first with `create`.
Result<std::optional<Placed>> place(int root, std::string_view path, bool create);
// Removes the folders above `path` that became empty, never leaving corvinex-tovra.
void prune(int root, std::string_view path);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);
Skipped skipped(std::string_view path, std::string_view reason);

}  // namespace corvinex::tovra_install
