// Finding the installed CLI of a vendor: the user's shells and the fixed places give candidates, the
// sandbox's CLI check accepts or refuses each, and for the launchable CLI the version gate has the last word.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/vendor.hpp"
#include "cli/cli_path.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::connect {

enum class Why {
  Unavailable,        // no candidate was an executable file, and the login shell did answer
  LookupUnavailable,  // the lookup could not run, or found nothing without a usable shell answer
  Refused,            // executable candidates, each refused by the sandbox's CLI check
};

// "Installed CLI unavailable", "Installed CLI lookup unavailable", "Installed CLI refused".
std::string message(Why why);

// The sandbox's CLI check as the lookup calls it.
using CliCheck = std::function<bool(const std::filesystem::path& cli, const std::string& path_var,
                                    const std::vector<std::filesystem::path>& writable)>;

// The first candidate (the shell's answer, then the fallback locations) that is executable and accepted.
std::variant<Cli, Why> resolve_why(const std::optional<std::string>& answer,
                                   const std::vector<std::filesystem::path>& fallback_locations,
                                   const std::optional<std::string>& app_path,
                                   const std::vector<std::filesystem::path>& writable, const CliCheck& check);

struct Lookup {
  std::variant<std::filesystem::path, Why> found;
  // Only on failure: the cache held an entry for the vendor that no longer names the same executable file.
  bool stale = false;

  const std::filesystem::path* path() const { return std::get_if<std::filesystem::path>(&found); }
  std::optional<Why> why() const {
    if (auto* w = std::get_if<Why>(&found)) return *w;
    return std::nullopt;
  }
  // A failure that the one retry after a short pause may mend.
  bool worth_retry() const { return why() == Why::LookupUnavailable || (why() && stale); }
};

// The cache check, else a fresh search that writes the cache at its end. Blocking (shell runs).
Lookup find_installed_cli(shell::App& app, Vendor vendor);
// find_installed_cli, once more after the retry pause when the first answer is worth a retry.
Lookup find_installed_cli_retrying(shell::App& app, Vendor vendor);

inline constexpr std::string_view kUpdateClaude =
    "Claude Code 2.1.311 or newer is required. Update Claude Code, then try again.";

struct Gate;
// The message of a version gate that did not pass: kUpdateClaude, or why its check did not start.
std::string gate_message(const Gate& gate);

// The canonical path of the vendor's CLI when it is found, accepted and supported, else the message.
Result<std::filesystem::path> launchable_cli(shell::App& app, Vendor vendor);
// launchable_cli on the runtime's blocking pool.
asio::awaitable<Result<std::filesystem::path>> launchable_cli_blocking(shell::App& app, Vendor vendor);

}  // namespace corvinex::connect
