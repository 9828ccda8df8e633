/*
 * Builds a set of callbacks that all share one ConnectDoubles through a shared pointer, so the
 * doubles live as long as any callback does. Each callback takes the mutex, records what it was
 * asked where a test may want to know, and answers from the fields the test set. A test can
 * therefore change an answer between two calls.
 */
#include "support/connect_neighbours.hpp"

#include "runtime/runtime.hpp"

namespace corvinex::testing {

namespace fs = std::filesystem;

std::vector<bool> ConnectDoubles::follow_calls() {
  std::lock_guard lock(mutex);
  return follows;
}

std::size_t ConnectDoubles::trust_questions() {
  std::lock_guard lock(mutex);
  return trust_texts.size();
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
    // The probe and its token are recorded before the scripted failure is looked at, so failed
    // launches count too.
    ++doubles->probes;
    doubles->probe_tokens.push_back(token ? token->text() : "");
    if (doubles->launch_failure) return fail(*doubles->launch_failure);
    connect::ProbeLaunch launch;
    launch.command.program = cli.string();
    launch.command.env = {"PATH=/usr/bin:/bin"};
    return launch;
  };
  out.claude_credential = [doubles]() -> Result<std::optional<connect::Secret>> {
    std::lock_guard lock(doubles->mutex);
    // There are three outcomes: a scripted error, success without a credential, and success with a
    // token.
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
    // A scripted failure returns before the map is touched, so the keychain stays as it was.
    if (doubles->keychain_failure) return fail(*doubles->keychain_failure);
    doubles->keychain[connect::api_key_service(vendor)] = key.text();
    return ok();
  };
  out.delete_api_key = [doubles](Vendor vendor) -> Result<void> {
    std::lock_guard lock(doubles->mutex);
    if (doubles->keychain_failure) return fail(*doubles->keychain_failure);
    // Erasing a key that is not there also succeeds.
    doubles->keychain.erase(connect::api_key_service(vendor));
    return ok();
  };
  out.follow_harness = [doubles](shell::App&, bool wanted) {
    std::lock_guard lock(doubles->mutex);
    doubles->follows.push_back(wanted);
  };
  out.confirm_trust = [doubles](shell::App&, std::string text, std::shared_ptr<void> asking)
      -> asio::awaitable<Result<connect::Neighbours::TrustAnswer>> {
    std::optional<bool> answer;
    {
      // The lock ends with this block, before the wait below, so a held question does not block
      // the other callbacks. The answer is taken up front, so questions keep the answers in the
      // order they were asked.
      std::lock_guard lock(doubles->mutex);
      doubles->trust_texts.push_back(std::move(text));
      if (!doubles->trust_answers.empty()) {
        answer = doubles->trust_answers.front();
        doubles->trust_answers.pop_front();
      }
    }
    while (doubles->hold_trust) co_await runtime::sleep_for(std::chrono::milliseconds(10));
    // An empty queue and a queued "none" end alike: with answers {true, none}, the first question
    // gets yes, the second and third fail as expired.
    if (!answer) co_return fail("Approval expired");
    co_return connect::Neighbours::TrustAnswer(*answer, std::move(asking));
  };
  return out;
}

}  // namespace corvinex::testing
