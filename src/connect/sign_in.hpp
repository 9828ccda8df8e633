// Connecting a vendor CLI from its card: the CLI's own browser sign-in on a pseudo-terminal of ours, watched
// for the vendor's sign-in URL and bounded in time; and storing or clearing an API key in the keychain.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "cli/pty.hpp"
#include "commands/vendor_request.hpp"
#include "connect/cards.hpp"
#include "connect/neighbours.hpp"
#include "shell/shell.hpp"

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::connect {

// The running sign-in CLI with the terminal's writer, which stays open (and unwritten) while it runs.
// Dropping it kills the CLI's process group and reaps the CLI. Used under `mutex`.
class LoginChild {
 public:
  LoginChild(proc::Child child, terminal::PtyWriter input);
  ~LoginChild();
  LoginChild(const LoginChild&) = delete;
  LoginChild& operator=(const LoginChild&) = delete;

  std::mutex mutex;
  proc::Child& child() { return child_; }
  // Kills everything left in the CLI's process group; the CLI stays unreaped, so the group stays its own.
  void kill_group();

 private:
  proc::Child child_;
  terminal::PtyWriter input_;
};

// The command of a vendor's sign-in: the CLI (as connect::cli_start starts it) with its sign-in arguments,
// the designed environment, the temporary folder, in a session of its own on `terminal`.
Result<proc::Command> pty_command(shell::App& app, Vendor vendor, const std::filesystem::path& cli,
                                  int terminal);

// The first acceptable sign-in URL in terminal output, normalised. While the output goes on (`ended` false),
// a URL that reaches the end of the text may still be cut short and is not taken.
std::optional<std::string> sign_in_url(Vendor vendor, std::string_view text, bool ended = true);

// The command bodies; `cancelled` is set once the command has answered without them, after which no sign-in
// starts.
shell::Answer connect_agent(shell::Window& window, shell::App& app, Vendor vendor,
                            const std::atomic<bool>& cancelled);
shell::Answer open_sign_in(shell::Window& window, shell::App& app, Connections& state, Vendor vendor);
shell::Answer cancel_connect(shell::Window& window, shell::App& app, Connections& state, Vendor vendor);
shell::Answer set_api_key(shell::Window& window, shell::App& app, const KeyRequest& request);
shell::Answer clear_api_key(shell::Window& window, shell::App& app, Vendor vendor);

// Registers agent_status, connect_agent, open_sign_in, cancel_connect, set_api_key and clear_api_key.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::connect
