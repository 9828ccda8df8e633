#include "support/connect_neighbours.hpp"

namespace corvinex::testing {

namespace fs = std::filesystem;

std::vector<bool> ConnectDoubles::follow_calls() {
  std::lock_guard lock(mutex);
  return follows;
}

connect::Neighbours connect_neighbours(const std::shared_ptr<ConnectDoubles>& doubles) {
  connect::Neighbours out;
  out.cli_runnable = [doubles](const fs::path&, const std::string&, const std::vector<fs::path>&) {
    std::lock_guard lock(doubles->mutex);
    return doubles->runnable;
  };
  out.probe_launch = [doubles](shell::App&, Vendor, const fs::path& cli, std::string_view,
                               const connect::Secret* token,
                               const std::optional<fs::path>&) -> Result<connect::ProbeLaunch> {
    std::lock_guard lock(doubles->mutex);
    ++doubles->probes;
    doubles->probe_tokens.push_back(token ? token->text() : "");
    connect::ProbeLaunch launch;
    launch.command.program = cli.string();
    launch.command.env = {"PATH=/usr/bin:/bin"};
    return launch;
  };
  out.claude_credential = [doubles]() -> Result<std::optional<connect::Secret>> {
    std::lock_guard lock(doubles->mutex);
    if (!doubles->credential) return fail(doubles->credential.error());
    if (!*doubles->credential) return std::optional<connect::Secret>();
    return std::optional<connect::Secret>(connect::Secret(**doubles->credential));
  };
  out.configured_dir = [doubles](const fs::path&) -> Result<std::optional<fs::path>> {
    std::lock_guard lock(doubles->mutex);
    return doubles->claude_folder;
  };
  out.key_exists = [doubles](const std::string& service) {
    std::lock_guard lock(doubles->mutex);
    return doubles->keychain.contains(service);
  };
  out.set_api_key = [doubles](Vendor vendor, const connect::Secret& key) -> Result<void> {
    std::lock_guard lock(doubles->mutex);
    if (doubles->keychain_failure) return fail(*doubles->keychain_failure);
    doubles->keychain[connect::api_key_service(vendor)] = key.text();
    return ok();
  };
  out.delete_api_key = [doubles](Vendor vendor) -> Result<void> {
    std::lock_guard lock(doubles->mutex);
    if (doubles->keychain_failure) return fail(*doubles->keychain_failure);
    doubles->keychain.erase(connect::api_key_service(vendor));
    return ok();
  };
  out.follow_harness = [doubles](shell::App&, bool wanted) {
    std::lock_guard lock(doubles->mutex);
    doubles->follows.push_back(wanted);
  };
  return out;
}

}  // namespace corvinex::testing
