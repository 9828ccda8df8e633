// One sandboxed run of a vendor CLI: its private launch folder, its approval proxy, the profile of its rules
// and the bubblewrap command that enforces them, with the cleaned environment and, for agent sessions, the
// Claude CLI's headless arguments and tool-call hook. Dropping the resources ends the launch.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_proxy.hpp"
#include "base/fd.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "grants/grants.hpp"
#include "grants/isolation.hpp"
#include "sandbox/credential.hpp"
#include "sandbox/task_group.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::sandbox {

inline constexpr std::string_view kLaunchPrefix = "corvinex-launch-";
// The folder of the launches' own folders, in the user's runtime folder or below the home.
inline constexpr std::string_view kLaunchesName = "corvinex-launches";
// Where no runtime folder of the user's own serves: its folders below the home.
inline constexpr std::string_view kLaunchesBelowHome = ".local/state";
inline constexpr std::string_view kCannotCreateLaunchFolder = "Cannot create launch folder";
inline constexpr std::string_view kCodexDisabled =
    "Codex sessions are disabled: the app-server approval transport is not integrated; unguarded tools "
    "cannot start";

// The folder that holds every launch's own folder, open, and its path without links.
struct LaunchesFolder {
  Fd fd;
  std::filesystem::path path;
};

// That folder, made when missing: `kLaunchesName` in the user's runtime folder (XDG_RUNTIME_DIR) when that is
// a folder of the user's own that no other account may enter, else in `kLaunchesBelowHome` below `home`,
// whose folders are the user's and closed to others' writes. A name in the temporary folder is never used:
// any account may take it first. A refused folder fails with "Cannot create launch folder: ", its path and
// why.
Result<LaunchesFolder> launches_folder(const std::filesystem::path& home);

// What a running launch holds. Released exactly once, when it is dropped: whatever still runs in the launch's
// task group is killed and the group removed, the launch folder is removed (through the descriptor of the
// folder of the launches, held since its creation, never following a link the CLI put there), then the stop
// flag tells the proxy to stop.
class Resources {
 public:
  Resources() = default;
  Resources(Resources&&) noexcept;
  Resources& operator=(Resources&&) noexcept;
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  ~Resources();

  const std::filesystem::path& launch_folder() const { return folder_; }
  const std::shared_ptr<std::atomic<bool>>& stop() const { return proxy_.stop; }
  std::uint16_t port() const { return proxy_.port; }
  // The pids control group the command starts in, where there is one (sandbox/task_group.hpp).
  const std::optional<TaskGroup>& task_group() const { return tasks_; }

  struct Held;  // the descriptor of the folder of the launches, the launch folder's identity

 private:
  friend struct Assembly;
  void release();

  std::filesystem::path folder_;
  approval::Proxy proxy_;
  std::unique_ptr<Held> held_;
  std::optional<TaskGroup> tasks_;
};

// An assembled sandboxed run. The caller spawns `command` and keeps `resources` while it runs; `arguments`
// (the sealed file of mount arguments the command names) must stay open until the command has started.
struct Launch {
  proc::Command command;
  Resources resources;
  std::string profile;  // the profile text the command enforces
  Fd arguments;
  Fd filter;  // the seccomp filter the command names; like `arguments` it must stay open until the start
  std::vector<Fd> bound;  // the files and folders the command's mounts bind; open until the start too
  // The channel through which the files of secret names are covered in each sandbox the command starts; like
  // `arguments` it must stay open until the command has started (it is empty when nothing is to be covered).
  Fd covers;
  // Set by `separate_output`: the socket that carries the CLI's output pipe into the sandbox; like
  // `arguments` it must stay open until the command has started.
  Fd output_channel;
};

// Gives the launch's CLI an output pipe of its own, handed over a socket to the sandbox's first process so that
// neither bubblewrap nor the relay holds it, and answers the pipe's read end: it reaches its end once the CLI
// (and what it started) closed its output, even while the CLI runs on. The command's own standard output then
// carries nothing of the CLI's. "Cannot start the sandbox" when the pipe or socket cannot be made.
Result<Fd> separate_output(Launch& launch);

// Starts the approval proxy of a launch: (app, session, working folder, grants, agent id).
using ProxyStarter = std::function<Result<approval::Proxy>(
    shell::App& app, const std::string& session, const std::filesystem::path& folder,
    const std::vector<FolderGrant>& grants, const std::optional<std::string>& agent_id)>;

// The launch's own approval proxy: `approval::network_proxy`, deciding tool calls and connections with the
// user's approvals and auditing each.
Result<approval::Proxy> approval_proxy(shell::App& app, const std::string& session,
                                       const std::filesystem::path& folder, const std::vector<FolderGrant>& grants,
                                       const std::optional<std::string>& agent_id);

Result<Launch> launch_with_auth_config(shell::App& app, Vendor vendor, const std::filesystem::path& cli,
                                       const std::string& session, const std::vector<FolderGrant>& grants,
                                       bool tool_arguments, std::optional<OAuthToken> token,
                                       const std::optional<Isolation>& isolation,
                                       const std::optional<std::filesystem::path>& claude_folder,
                                       const std::optional<std::string>& agent_id,
                                       const ProxyStarter& proxy = approval_proxy);

// A headless Claude agent session in `scoped`'s working folder; Codex sessions are refused.
Result<Launch> agent_command(shell::App& app, Vendor vendor, const std::filesystem::path& cli,
                             const std::string& session, const std::optional<std::string>& agent_id,
                             const Scoped& scoped, const ProxyStarter& proxy = approval_proxy);

// "{label}-{vendor}-" and 32 random lower-case hexadecimal digits.
Result<std::string> probe_session(std::string_view label, Vendor vendor);

// Clears the command's environment, then copies PATH, USER, LOGNAME, LANG, LC_ALL, TERM and SHELL from the
// program's own, and sets HOME and the temporary-folder variables.
void launch_env(proc::Command& command, const std::filesystem::path& home,
                const std::filesystem::path& launch_folder);

// The Claude CLI's 17 headless arguments, whose settings hold the hook that posts every tool call to the
// proxy on `port`.
std::vector<std::string> tool_args(std::uint16_t port, std::string_view setting_sources);

// The agent session's appended system prompt.
std::string system_prompt();

// Sets NAME to value in a command's environment, replacing an earlier value.
void set_env(proc::Command& command, std::string_view name, std::string_view value);

}  // namespace corvinex::sandbox
