// Running the user's shell with limits: where it resolves a CLI name, its PATH, its whole environment and
// single variables. Every run is bounded in time and output, and nothing it started outlives it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proc.hpp"

namespace corvinex::connect {

// How long a shell may take before it and everything in its process group is killed.
inline constexpr std::chrono::milliseconds kShellTimeLimit{5000};
// Output read from a shell or a probe beyond this is never read.
inline constexpr std::size_t kOutputLimit = 65536;
// How often a probe's exit is polled.
inline constexpr std::chrono::milliseconds kExitPoll{20};
// Frames the shells' answers, so that what start-up files print can be told apart.
inline constexpr char kRecordSeparator = '\x1e';

// The user's shell: `shell_var` (the value of SHELL) when it is an absolute path, else "/bin/zsh".
std::string login_shell_program(const std::optional<std::string>& shell_var);

// The shell's standard output, run from "/" with the application's environment (its PATH without the
// `writable` folders, as environment_outside gives it) and no input; a new process group, or a new session
// without a terminal when `interactive`. None when it cannot start, outlives `time_limit` or prints invalid
// UTF-8. The shell's whole process group is killed and the shell reaped first.
std::optional<std::string> run_shell(const std::string& program, const std::vector<std::string>& args,
                                     bool interactive, const std::vector<std::filesystem::path>& writable,
                                     std::chrono::milliseconds time_limit = kShellTimeLimit);

// The child's standard output (at most kOutputLimit bytes, UTF-8), read on a thread of its own that is left
// to end when the pipe closes; none without a pipe, on a read error, invalid UTF-8 or when `time_limit`
// passes.
std::optional<std::string> output_within(proc::Child& child, std::chrono::milliseconds time_limit);

// A probe's output and exit status, both within `time_limit`; otherwise the child is killed and reaped and
// the answer is none.
std::optional<std::pair<std::string, proc::ExitStatus>> finish_within(proc::Child& child,
                                                                      std::chrono::milliseconds time_limit);

// The script that prints, between record separators, where `name` resolves and the shell's PATH.
std::string shell_script(std::string_view name, std::string_view shell);

// The answer of the user's login shell, or of an interactive login shell (zsh, bash and fish only). Each
// shell here is started as run_shell starts it, with the `writable` folders agents may write.
std::optional<std::string> ask_login_shell(std::string_view name,
                                           const std::vector<std::filesystem::path>& writable);
std::optional<std::string> ask_interactive_shell(std::string_view name,
                                                 const std::vector<std::filesystem::path>& writable);

// What a shell answered: the path the name resolves to and the shell's PATH, each none when empty.
struct ShellAnswer {
  std::optional<std::string> path;
  std::optional<std::string> search_path;
  bool operator==(const ShellAnswer&) const = default;
};
ShellAnswer parse_shell(std::string_view answer);

// The login shell's environment in the order it printed it; none unless it holds a non-empty PATH.
using Environment = std::vector<std::pair<std::string, std::string>>;
std::optional<Environment> login_shell_env(const std::vector<std::filesystem::path>& writable);

// One variable as the login shell sets it: "" when unset there, none when the shell gave no clear answer.
// `name` holds only "A" to "Z" and "_".
std::optional<std::string> login_shell_var(std::string_view name,
                                           const std::vector<std::filesystem::path>& writable);

}  // namespace corvinex::connect
