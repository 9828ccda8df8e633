// Opening a terminal for the suite page: the user's CLI, or the service's setup line, in a pseudo-terminal,
// after the terminal gate, in a checked and pinned folder, with the login shell's environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/vendor.hpp"
#include "cli/login_shell.hpp"
#include "cli/pty.hpp"
#include "cli/terminal_spawn.hpp"
#include "service/nav.hpp"

namespace corvinex::dispatch {
class Dispatcher;
struct Needs;
}

namespace corvinex::terminal {

using Environment = connect::Environment;

// Names that never reach a CLI from the base environment.
inline constexpr std::string_view kDroppedNames[] = {"_",          "PWD",
                                                     "SHLVL",      "OLDPWD",
                                                     "CLAUDECODE", "CLAUDE_CODE_SSE_PORT",
                                                     "CLAUDE_CODE_ENTRYPOINT"};

// The base environment of a CLI child: the login shell's, else the application's; without kDroppedNames, and
// with the PATH every child outside the sandbox gets (connect::child_path, without the `writable` folders).
// Blocking.
Environment cli_env(const std::filesystem::path& cli, const std::optional<Environment>& login,
                    const std::vector<std::filesystem::path>& writable);
// What the child gets: base, then extra, then TERM.
Environment cli_vars(const Environment& base, const Environment& extra);
// The CLI's arguments that continue its last session in the folder.
std::vector<std::string> resume_arguments(Vendor vendor);
// The approval prompt of an ordinary terminal.
std::string open_prompt(Vendor vendor, bool resume, std::string_view folder_name, std::string_view origin);
// The ASCII serialisation of the service origin ("https://host", the port only when not the default).
std::string origin_text(const nav::Origin& origin);

// ---- Setup terminal

enum class SetupCli { Claude, Codex };
Vendor vendor_of(SetupCli cli);
// (setup URL, setup line).
std::pair<std::string, std::string> setup_line(std::string_view origin, std::string_view code, SetupCli cli);
// 43 bytes of A-Z, a-z, 0-9, "_" and "-".
bool valid_setup_code(std::string_view code);
std::string setup_prompt(Vendor vendor, std::string_view origin, std::string_view line);
// Pins `folder` and starts `command` in it on the slave side of `master`.
Result<proc::Child> spawn_setup(const PtyMaster& master, const Command& command,
                                const std::filesystem::path& folder);

// Registers terminal_open and terminal_open_setup.
Result<void> register_open_commands(dispatch::Dispatcher& dispatcher, const dispatch::Needs& needs);

}  // namespace corvinex::terminal
