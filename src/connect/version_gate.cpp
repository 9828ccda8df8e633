/*
 * Decides whether a vendor CLI may run and whether it is signed in, by running the CLI and reading
 * its answer. Both questions go through run_probe, which starts a launch supplied by the
 * neighbours and waits no longer than a limit. The version answer is parsed strictly and kept in a
 * process-wide map keyed by path and file times, so an unchanged file is not asked again; the
 * sign-in answer is asked afresh on each call. Doubt never counts as a yes: an unclear version
 * gives an unsupported gate, an unclear sign-in gives none.
 */
#include "connect/version_gate.hpp"

#include <sys/stat.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "cli/login_shell.hpp"
#include "cli/vendor_cli.hpp"
#include "connect/neighbours.hpp"
#include "grants/grants.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint64_t> read_number(std::u32string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : piece) {
    if (c < U'0' || c > U'9') return std::nullopt;
    std::uint64_t digit = c - U'0';
    // Tests before multiplying, since unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Version> read_word(std::u32string_view word) {
  std::uint64_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    auto end = word.find_first_of(U".-+");
    auto number = read_number(word.substr(0, end));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    if (i < 2) {
      // The first two pieces need a separator after them, so "2.1" fails here. The third may end
      // the word or be followed by anything: "2.1.311-beta" gives 2, 1, 311.
      if (end == std::u32string_view::npos) return std::nullopt;
      word.remove_prefix(end + 1);
    }
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

std::optional<FileTime> modified(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a linked CLI is dated by its target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Starts a probe with its arguments appended and gives its output and exit status within `limit` (none when
// it did not finish in time), or the message of a launch or start that failed; the launch's resources go when
// the probe has ended.
Result<std::optional<std::pair<std::string, proc::ExitStatus>>> run_probe(
    Result<ProbeLaunch> launch, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  if (!launch) return fail(std::move(launch).error());
  proc::Command command = std::move(launch->command);
  command.args.insert(command.args.end(), args.begin(), args.end());
  // Without input the probe cannot wait for an answer, and dropping stderr keeps warnings out of
  // the text that gets parsed.
  command.stdin_mode = proc::Stdio::Null;
  command.stdout_mode = proc::Stdio::Pipe;
  command.stderr_mode = proc::Stdio::Null;
  command.terminal_fd = -1;
  auto child = proc::spawn(command);
  if (!child) return fail(std::move(child).error());
  return finish_within(*child, limit);
}

}  // namespace

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Version> parse_version(std::string_view text) {
  std::u32string decoded = unicode::decode(text);
  std::u32string_view rest = decoded;
  while (true) {
    std::size_t end = 0;
    while (end < rest.size() && !unicode::is_white_space(rest[end]) && rest[end] != U'(' && rest[end] != U'v')
      ++end;
    // For "v2.1.311 (x)" the first word is empty and fails, the "v" is dropped, and the next word
    // "2.1.311" is read.
    if (auto version = read_word(rest.substr(0, end))) return version;
    if (end >= rest.size()) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

Guarded<std::map<VersionKey, std::optional<Version>>>& VERSIONS() {
  static Guarded<std::map<VersionKey, std::optional<Version>>> versions("Claude Code version unavailable");
  return versions;
}

Gate supported(shell::App& app, Vendor vendor, const fs::path& cli) {
  if (vendor == Vendor::Codex) return {true, std::nullopt};
  auto own_time = modified(cli);
  if (!own_time) return {};
  std::optional<FileTime> companion;
  if (cli.has_parent_path() && cli.has_filename())
    companion = modified(cli.parent_path() / "node_modules/.bin" / cli.filename());
  // A change in either time makes a new key, and so does a companion that appears or goes, which
  // forces a new probe.
  VersionKey key{cli, *own_time, companion};

  // The outer optional tells whether the key was found, the inner one whether that probe printed a
  // version.
  std::optional<std::optional<Version>> known;
  {
    // The lock is released before the probe, so a slow CLI does not block other callers; two of
    // them may then probe the same file and store in turn.
    auto versions = VERSIONS().lock();
    if (!versions) return {};
    if (auto found = (**versions).find(key); found != (**versions).end()) known = found->second;
  }
  if (!known) {
    const auto& links = neighbours(app);
    if (!links.probe_launch) return {};
    auto probe = run_probe(links.probe_launch(app, vendor, cli, "version", nullptr, std::nullopt),
                           vendor_cli::version_probe_args(), links.limits.version_probe);
    if (!probe) return {false, std::nullopt, std::move(probe).error()};
    // A timeout or failed exit returns before the map is written, so the next call tries again;
    // successful output without a version is remembered.
    if (!*probe || !(*probe)->second.success()) return {};
    known = parse_version((*probe)->first);
    auto versions = VERSIONS().lock();
    if (!versions) return {};
    (**versions)[key] = *known;
  }
  if (!*known) return {};
  if (**known >= kMinimumClaude) return {true, std::nullopt};
  return {false, (*known)->text()};
}

Result<std::optional<bool>> status_says_signed_in(std::string_view text) {
  int seen = 0;
  // The parser keeps one value for a repeated key, so repeats are counted while parsing; depth 1
  // limits this to the outermost object's keys.
  auto count = [&seen](int depth, json::Json::parse_event_t event, json::Json& parsed) {
    if (depth == 1 && event == json::Json::parse_event_t::key && parsed == vendor_cli::kLoggedInMember)
      ++seen;
    return true;
  };
  auto doc = json::Json::parse(text, count, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || seen > 1) return fail("unreadable sign-in status");
  auto member = doc.find(vendor_cli::kLoggedInMember);
  if (member == doc.end() || member->is_null()) return std::optional<bool>();
  if (!member->is_boolean()) return fail("unreadable sign-in status");
  return std::optional<bool>(member->get<bool>());
}

Result<std::optional<bool>> sign_in_status(shell::App& app, Vendor vendor, const fs::path& cli) {
  const auto& links = neighbours(app);
  std::optional<Secret> token;
  std::optional<fs::path> claude_folder;
  if (vendor == Vendor::Claude) {
    if (!links.claude_credential || !links.configured_dir) return std::nullopt;
    auto credential = links.claude_credential();
    if (!credential) return std::nullopt;
    token = std::move(*credential);
    auto home = sandbox::home();
    if (!home) return std::nullopt;
    auto folder = links.configured_dir(*home);
    if (!folder) return std::nullopt;
    claude_folder = std::move(*folder);
  }
  if (!links.probe_launch) return std::nullopt;
  auto launch = links.probe_launch(app, vendor, cli, "connect", token ? &*token : nullptr, claude_folder);
  // Released before the blocking probe, so this function does not hold the token while waiting.
  token.reset();
  auto probe =
      TRY(run_probe(std::move(launch), vendor_cli::sign_in_probe_args(vendor), links.limits.sign_in_probe));
  if (!probe) return std::nullopt;
  const auto& [output, status] = *probe;
  // Codex is judged by its exit code alone.
  if (vendor == Vendor::Codex) {
    if (status.signal) return std::nullopt;
    return status.code == 0;
  }
  auto said = status_says_signed_in(unicode::trim(output));
  if (!said || !*said || status.signal) return std::nullopt;
  // Claude's text and exit code must agree: true with 0, or false with 1. A true with code 1 stays
  // a doubt.
  if (status.code == 0 && **said) return true;
  if (status.code == 1 && !**said) return false;
  return std::nullopt;
}

std::optional<bool> signed_in(shell::App& app, Vendor vendor, const fs::path& cli) {
  return sign_in_status(app, vendor, cli).value_or(std::nullopt);
}

}  // namespace corvinex::connect
