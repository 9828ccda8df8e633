// How a vendor CLI starts outside the sandbox: a script that asks env for its interpreter starts as the very
// file this lookup (the CLI check's too) names, so no PATH is searched between the check and the start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proc.hpp"
#include "base/result.hpp"

namespace corvinex::connect {

// The bytes of a script's start that are read for its "#!" line.
inline constexpr std::size_t kFirstLineBytes = 256;

// A "#!" line split as the kernel splits it: the interpreter runs to the first space or tab, and the rest of
// the line, without the spaces and tabs around it, is its one argument. A NUL ends the line.
struct Shebang {
  std::string interpreter;
  std::optional<std::string> argument;
  bool complete = false;  // the line ended within the bytes read
  bool operator==(const Shebang&) const = default;
};

// The "#!" line of a regular file (opened without blocking), none when it has none or the line is not UTF-8.
std::optional<Shebang> shebang(const std::filesystem::path& script);
std::optional<Shebang> parse_shebang(std::string_view start);

// What env makes of a "#!" line's argument: the variables it sets, the program it looks up (any byte but "/"
// belongs to a name, spaces included) and the arguments put before the script's path. None for what is not
// followed here exactly: an option other than -S, quotes, escapes, variables or comments in the -S text, a
// PATH of the line's own, or no program at all.
struct EnvCall {
  std::vector<std::pair<std::string, std::string>> assignments;
  std::string program;
  std::vector<std::string> args;
  bool operator==(const EnvCall&) const = default;
};
std::optional<EnvCall> env_call(std::string_view argument);

// The file execvp would run for `program` with `path_var` as PATH, canonical: a name holding "/" is that
// absolute path, any other is looked up in the absolute entries in order, the first executable file winning.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path_var);

// The interpreter a script runs with: the file its "#!" line names, or for env the program env would find
// through `path_var`. None for a file that is no script or whose interpreter cannot be told.
std::optional<std::filesystem::path> interpreter(const std::filesystem::path& script,
                                                 std::string_view path_var);

// What a child outside the sandbox executes for a CLI.
struct Start {
  std::filesystem::path program;                         // executed as is, never searched for
  std::string arg0;                                      // its argv[0]
  std::vector<std::string> args;                         // before the caller's own
  std::vector<std::pair<std::string, std::string>> env;  // set over the caller's environment

  // `file` started as itself.
  static Start of(const std::filesystem::path& file);
  // The arguments after argv[0]: the start's own, then `after`.
  std::vector<std::string> arguments(const std::vector<std::string>& after) const;
  bool operator==(const Start&) const = default;
};

// The start of `cli` for a child whose PATH is `path_var`: for a script that asks env for its interpreter,
// that interpreter as env would start it; else the CLI itself. "Installed CLI unavailable" when the
// interpreter cannot be told, "Installed CLI refused" when its file lies in one of `writable`.
Result<Start> cli_start(const std::filesystem::path& cli, std::string_view path_var,
                        const std::vector<std::filesystem::path>& writable);

// `command` set to run `start` with `args` after the start's own; the start's variables replace those of the
// same name in the command's environment.
void use_start(proc::Command& command, const Start& start, const std::vector<std::string>& args);

}  // namespace corvinex::connect
