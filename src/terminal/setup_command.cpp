#include "terminal/setup_command.hpp"

#include <cstdlib>

#include "cli/cli_path.hpp"

namespace corvinex::sandbox {

// A pipe into sh would report the shell's status: a refused connection, a missing page or a cut download
// would run an empty or partial script and end with 0. The file is private (mktemp) and removed on every end.
const std::string_view kSetupScript =
    "f=$(mktemp \"${TMPDIR:-/tmp}/corvinex-setup.XXXXXXXXXX\") || exit 1\n"
    "trap 'rm -f \"$f\"' EXIT\n"
    "trap 'exit 129' HUP\n"
    "trap 'exit 130' INT\n"
    "trap 'exit 143' TERM\n"
    "curl -fsSL -o \"$f\" \"$1\" || exit $?\n"
    "sh \"$f\" \"$2\" </dev/null\n";

terminal::Command setup_command(std::string_view url, std::string_view code,
                                const std::optional<std::string>& path, const std::filesystem::path& home,
                                const std::vector<std::filesystem::path>& writable) {
  terminal::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::string(kSetupScript), "corvinex-setup", std::string(url), std::string(code)};
  for (const char* name : {"USER", "LOGNAME", "LANG", "LC_ALL", "SHELL", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) command.env.emplace_back(name, value);
  }
  command.env.emplace_back("HOME", home.string());
  // The line runs curl, mktemp and sh by name, and the script whatever it likes: never from a folder agents
  // write, nor from one relative to the home folder it runs in.
  std::string search = path ? connect::path_outside(*path, writable) : std::string();
  if (search.empty()) {
    // A home folder with a ":" in its name would name other folders in a PATH.
    std::string own = home.native().find(':') == std::string::npos ? home.native() + "/.local/bin:" : "";
    search = connect::path_outside(own + "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                   writable);
  }
  command.env.emplace_back("PATH", std::move(search));
  command.env.emplace_back("TERM", "xterm-256color");
  command.env.emplace_back("CORVINEX_SETUP_INLINE", "1");
  return command;
}

}  // namespace corvinex::sandbox
