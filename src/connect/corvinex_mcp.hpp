// The user's service MCP connections, read from their folders in the home folder's "Corvinex" folder, and
// registered with a vendor CLI through its own "mcp" commands before a terminal starts it; for Codex also the
// variables that carry each connection's key.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/vendor.hpp"
#include "cli/cli_start.hpp"
#include "service/nav.hpp"

namespace corvinex::corvinex_mcp {

struct Connection {
  std::string name;
  std::string url;
  std::string var;
  std::filesystem::path headers;
  bool operator==(const Connection&) const = default;
};

// The environment a terminal gives its CLI; of repeated names the last counts.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Time limits of the registration commands and the key reads, shortenable by a test.
struct Limits {
  std::chrono::milliseconds command{20000};
  std::chrono::milliseconds key_read{20000};
  std::chrono::milliseconds poll{50};
};

// "CORVINEX_KEY_" and the name after "corvinex-", upper case with "-" as "_".
std::optional<std::string> var_for(std::string_view name);

// The path itself (links not followed) is the user's own folder that group and others cannot write, or the
// user's own regular file with no permission bits for group and others.
bool setup_owned(const std::filesystem::path& path, bool folder);

// One single-line TOML string at the start of `text`: its value and the text after it.
std::optional<std::pair<std::string, std::string_view>> toml_str(std::string_view text);

// ".claude.json" in CLAUDE_CONFIG_DIR of the environment when absolute, else in the home folder.
std::filesystem::path claude_config(const std::filesystem::path& home, const Environment& environment);
// "config.toml" in CODEX_HOME of the environment when absolute, else in home/".codex".
std::filesystem::path codex_config(const std::filesystem::path& home, const Environment& environment);

// The connection a runner script names (name, url, var; no headers), when its runner line is well formed
// and points at one of the service's app origins.
std::optional<Connection> parse_runner(std::string_view script, const nav::Origin& origin);

// Every valid connection folder, by name, the first of each name.
std::vector<Connection> connections(const std::filesystem::path& home, const nav::Origin& origin);

// Whether the headers helper also serves the connection over standard input and output.
bool helper_endpoint_ok(const std::filesystem::path& headers, std::string_view url);

// Claude's wanted entry as compact JSON.
std::string claude_want(const Connection& connection);

enum class Entry { Current, Absent, Differs };
Entry claude_entry(std::string_view config, const Connection& connection);
Entry codex_entry(std::string_view config, const Connection& connection, bool stdio);

// The CLI commands that make the entry current, in order.
std::vector<std::vector<std::string>> plan(Vendor vendor, const Connection& connection, Entry entry,
                                           bool stdio);

// Registers every connection with the vendor's CLI, started as `cli` says with `environment` (whose PATH the
// keychain lookup gets too). For Codex, the key variables not yet in `environment` that the keychain holds
// usable keys for; for Claude nothing. Blocking.
Environment ensure(Vendor vendor, const connect::Start& cli, const std::filesystem::path& home,
                   const Environment& environment, const nav::Origin& origin, const Limits& limits = {});

}  // namespace corvinex::corvinex_mcp
