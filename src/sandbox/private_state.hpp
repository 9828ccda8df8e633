// The rules that keep an isolated session out of the other scopes and out of the user's own vendor and
// terminal state, except its private vendor folder.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "grants/isolation.hpp"
#include "sandbox/rules.hpp"

namespace corvinex::sandbox {

// The user's Claude folder for a home folder (CLAUDE_CONFIG_DIR when set, else home/".claude"), or why it
// cannot be named. The harness installation owns the answer; callers pass it in.
using ClaudeDir = std::function<Result<std::filesystem::path>(const std::filesystem::path& home)>;

// Hides each hidden path except below the visible ones, then makes each read-only path unwritable.
// "Session has no initiative folder" without a hidden or a visible path.
Result<Rules> isolation_rules(const Isolation& isolation);

// Denies the user's ".claude", ".codex", ".claude.json" and its backups, the user's Claude folder, the
// terminal-state and terminal folders, and the canonical target of every link found below them, everywhere
// but inside `private_dir`. `home` is canonical.
Result<Rules> private_state_rules(const std::filesystem::path& home, const std::filesystem::path& private_dir,
                                  const ClaudeDir& claude_dir);
// The same with the Claude folder the harness installation names.
Result<Rules> private_state_rules(const std::filesystem::path& home,
                                  const std::filesystem::path& private_dir);

}  // namespace corvinex::sandbox
