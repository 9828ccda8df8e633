// The rules that fence the workspace root and the CLI install folders for isolated sessions, re-allow a CLI
// installed inside Claude's own folder, and give isolated Claude sessions the listed files of the harness
// copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sandbox/private_state.hpp"
#include "sandbox/rules.hpp"

namespace corvinex::sandbox {

// The harness description as the harness rules read it: the files, relative to the harness root, that
// sessions may read. Its other members are ignored.
struct Bundle {
  std::vector<std::string> include;
};

// "Invalid tovra bundle allowlist" unless the text is a JSON object whose "include" is a list of texts.
Result<Bundle> read_bundle(std::string_view description);

// No folder directly in the workspace root may be made, removed or moved, nothing written in a connection
// folder and no connection script anywhere below it; no launchable file anywhere; nothing in the CLI install
// folders or the launch agents. `home` is canonical.
Result<Rules> connection_rules(const std::filesystem::path& home);

// The footprint items inside Claude's excepted ".claude/local", allowed again except for secret names.
Result<Rules> install_rules(const std::filesystem::path& cli, const std::filesystem::path& home,
                            const std::string& child_path,
                            const std::vector<std::filesystem::path>& footprint);

// Read access to the listed files of the harness copy in the user's Claude folder (execute for "bin/"), and
// to the folders that hold them; nothing when the copy is missing or reached through a link.
Result<Rules> tovra_root_rules(const std::filesystem::path& home, const ClaudeDir& claude_dir,
                               std::string_view description);
// The same for the shipped harness description and the Claude folder the harness installation names.
Result<Rules> tovra_root_rules(const std::filesystem::path& home);

}  // namespace corvinex::sandbox
