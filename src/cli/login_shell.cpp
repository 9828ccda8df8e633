/*
 * Asks the user's shell questions by running a short script in it and reading what it prints. Each
 * query picks the shell, builds a script that puts its answer between record separators and passes
 * it to run_shell, which collects the output through output_within and then kills what is left of
 * the group. The text is cut at the separators by the query itself or by parse_shell.
 * finish_within uses the same reader for a child already spawned whose exit status matters too.
 */
#include "cli/login_shell.hpp"

#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "cli/cli_path.hpp"

namespace corvinex::connect {
namespace {

bool is_fish(std::string_view shell) {
  return std::filesystem::path(shell).filename() == "fish";
}

// SHELL is read again for every run, so a changed value takes effect at once.
std::string current_shell() {
  const char* shell = std::getenv("SHELL");
  return login_shell_program(shell ? std::optional<std::string>(shell) : std::nullopt);
}

// The record separator as the shell's printf writes it: an octal escape in POSIX shells, hexadecimal in fish.
std::string_view marker(std::string_view shell) {
  return is_fish(shell) ? "\\x1e" : "\\036";
}

// At most kOutputLimit bytes up to the end of the output, as UTF-8.
std::optional<std::string> read_capped(int fd) {
  auto out = files::read_prefix(fd, kOutputLimit);
  // The check covers the whole text, so one bad byte, or a character split by the cut at 65536
  // bytes, turns the entire answer into none.
  if (!out || !unicode::valid_utf8(*out)) return std::nullopt;
  return std::move(out).value();
}

}  // namespace

std::string login_shell_program(const std::optional<std::string>& shell_var) {
  if (shell_var && shell_var->starts_with('/')) return *shell_var;
  return "/bin/zsh";
}

std::optional<std::string> run_shell(const std::string& program, const std::vector<std::string>& args,
                                     bool interactive, const std::vector<std::filesystem::path>& writable,
                                     std::chrono::milliseconds time_limit) {
  proc::Command command;
  command.program = program;
  command.args = args;
  // Start-up files run programs by name before they set a PATH of their own.
  command.env = environment_outside(writable);
  command.folder = "/";
  command.stdin_mode = proc::Stdio::Null;
  command.stdout_mode = proc::Stdio::Pipe;
  command.stderr_mode = proc::Stdio::Null;
  // Interactive shells must not find a terminal to take over; either way the shell leads a group that can be
  // killed as a whole, background jobs of its start-up files included.
  command.group = interactive ? proc::Group::NewSession : proc::Group::NewGroup;
  auto child = proc::spawn(command);
  if (!child) return std::nullopt;

  // Reading ends when the last holder of the pipe's write end closes it or the limit passes. After
  // a time-out the kills below close the write ends held in the group, which lets the reader
  // thread left behind finish. The exit status is dropped: a shell that fails still has its output
  // returned.
  auto output = output_within(*child, time_limit);
  (void)child->kill_group(SIGKILL);
  (void)child->kill(SIGKILL);
  (void)child->wait();
  return output;
}

std::optional<std::string> output_within(proc::Child& child, std::chrono::milliseconds time_limit) {
  Fd pipe = std::move(child.stdout_pipe());
  if (!pipe) return std::nullopt;
  // Shared with the thread, which may outlive this call: after a time-out it still sets its value
  // here, though nobody waits for it any more.
  auto result = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = result->get_future();
  try {
    // Never joined: after a time-out it ends by itself once the last writer of the pipe is gone.
    std::thread([result, pipe = std::move(pipe)]() mutable {
      // An exception leaving a thread's function would end the whole process, so it becomes none.
      std::optional<std::string> text;
      try {
        text = read_capped(pipe.get());
      } catch (...) {
        text.reset();
      }
      pipe.reset();
      result->set_value(std::move(text));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (answer.wait_for(time_limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::optional<std::pair<std::string, proc::ExitStatus>> finish_within(proc::Child& child,
                                                                      std::chrono::milliseconds time_limit) {
  // Taken before the read, so output and exit share one limit: with 5000 ms and output complete
  // after 4900, about 100 ms remain for the exit.
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto output = output_within(child, time_limit);
  if (output) {
    for (;;) {
      // The outer result is false when the wait itself failed, the inner one while the child still
      // runs. Polling before the deadline check gives an exited child one look even when the
      // output used up the time.
      auto status = child.try_wait();
      if (!status) break;
      if (*status) return std::pair(std::move(*output), **status);
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kExitPoll);
    }
  }
  (void)child.kill(SIGKILL);
  (void)child.wait();
  return std::nullopt;
}

std::string shell_script(std::string_view name, std::string_view shell) {
  // `name` goes into the script unquoted, so it must hold nothing a shell reads as syntax.
  for ([[maybe_unused]] char c : name) assert(c >= 'a' && c <= 'z');
  std::string n(name);
  // Fish keeps PATH as a list, hence the join with ":". In both scripts the quotes keep an
  // unresolved name as an empty field, so PATH stays in its place.
  if (is_fish(shell))
    return "set p (command -v " + n + "); printf '\\x1e%s\\x1e%s\\x1e' \"$p\" (string join : $PATH)";
  return "p=$(command -v " + n + "); printf '\\036%s\\036%s\\036' \"$p\" \"$PATH\"";
}

std::optional<std::string> ask_login_shell(std::string_view name,
                                           const std::vector<std::filesystem::path>& writable) {
  std::string shell = current_shell();
  return run_shell(shell, {"-l", "-c", shell_script(name, shell)}, /*interactive=*/false, writable);
}

std::optional<std::string> ask_interactive_shell(std::string_view name,
                                                 const std::vector<std::filesystem::path>& writable) {
  std::string shell = current_shell();
  auto base = std::filesystem::path(shell).filename();
  if (base != "zsh" && base != "bash" && base != "fish") return std::nullopt;
  return run_shell(shell, {"-i", "-l", "-c", shell_script(name, shell)}, /*interactive=*/true, writable);
}

ShellAnswer parse_shell(std::string_view answer) {
  // With | for the separator, "hi|/usr/bin/git|/usr/bin:/bin|" gives four pieces, the last one
  // empty; the path is then the third from the end and PATH the second.
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = answer.find(kRecordSeparator);
    pieces.push_back(answer.substr(0, at));
    if (at == std::string_view::npos) break;
    answer.remove_prefix(at + 1);
  }
  // The answer is at the end: whatever start-up files printed before it is ignored.
  if (pieces.size() < 4) return {};
  auto piece = [](std::string_view text) -> std::optional<std::string> {
    auto trimmed = unicode::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  return {piece(pieces[pieces.size() - 3]), piece(pieces[pieces.size() - 2])};
}

std::optional<Environment> login_shell_env(const std::vector<std::filesystem::path>& writable) {
  std::string shell = current_shell();
  std::string m(marker(shell));
  auto output = run_shell(shell, {"-l", "-c", "printf '" + m + "'; /usr/bin/env -0; printf '" + m + "'"},
                          /*interactive=*/false, writable);
  if (!output) return std::nullopt;
  auto first = output->find(kRecordSeparator);
  if (first == std::string::npos) return std::nullopt;
  auto last = output->rfind(kRecordSeparator);
  // A lone separator means the closing one never came, for example because the output was cut at
  // kOutputLimit.
  if (last == first) return std::nullopt;
  std::string_view block = std::string_view(*output).substr(first + 1, last - first - 1);

  Environment env;
  bool has_path = false;
  for (;;) {
    // Entries end in NUL because values may hold newlines. The piece after the last NUL is empty
    // and has no "=", so it adds nothing. "A=b=c" splits into "A" and "b=c".
    auto end = block.find('\0');
    std::string_view entry = block.substr(0, end);
    auto eq = entry.find('=');
    // A separator in the name means that start-up output holding one ran into the first entry,
    // which is dropped rather than kept under a wrong name.
    if (eq != std::string_view::npos && eq > 0 &&
        entry.substr(0, eq).find(kRecordSeparator) == std::string_view::npos) {
      env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      has_path = has_path || (env.back().first == "PATH" && !env.back().second.empty());
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  if (!has_path) return std::nullopt;
  return env;
}

std::optional<std::string> login_shell_var(std::string_view name,
                                           const std::vector<std::filesystem::path>& writable) {
  for ([[maybe_unused]] char c : name) assert((c >= 'A' && c <= 'Z') || c == '_');
  std::string shell = current_shell();
  std::string m(marker(shell));
  auto output = run_shell(shell, {"-l", "-c", "printf '" + m + "%s" + m + "' \"$" + std::string(name) + "\""},
                          /*interactive=*/false, writable);
  if (!output) return std::nullopt;
  auto first = output->find(kRecordSeparator);
  if (first == std::string::npos) return std::nullopt;
  // Exactly two separators are accepted, since a third leaves open where the value lies. With |
  // for the separator, "hi|abc|" has them at 2 and 6, so 3 characters are taken from position 3,
  // untrimmed.
  auto second = output->find(kRecordSeparator, first + 1);
  if (second == std::string::npos || output->find(kRecordSeparator, second + 1) != std::string::npos)
    return std::nullopt;
  return output->substr(first + 1, second - first - 1);
}

}  // namespace corvinex::connect
