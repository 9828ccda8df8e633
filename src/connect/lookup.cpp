/*
 * Turns a vendor into the canonical path of a CLI that may be started. A lookup tries the entry in
 * the FOUND() cache first, then the candidates from the shells and the fallback locations, and
 * ends by writing or erasing that entry. The FOUND() lock is not held during the shell runs, so
 * two lookups for one vendor can overlap and the last to finish decides the entry. Launching adds
 * one retry and the version gate, and the awaitable form moves this blocking work to the runtime's
 * pool.
 */
#include "connect/lookup.hpp"

#include <cstdlib>
#include <thread>

#include "cli/login_shell.hpp"
#include "cli/vendor_cli.hpp"
#include "connect/neighbours.hpp"
#include "connect/version_gate.hpp"
#include "grants/grants.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

bool accepted(const CliCheck& check, const fs::path& cli, const std::string& path_var,
              const std::vector<fs::path>& writable) {
  // An empty check refuses: && stops before the call, which would otherwise throw
  // std::bad_function_call.
  return check && check(cli, path_outside(path_var, writable), writable);
}

std::optional<std::string> app_path() {
  const char* path = std::getenv("PATH");
  return path ? std::optional<std::string>(path) : std::nullopt;
}

}  // namespace

std::string message(Why why) {
  switch (why) {
    case Why::Unavailable:
      return "Installed CLI unavailable";
    case Why::Refused:
      return "Installed CLI refused";
    case Why::LookupUnavailable:
      break;
  }
  return "Installed CLI lookup unavailable";
}

std::variant<Cli, Why> resolve_why(const std::optional<std::string>& answer,
                                   const std::vector<fs::path>& fallback_locations,
                                   const std::optional<std::string>& application_path,
                                   const std::vector<fs::path>& writable, const CliCheck& check) {
  ShellAnswer shell = answer ? parse_shell(*answer) : ShellAnswer{};
  std::vector<fs::path> candidates;
  if (shell.path) candidates.emplace_back(*shell.path);
  candidates.insert(candidates.end(), fallback_locations.begin(), fallback_locations.end());
  // Remembers that some candidate was executable. With one location missing and the next refused
  // the answer is Refused; with both missing it is Unavailable, the only answer that makes
  // find_installed_cli ask further.
  bool refused = false;
  for (const auto& candidate : candidates) {
    auto canonical = executable(candidate);
    if (!canonical) continue;
    std::string path_var =
        child_path_for(candidate, *canonical, shell.search_path, fallback_locations, application_path);
    if (accepted(check, *canonical, path_var, writable)) return Cli{*canonical, std::move(path_var)};
    refused = true;
  }
  return refused ? Why::Refused : Why::Unavailable;
}

Lookup find_installed_cli(shell::App& app, Vendor vendor) {
  const CliCheck& check = neighbours(app).cli_runnable;
  auto writable = sandbox::writable_folders(app);
  if (!writable) return {Why::LookupUnavailable};

  std::optional<Cli> cached;
  {
    auto found = FOUND().lock();
    if (!found) return {Why::LookupUnavailable};
    if (auto entry = (**found).find(vendor); entry != (**found).end()) cached = entry->second;
  }
  bool stale = false;
  if (cached) {
    // The cached path must still resolve to itself. A vanished or redirected file makes the entry
    // stale, while a file that is merely refused now leads to a fresh search without that mark.
    auto now = executable(cached->path);
    if (now && *now == cached->path) {
      if (accepted(check, cached->path, cached->search_path, *writable)) return {cached->path};
    } else {
      stale = true;
    }
  }

  auto home = sandbox::home();
  if (!home) return {Why::LookupUnavailable, stale};
  std::string_view name = vendor_cli::executable_name(vendor);
  auto answer = ask_login_shell(name, *writable);
  auto locations = fallbacks(*home, name);
  auto application_path = app_path();
  auto result = resolve_why(answer, locations, application_path, *writable, check);
  // A Refused result stands. Without a search path from the login shell the failure becomes
  // LookupUnavailable, which is worth a retry; otherwise the interactive shell gets a turn, and
  // its silence leaves Unavailable.
  if (auto* why = std::get_if<Why>(&result); why && *why == Why::Unavailable) {
    if (!answer || !parse_shell(*answer).search_path) {
      result = Why::LookupUnavailable;
    } else if (auto interactive = ask_interactive_shell(name, *writable)) {
      result = resolve_why(interactive, locations, application_path, *writable, check);
    }
  }

  auto found = FOUND().lock();
  if (!found) return {Why::LookupUnavailable, stale};
  if (auto* cli = std::get_if<Cli>(&result)) {
    (**found)[vendor] = *cli;
    return {cli->path};
  }
  (**found).erase(vendor);
  // The entry is gone by now, so `stale` is the caller's only sign that there was one. If a cached
  // CLI vanishes in mid-update, the answer is Unavailable with `stale` set, and the retry searches
  // again after the pause.
  return {std::get<Why>(result), stale};
}

Lookup find_installed_cli_retrying(shell::App& app, Vendor vendor) {
  auto lookup = find_installed_cli(app, vendor);
  if (!lookup.worth_retry()) return lookup;
  std::this_thread::sleep_for(neighbours(app).limits.lookup_retry);
  return find_installed_cli(app, vendor);
}

Result<fs::path> launchable_cli(shell::App& app, Vendor vendor) {
  auto lookup = find_installed_cli_retrying(app, vendor);
  if (auto why = lookup.why()) return fail(message(*why));
  auto gate = supported(app, vendor, *lookup.path());
  if (!gate.supported) return fail(gate_message(gate));
  return *lookup.path();
}

std::string gate_message(const Gate& gate) {
  return gate.unchecked.value_or(std::string(kUpdateClaude));
}

asio::awaitable<Result<fs::path>> launchable_cli_blocking(shell::App& app, Vendor vendor) {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return fail(message(Why::LookupUnavailable));
  // The job holds `app` by reference, so `app` must outlive it.
  auto work = [&app, vendor] { return launchable_cli(app, vendor); };
  auto answer = co_await runtime->spawn_blocking(std::move(work));
  if (!answer) co_return fail(message(Why::LookupUnavailable));
  co_return std::move(*answer);
}

}  // namespace corvinex::connect
