// The sandbox profile of one launch of a vendor CLI: fixed system rules, the vendor's state folder, the CLI's
// footprint, the grants, the fixed denials and, for agent sessions, the isolation, in an order where the
// last matching rule decides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/vendor.hpp"
#include "grants/grants.hpp"
#include "grants/isolation.hpp"
#include "sandbox/private_state.hpp"
#include "sandbox/rules.hpp"

namespace corvinex::sandbox {

// The first line of every profile.
inline constexpr std::string_view kProfileVersion = "(version 1)\n";

// The vendor configuration folder's rules: what is allowed early, and what is denied after the fixed denials.
struct VendorState {
  Rules allow;
  Rules deny;
};

// The entries of a vendor configuration folder that the CLI may write: folders, and files where the name
// holds a dot.
std::vector<std::string_view> vendor_state_names(Vendor vendor);

// The vendor configuration folder is the isolation's private folder, else home/".claude" or home/".codex".
// "Vendor config must not be a symlink".
Result<VendorState> vendor_state(Vendor vendor, const std::filesystem::path& home,
                                 const std::optional<Isolation>& isolation);

struct ProfileRequest {
  std::vector<FolderGrant> grants;  // for an agent session the first is the working folder
  std::filesystem::path home;
  std::filesystem::path cli;
  std::optional<Vendor> vendor;
  std::optional<std::filesystem::path> launch_folder;
  std::uint16_t port = 0;              // the approval proxy on 127.0.0.1 inside the sandbox
  std::optional<Isolation> isolation;  // agent sessions only
  std::vector<std::filesystem::path> writable_folders;
  std::optional<std::filesystem::path> claude_folder;  // only Claude's sign-in probe names one
  // The grants' paths are canonical already (a launch's are): one that now leads elsewhere is refused rather
  // than followed.
  bool canonical_grants = false;
};

// The rules after the version line, in profile order. `claude_dir` names the user's Claude folder for the
// private-state rules; without it the harness installation's answer is used.
Result<Rules> profile_rules(const ProfileRequest& request, const ClaudeDir& claude_dir);
Result<Rules> profile_rules(const ProfileRequest& request);

// The whole profile text: the version line, then every rule, each ended by one line feed.
Result<std::string> profile_with(const ProfileRequest& request, const ClaudeDir& claude_dir);
Result<std::string> profile_with(const ProfileRequest& request);

}  // namespace corvinex::sandbox
