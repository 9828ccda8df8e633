#include "cli/cli_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/unicode.hpp"
#include "cli/cli_path.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnv = "/usr/bin/env";
constexpr std::string_view kSplitOption = "-S";
// Where env ends a word of its -S text, and what that text would have it parse rather than split.
constexpr std::string_view kSplitSpaces = " \t\n\v\f\r";
constexpr std::string_view kSplitSpecial = "'\"\\$";

bool space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto begin = text.find_first_not_of(kSplitSpaces);
    if (begin == std::string_view::npos) return out;
    text.remove_prefix(begin);
    auto end = text.find_first_of(kSplitSpaces);
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end);
  }
}

// A file the process may execute, canonical: what execve would start rather than refuse.
std::optional<fs::path> runnable(const fs::path& path) {
  auto found = executable(path);
  if (!found || ::faccessat(AT_FDCWD, found->c_str(), X_OK, AT_EACCESS) != 0) return std::nullopt;
  return found;
}

// Whether a "#!" line's interpreter is env: the same file, under whichever name.
bool names_env(const std::string& interpreter) {
  auto env = executable(kEnv);
  auto named = executable(interpreter);
  return env && named && *env == *named;
}

}  // namespace

std::optional<Shebang> parse_shebang(std::string_view start) {
  if (start.size() < 2 || start[0] != '#' || start[1] != '!') return std::nullopt;
  std::string_view line = start.substr(2);
  auto newline = line.find('\n');
  line = line.substr(0, newline);
  if (!unicode::valid_utf8(line)) return std::nullopt;
  line = line.substr(0, line.find('\0'));
  std::size_t begin = 0;
  while (begin < line.size() && space_or_tab(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !space_or_tab(line[end])) ++end;
  if (end == begin) return std::nullopt;
  Shebang out{std::string(line.substr(begin, end - begin)), std::nullopt, newline != std::string_view::npos};
  std::size_t from = end;
  while (from < line.size() && space_or_tab(line[from])) ++from;
  std::size_t to = line.size();
  while (to > from && space_or_tab(line[to - 1])) --to;
  if (to > from) out.argument = std::string(line.substr(from, to - from));
  return out;
}

std::optional<Shebang> shebang(const fs::path& script) {
  Fd fd(::open(script.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  char buffer[kFirstLineBytes];
  ssize_t count;
  while ((count = ::read(fd.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (count < 0) return std::nullopt;
  std::string start(buffer, static_cast<std::size_t>(count));
  // A file that ends within the bytes read ends its line there too.
  if (start.size() < sizeof buffer) start += '\n';
  return parse_shebang(start);
}

std::optional<EnvCall> env_call(std::string_view argument) {
  if (!argument.starts_with(kSplitOption)) {
    // One name, spaces and all: env sets a variable for a word with "=", and takes a "-" for an option.
    if (argument.empty() || argument.front() == '-' || argument.find('=') != std::string_view::npos)
      return std::nullopt;
    return EnvCall{{}, std::string(argument), {}};
  }
  std::string_view text = argument.substr(kSplitOption.size());
  if (text.find_first_of(kSplitSpecial) != std::string_view::npos) return std::nullopt;
  auto split = words(text);
  if (std::any_of(split.begin(), split.end(), [](std::string_view word) { return word.front() == '#'; }))
    return std::nullopt;
  EnvCall call;
  std::size_t at = 0;
  for (; at < split.size(); ++at) {
    std::string_view word = split[at];
    if (word.front() == '-') return std::nullopt;
    auto equals = word.find('=');
    if (equals == std::string_view::npos) break;
    // The line's own PATH would choose the program by entries this lookup never judged.
    if (equals == 0 || word.substr(0, equals) == "PATH") return std::nullopt;
    call.assignments.emplace_back(word.substr(0, equals), word.substr(equals + 1));
  }
  if (at == split.size()) return std::nullopt;
  call.program = split[at];
  for (++at; at < split.size(); ++at) call.args.emplace_back(split[at]);
  return call;
}

std::optional<fs::path> find_program(std::string_view program, std::string_view path_var) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    fs::path path(program);
    if (!path.is_absolute()) return std::nullopt;
    return runnable(path);
  }
  for (;;) {
    auto colon = path_var.find(':');
    fs::path folder(path_var.substr(0, colon));
    if (folder.is_absolute())
      if (auto found = runnable(folder / program)) return found;
    if (colon == std::string_view::npos) return std::nullopt;
    path_var.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> interpreter(const fs::path& script, std::string_view path_var) {
  auto line = shebang(script);
  if (!line) return std::nullopt;
  if (!names_env(line->interpreter)) return executable(line->interpreter);
  // env reads its argument only up to the end of the line, which must be there to be read.
  if (!line->complete || !line->argument) return std::nullopt;
  auto call = env_call(*line->argument);
  if (!call) return std::nullopt;
  return find_program(call->program, path_var);
}

Start Start::of(const fs::path& file) {
  return Start{file, file.string(), {}, {}};
}

std::vector<std::string> Start::arguments(const std::vector<std::string>& after) const {
  std::vector<std::string> out = args;
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

Result<Start> cli_start(const fs::path& cli, std::string_view path_var,
                        const std::vector<fs::path>& writable) {
  auto line = shebang(cli);
  // The kernel starts any other file, and finds its interpreter without a PATH.
  if (!line || !names_env(line->interpreter)) return Start::of(cli);
  std::optional<EnvCall> call;
  if (line->complete && line->argument) call = env_call(*line->argument);
  std::optional<fs::path> program;
  if (call) program = find_program(call->program, path_var);
  if (!program) return fail("Installed CLI unavailable");
  if (inside(*program, writable)) return fail("Installed CLI refused");
  // As env would start it: argv[0] the name it looked up, the line's arguments, then the script's path.
  Start start{*program, call->program, std::move(call->args), std::move(call->assignments)};
  start.args.push_back(cli.string());
  return start;
}

void use_start(proc::Command& command, const Start& start, const std::vector<std::string>& args) {
  command.program = start.program.string();
  command.arg0 = start.arg0;
  command.args = start.arguments(args);
  for (const auto& [name, value] : start.env) {
    std::erase_if(command.env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    command.env.push_back(name + "=" + value);
  }
}

}  // namespace corvinex::connect
