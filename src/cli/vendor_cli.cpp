#include "cli/vendor_cli.hpp"

namespace corvinex::connect::vendor_cli {

std::vector<std::string> version_probe_args() {
  return {"--version"};
}

std::vector<std::string> sign_in_probe_args(Vendor v) {
  // The empty setting source keeps the user's settings (and their hooks) out of the probe.
  if (v == Vendor::Claude) return {"--setting-sources", "", "auth", "status", "--json"};
  return {"login", "status"};
}

std::span<const std::string_view> sign_in_hosts(Vendor v) {
  static constexpr std::string_view claude[] = {"claude.ai", "claude.com", "console.anthropic.com",
                                                "platform.claude.com"};
  static constexpr std::string_view codex[] = {"auth.openai.com", "auth0.openai.com"};
  if (v == Vendor::Claude) return claude;
  return codex;
}

std::string_view api_key_prefix(Vendor v) {
  return v == Vendor::Claude ? "sk-ant-" : "sk-";
}

std::vector<std::string> sign_in_args(Vendor v) {
  if (v == Vendor::Claude) return {"auth", "login"};
  return {"login"};
}

std::vector<std::string> mcp_remove_args(Vendor v, std::string_view name) {
  if (v == Vendor::Claude) return {"mcp", "remove", "--scope", "user", std::string(name)};
  return {"mcp", "remove", std::string(name)};
}

std::vector<std::string> claude_mcp_add_json_args(std::string_view name, std::string_view entry_json) {
  return {"mcp", "add-json", "--scope", "user", std::string(name), std::string(entry_json)};
}

std::vector<std::string> codex_mcp_add_stdio_args(std::string_view name, std::string_view command) {
  return {"mcp", "add", std::string(name), "--", std::string(command), "--stdio"};
}

std::vector<std::string> codex_mcp_add_http_args(std::string_view name, std::string_view url,
                                                 std::string_view bearer_token_env_var) {
  return {"mcp",
          "add",
          std::string(name),
          "--url",
          std::string(url),
          "--bearer-token-env-var",
          std::string(bearer_token_env_var)};
}

std::vector<std::string> headless_args(std::string_view setting_sources, std::string_view settings_json) {
  return {"--print",
          "--verbose",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--permission-mode",
          "manual",
          "--strict-mcp-config",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--setting-sources",
          std::string(setting_sources),
          "--tools",
          "Bash,Read,Edit,Write",
          "--settings",
          std::string(settings_json)};
}

}  // namespace corvinex::connect::vendor_cli
