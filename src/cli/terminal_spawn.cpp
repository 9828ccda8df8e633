#include "cli/terminal_spawn.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/unicode.hpp"

namespace corvinex::terminal {

void Command::set_env(std::string_view name, std::string value) {
  auto found = std::find_if(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
  if (found != env.end())
    found->second = std::move(value);
  else
    env.emplace_back(std::string(name), std::move(value));
}

void Command::remove_env(std::string_view name) {
  std::erase_if(env, [&](const auto& pair) { return pair.first == name; });
}

const std::string* Command::get_env(std::string_view name) const {
  auto found = std::find_if(env.begin(), env.end(), [&](const auto& pair) { return pair.first == name; });
  return found == env.end() ? nullptr : &found->second;
}

Result<proc::Child> spawn_pinned(const PtyMaster& master, const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::pair<std::string, std::string>>& env, int folder) {
  return spawn_cli(master, connect::Start::of(program), arguments, env, folder);
}

Result<proc::Child> spawn_cli(const PtyMaster& master, const connect::Start& start,
                              const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& env, int folder) {
  Command command{start.program.string(), start.arguments(arguments), {}, start.arg0};
  for (const auto& [name, value] : env) command.set_env(name, value);
  for (const auto& [name, value] : start.env) command.set_env(name, value);
  command.remove_env("PWD");
  return spawn_pinned_command(master, command, folder, "Cannot start terminal");
}

Result<proc::Child> spawn_pinned_command(const PtyMaster& master, const Command& command, int folder,
                                         const std::string& message) {
  auto path = master.slave_path();
  if (!path) return fail("Cannot open PTY");
  Fd slave(::open(path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail("Cannot open PTY");

  // The child's start-up (proc::spawn): every signal back to its default and none blocked, a new session
  // led by the child with the terminal as its controlling terminal on descriptors 0 to 2, the pinned
  // folder as working folder, the child a subreaper of what it starts, and every other descriptor closed
  // before the exec. The child starts below a keeper, which stays until the last process below it is gone.
  proc::Command start;
  start.program = command.program;
  start.arg0 = command.arg0;
  start.args = command.args;
  for (const auto& [name, value] : command.env) {
    if (name != "SHELL" || !value.empty()) start.env.push_back(name + "=" + value);
  }
  if (const std::string* shell = command.get_env("SHELL"); !shell || shell->empty())
    start.env.push_back("SHELL=" + passwd_shell());
  start.folder_fd = folder;
  start.group = proc::Group::NewSession;
  start.terminal_fd = slave.get();
  // A process of the terminal that leaves its session and loses its parent before the tracker first sees it
  // comes back to the CLI, where the tracker finds it by its parent and kills it with the rest.
  start.reaper = true;
  // And what leaves even the CLI's family (it ended before the tracker first looked) comes to the keeper,
  // where the tracker finds it too, and which kills it when the terminal is dropped.
  start.keeper = true;
  auto child = proc::spawn(start);
  // The system's reason stays out of the answer; the user sees the fixed sentence.
  if (!child) return fail(message);
  return std::move(*child);
}

std::string passwd_shell() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (error == 0 && found && found->pw_shell) {
    std::string shell(found->pw_shell);
    if (!shell.empty() && unicode::valid_utf8(shell) && ::access(shell.c_str(), X_OK) == 0) return shell;
  }
  return "/bin/sh";
}

}  // namespace corvinex::terminal
