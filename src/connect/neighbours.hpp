// What Connect asks of units that live elsewhere: the sandbox's CLI check and its probe launches, the Claude
// CLI's own credential, the keychain's API-key items, the trust dialog, the harness copy and the configured
// Claude folder. The application core registers one Neighbours as state at start-up; a missing entry answers
// as a refusal would.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proc.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::connect {

// A text that is overwritten with zeros when it goes away: a sign-in token or an API key on its way.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  const std::string& text() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// A sandboxed probe's command (the probe's own arguments are appended by the caller) and what its launch
// holds (private folder, approval proxy) until the probe has ended.
struct ProbeLaunch {
  proc::Command command;
  std::shared_ptr<void> resources;
};

// Time limits of Connect's children, in one place so that a test can shorten them.
struct Limits {
  std::chrono::milliseconds version_probe{10000};
  std::chrono::milliseconds sign_in_probe{20000};
  std::chrono::milliseconds lookup_retry{1000};
  std::chrono::milliseconds sign_in_lifetime{600000};
  std::chrono::milliseconds watchdog_poll{1000};
  // No trust question this soon after a declined one.
  std::chrono::milliseconds trust_pause{10000};
  // How long a command body may hold its caller before it answers.
  std::chrono::milliseconds command{20000};
};

struct Neighbours {
  // The sandbox's CLI check: whether `cli`, run with `path_var`, stays clear of the `writable` folders.
  std::function<bool(const std::filesystem::path& cli, const std::string& path_var,
                     const std::vector<std::filesystem::path>& writable)>
      cli_runnable;
  // A sandboxed probe of `cli` under a fresh probe session named by `label` ("version", "connect"), with the
  // Claude CLI's token and configuration folder when given.
  std::function<Result<ProbeLaunch>(shell::App& app, Vendor vendor, const std::filesystem::path& cli,
                                    std::string_view label, const Secret* token,
                                    const std::optional<std::filesystem::path>& claude_folder)>
      probe_launch;
  // The Claude CLI's token: none when it has no credential, a message when the credential cannot be used.
  std::function<Result<std::optional<Secret>>()> claude_credential;
  // The user's configured Claude folder for a home folder, none when unset, a message when unusable.
  std::function<Result<std::optional<std::filesystem::path>>(const std::filesystem::path& home)>
      configured_dir;
  // Whether the keychain holds an item for `service` (no access group).
  std::function<bool(const std::string& service)> key_exists;
  std::function<Result<void>(Vendor vendor, const Secret& key)> set_api_key;
  std::function<Result<void>(Vendor vendor)> delete_api_key;
  // Whether the harness copy in the user's Claude folder is wanted; returns at once.
  std::function<void(shell::App& app, bool wanted)> follow_harness;
  // The trust question in a native dialog on the main thread: true for allow, false for any other answer, a
  // message when it could not be shown or was not answered in time. The trust question's marker `asking` goes
  // with the question and comes back with its answer; a question left on screen keeps it until it closes.
  using TrustAnswer = std::pair<bool, std::shared_ptr<void>>;
  std::function<asio::awaitable<Result<TrustAnswer>>(shell::App& app, std::string text,
                                                      std::shared_ptr<void> asking)>
      confirm_trust;

  Limits limits;
};

// The entries that are built already (the configured Claude folder and the harness wish of the harness
// installer, the keychain's API-key items, the trust dialog); start-up adds the rest and registers the result.
Neighbours default_neighbours();
// The registered Neighbours, else default_neighbours() (every other check refuses, no probe runs).
const Neighbours& neighbours(const shell::App& app);

// The keychain service of a vendor's API key: "io.corvinex.pintel.agent-key." and "claude" or "codex".
std::string api_key_service(Vendor vendor);

}  // namespace corvinex::connect
