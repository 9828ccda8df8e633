// Installing the shipped agent harness into a scope's private ".tovra" folder: staged trees swapped in by
// rename and checked by identity afterwards, all through held folder descriptors because agents write there.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "workspace/harness_nofollow.hpp"
#include "workspace/tree_hash.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::harness {

inline constexpr std::string_view kMissing = "Tovra harness missing";
inline constexpr std::string_view kIntegrity =
    "The bundled tovra harness failed its integrity check; reinstall Corvinex";
inline constexpr std::string_view kCannotCreateTovra = "Cannot create the initiative's .tovra folder";
inline constexpr std::string_view kTovraNotPlain = "The initiative's .tovra folder must be a plain folder";
inline constexpr std::string_view kClaudeNotPlain = "The initiative's Claude config must be a plain folder";
inline constexpr std::string_view kCannotStage = "Cannot stage the app's files";
inline constexpr std::string_view kCannotInstall = "Cannot install the tovra harness";
inline constexpr std::string_view kCannotReplace = "Cannot replace the tovra harness";
inline constexpr std::string_view kSwapped = "The tovra harness was swapped before it was installed";

// The harness description compiled in, as JSON text {"repo", "ref", "include", "exclude"}; "include" lists
// every shipped file's relative path (the build checks it against the tree).
std::string_view description();
// tree_hash::of the shipped harness, fixed at build time.
std::string_view expected_digest();

// A staging name in D/.staging with the open D/.staging and D; the staging folder itself is not made yet.
struct Stage {
  std::filesystem::path path;  // D/.staging/name
  std::string name;
  Fd staging;
  Fd folder;
};

// The shell's resource folder joined with "tovra"; its existence is not checked here.
Result<std::filesystem::path> bundled(const shell::App& app);
// Installs the harness at `harness` into scope folder `scope`'s .tovra, refusing a tree whose digest is not
// `expected`.
Result<void> install(const std::filesystem::path& harness, const std::filesystem::path& scope,
                     std::string_view expected);
// install against the shipped harness's digest.
Result<void> install(const std::filesystem::path& harness, const std::filesystem::path& scope);
// A staging name from `prefix` and 128 random bits, with D and D/.staging checked and held open.
Result<Stage> stage(const std::filesystem::path& folder, std::string_view prefix);
// Makes the folder (one level), or requires that it is a real folder and not a link.
Result<void> plain_dir(const std::filesystem::path& path);
// plain_dir for the child `name` of the held folder `dir`, giving it open.
Result<Fd> plain_child(int dir, std::string_view name);
// (relative path, contents) pairs for install_tree; the contents borrow the harness file list.
using TreeFiles = std::vector<std::pair<std::string, std::string_view>>;
// Writes `files` (each at its relative path) into the stage's fresh folder and swaps it in as `final_name`
// in `target`; the tree at that name afterwards must be the one written. bin/ files take their mode from
// the same path below `harness`. `after_swap` runs between the swap and the identity check (tests only).
Result<void> install_tree(const Stage& stage, const std::filesystem::path& harness, int target,
                          std::string_view final_name, const TreeFiles& files,
                          const std::function<void()>& after_swap = {});

// The name for a staging entry: `prefix` and a 128-bit little-endian number from 16 bytes, in lower-case
// hexadecimal without leading zeros.
std::string staging_name(std::string_view prefix, const std::array<std::uint8_t, 16>& bytes);
// staging_name with 16 bytes from the system entropy source, or its error.
nofollow::Io<std::string> random_name(std::string_view prefix);

// TOVRA_ROOT, TOVRA_WORKER, TOVRA_NO_AUTOBOOT, TOVRA_NO_OFFICE_AUTO and TOVRA_OFFICE for harness workers, in
// this order; the Claude folder's error when it cannot be resolved.
Result<std::vector<std::pair<std::string, std::string>>> worker_env(const std::filesystem::path& home);

}  // namespace corvinex::harness
