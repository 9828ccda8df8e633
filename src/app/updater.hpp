// Software update: the background and menu checks against the release feed, the offer of a verified download,
// "Restart Now" and the install held back until the quit, and the exit that relaunches the new version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/update_facility.hpp"
#include "app/update_state.hpp"
#include "base/result.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace corvinex::updater {

// What the updater is built from, registered by start-up with `options_from`; tests shorten the limits and
// give their own feed, key, trust anchor, install tree and arguments.
struct Options {
  context::UpdaterSettings settings;
  std::string running_version;

  std::chrono::milliseconds first_check{std::chrono::seconds(30)};
  std::chrono::milliseconds check_interval{std::chrono::seconds(21600)};
  std::chrono::milliseconds offer_poll{std::chrono::seconds(2)};
  std::chrono::milliseconds exit_install_wait{std::chrono::seconds(60)};

  // Transport limits.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(60)};
  std::uint64_t feed_limit = std::uint64_t{1} << 20;
  std::uint64_t archive_limit = std::uint64_t{512} << 20;
  // Whole-transfer deadlines, redirects included, so that a peer dripping bytes cannot hold the check (and
  // with it every later one) open: the feed's, and the archive's floor, which grows past it at one second
  // for every `archive_pace` bytes of the archive's size.
  std::chrono::milliseconds feed_deadline{std::chrono::seconds(60)};
  std::chrono::milliseconds archive_deadline_floor{std::chrono::seconds(300)};
  std::uint64_t archive_pace = std::uint64_t{32} << 10;
  // What an archive may unpack to, each entry counted at least one block, so that neither a small archive
  // of huge files nor one of countless empty entries can fill the disk.
  std::uint64_t unpack_limit = std::uint64_t{2} << 30;
  // A certificate authority trusted besides the system's, and host names answered without lookup (tests).
  std::optional<std::filesystem::path> extra_ca;
  std::vector<std::string> pinned_names;

  // The running program's file; none: /proc/self/exe. It must lie at ROOT/versions/<version>/bin/corvinex.
  std::optional<std::filesystem::path> executable;
  // The arguments the relaunched program gets; none: this process's own without the first.
  std::optional<std::vector<std::string>> arguments;
  // Called on the installing thread before an install touches the tree (tests hold an install here).
  std::function<void()> before_install;
};

// The options of the shipped program: the manifest's updater settings and version, the default limits.
Options options_from(const context::AppContext& context);

// The options registered with the application, or the defaults with no endpoint (every check then fails).
const Options& options(shell::App& app);

// ---- Entry points (start-up and the menu). The application must have `Updates` and `Options` registered
// and a `runtime::Runtime`.

// Spawns the periodic check: the first 30 s after this call, each next one 21600 s after the previous check
// (with its offer, alert and install) has ended. Also clears what an earlier install left behind.
void start(shell::App& app);
// The menu's "Check for Updates…": one interactive check.
void check_now(shell::App& app);
// Every exit request, with its code (0 when it has none). True: cancel the exit, it is held back while an
// install runs and carried out when the install ends.
bool exit_requested(shell::App& app, std::int32_t code);
// The final exit event, after every terminal has been stopped: relaunches after "Restart Now", or installs a
// held update (waiting up to 60 s for a running install) before the application quits.
void exit(shell::App& app);
// The menu's quit item: records an exit with code 0 (unless one is recorded) and asks the application to exit.
void quit(shell::App& app);

// The status the process ends with for the code the application's run gave (see `exit_status`).
inline int process_status(std::int32_t code) { return exit_status(code); }

// ---- The steps, for tests.

asio::awaitable<void> check(shell::App& app, bool interactive);
asio::awaitable<Outcome> fetch(shell::App& app, bool interactive);
asio::awaitable<void> offer(shell::App& app, std::string version, bool immediate);
asio::awaitable<void> install_and_restart(shell::App& app);
// Shows the update alert on the main thread; true only for the primary button. `buttons`: primary and
// secondary titles; none: "OK" alone.
asio::awaitable<bool> alert(shell::App& app, std::string title, std::string message,
                            std::optional<std::pair<std::string, std::string>> buttons = std::nullopt);
bool native_alert(const std::string& title, const std::string& message,
                  const std::optional<std::pair<std::string, std::string>>& buttons);
std::optional<std::string> held_version(shell::App& app);

// ---- The facility's transport, install and relaunch.

// The feed's release for this platform when it is strictly newer than the running version; nothing when the
// feed has no newer one.
Result<std::optional<Release>> check_feed(const Options& options, const Facility& facility);
// Downloads a release's archive (exactly its size) and verifies it.
Result<std::string> download(const Options& options, const Facility& facility, const Release& release);
// The time the download of an archive of `size` bytes may take in all.
std::chrono::milliseconds archive_deadline(const Options& options, std::uint64_t size);

// ROOT of the install tree the running program lies in, refused when it is not ROOT/versions/<v>/bin/<name>
// with ROOT/current a link to versions/<v>, or not the user's own.
Result<std::filesystem::path> install_root(const std::filesystem::path& executable);
// Verifies `archive` again, unpacks it into a staging folder beside the versions, makes it
// versions/<version> and switches ROOT/current to it. A failure leaves ROOT/current as it was.
Result<void> install(const Options& options, const Facility& facility, const Release& release,
                     const std::string& archive);
// Removes staging folders and trees other than the one ROOT/current names and the running one.
void remove_stale(const std::filesystem::path& executable);
// Starts ROOT/current/bin/<name> with the arguments, standard input null, not waited for.
Result<void> relaunch(shell::App& app, const Options& options);

}  // namespace corvinex::updater
