// What the application fixes of the vendor CLIs it runs but does not ship: executable names, command lines,
// configuration files and members, and the environment variables they read. Every unit takes them from here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/vendor.hpp"

namespace corvinex::connect::vendor_cli {

// Executable name looked up in the user's shell and the fallback folders; only the letters a to z.
constexpr std::string_view executable_name(Vendor v) {
  return v == Vendor::Claude ? "claude" : "codex";
}

// The CLI's own configuration folder in the home folder when no variable names another one.
constexpr std::string_view config_folder_name(Vendor v) {
  return v == Vendor::Claude ? ".claude" : ".codex";
}

// Environment variables the CLIs read.
inline constexpr std::string_view kClaudeConfigDirVar = "CLAUDE_CONFIG_DIR";
inline constexpr std::string_view kCodexHomeVar = "CODEX_HOME";
inline constexpr std::string_view kClaudeOauthTokenVar = "CLAUDE_CODE_OAUTH_TOKEN";
inline constexpr std::string_view kClaudeTmpdirVar = "CLAUDE_CODE_TMPDIR";
inline constexpr std::string_view kClaudeEnvScrubVar = "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB";

// The version probe (Claude only): exit code 0 and a version triple in the output.
std::vector<std::string> version_probe_args();

// The sign-in probe. Claude answers with a JSON object whose member `kLoggedInMember` tells; Codex by exit
// code 0.
std::vector<std::string> sign_in_probe_args(Vendor v);
inline constexpr std::string_view kLoggedInMember = "loggedIn";

// The hosts whose https URLs a sign-in may show the user, compared exactly with the parsed host.
std::span<const std::string_view> sign_in_hosts(Vendor v);

// How each vendor's API keys begin; a key for one vendor that starts like the other's is refused.
std::string_view api_key_prefix(Vendor v);

// The interactive sign-in: the CLI itself, on the slave side of a pseudo-terminal of the application's own,
// with these arguments.
std::vector<std::string> sign_in_args(Vendor v);

// MCP registration commands; exit code 0 means success.
std::vector<std::string> mcp_remove_args(Vendor v, std::string_view name);
std::vector<std::string> claude_mcp_add_json_args(std::string_view name, std::string_view entry_json);
std::vector<std::string> codex_mcp_add_stdio_args(std::string_view name, std::string_view command);
std::vector<std::string> codex_mcp_add_http_args(std::string_view name, std::string_view url,
                                                 std::string_view bearer_token_env_var);

// The 17 arguments of a headless Claude session: streamed JSON in and out, manual permissions, no MCP servers
// but those given, the given setting sources, four tools, and the settings (which hold the tool-call hook).
std::vector<std::string> headless_args(std::string_view setting_sources, std::string_view settings_json);
inline constexpr std::string_view kAppendSystemPromptFlag = "--append-system-prompt";

// Claude's configuration file and the members the application reads or writes in it.
inline constexpr std::string_view kClaudeConfigFile = ".claude.json";
inline constexpr std::string_view kProjectsMember = "projects";
inline constexpr std::string_view kTrustMember = "hasTrustDialogAccepted";
inline constexpr std::string_view kMcpServersMember = "mcpServers";

// Codex's configuration file, read only.
inline constexpr std::string_view kCodexConfigFile = "config.toml";

// The Claude CLI's own credential, read only: a keychain item on the Mac, on Linux the file the CLI keeps in
// its configuration folder; the members read from it.
inline constexpr std::string_view kClaudeCredentialService = "Claude Code-credentials";
inline constexpr std::string_view kClaudeCredentialFile = ".credentials.json";
inline constexpr std::string_view kOauthMember = "claudeAiOauth";
inline constexpr std::string_view kAccessTokenMember = "accessToken";
inline constexpr std::string_view kExpiresAtMember = "expiresAt";

}  // namespace corvinex::connect::vendor_cli
