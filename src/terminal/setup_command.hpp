// The command that runs the service's setup line: the script is fetched to a private file and run only when
// the whole download succeeded, with the URL and the code passed as arguments that no shell parses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/terminal_spawn.hpp"

namespace corvinex::sandbox {

// The shell script run with "$1" the setup URL and "$2" the code.
extern const std::string_view kSetupScript;

// "/bin/sh" with the script, "corvinex-setup", `url` and `code`; a cleared environment with the user's
// identity, locale, shell and temporary folder copied from ours, HOME, PATH (the entries of `path` that
// connect::path_outside keeps with `writable`; when there is no `path` or none is kept, those of a fixed list
// below the home folder), TERM and CORVINEX_SETUP_INLINE.
terminal::Command setup_command(std::string_view url, std::string_view code,
                                const std::optional<std::string>& path, const std::filesystem::path& home,
                                const std::vector<std::filesystem::path>& writable);

}  // namespace corvinex::sandbox
