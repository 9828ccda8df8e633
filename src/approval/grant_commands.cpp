// The folder-grant commands of the Local Agent page.
#include "approval/grant_commands.hpp"

#include "approval/decide.hpp"
#include "approval/dialogs.hpp"
#include "commands/dispatch.hpp"
#include "commands/vendor_request.hpp"
#include "grants/grants.hpp"
#include "shell/agent_caller.hpp"

namespace corvinex::approval {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoGrants = "Agent has no folder grants";

json::Ordered grants_json(const std::vector<FolderGrant>& grants) {
  json::Ordered out = json::Ordered::array();
  for (const auto& grant : grants) {
    json::Ordered row = json::Ordered::object();
    row["path"] = grant.path.string();
    row["mode"] = json_name(grant.mode);
    out.push_back(std::move(row));
  }
  return out;
}

// The vendor's stored grants that still validate, in stored order and with their modes. A grant whose folder
// was deleted or can no longer be granted is left out, so that granting one more folder does not cost the
// others; a store that cannot be read, or no home folder, refuses.
Result<std::vector<FolderGrant>> grants_still_valid(const fs::path& root, Vendor vendor) {
  const sandbox::GrantStore store = TRY(sandbox::read_store(root));
  auto entry = store.find(vendor);
  if (entry == store.end()) return std::vector<FolderGrant>{};
  const fs::path home = TRY(sandbox::home());
  std::vector<FolderGrant> kept;
  for (const auto& grant : entry->second) {
    auto checked = sandbox::normalize(grant, home);
    if (checked) {
      kept.push_back(grant);
    } else if (checked.error() == "No home folder") {
      return fail(std::move(checked).error());
    }
  }
  return kept;
}

// Steps of grant_folder after the user chose: under the grant-store lock, the list, the new grant, the save
// and the answer read back.
Result<json::Ordered> add_grant(shell::App& app, Vendor vendor, const fs::path& chosen) {
  auto held = TRY(app.state<Approvals>().grant_lock.lock());
  const fs::path root = TRY(sandbox::root(app));
  std::vector<FolderGrant> list = TRY(grants_still_valid(root, vendor));
  list.push_back(FolderGrant{chosen, GrantMode::ReadWrite});
  TRY(sandbox::save(root, vendor, list));
  auto saved = TRY(sandbox::grants(root, vendor));
  return grants_json(saved);
}

Vendor vendor_of(const dispatch::Call& call) {
  return call.args.request<connect::VendorRequest>().vendor;
}

dispatch::Needs needs() {
  return {"Approvals", dispatch::has_state<Approvals>(), dispatch::request_reader(&connect::read_vendor_request)};
}

}  // namespace

asio::awaitable<Result<json::Ordered>> grant_folder(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                    Vendor vendor) {
  if (auto checked = agent::guard(*caller); !checked) co_return fail(std::move(checked).error());
  auto chosen = co_await ask_folder(app);
  if (!chosen) co_return fail(std::move(chosen).error());
  // The window may have moved to another page while the chooser was open.
  if (auto checked = agent::guard(*caller); !checked) co_return fail(std::move(checked).error());
  auto* shell_app = &app;
  auto work = [shell_app, vendor, path = std::move(*chosen)] { return add_grant(*shell_app, vendor, path); };
  co_return co_await blocking<json::Ordered>(app, std::move(work), "Grant store unavailable");
}

Result<json::Ordered> list_folder_grants(shell::Window& caller, shell::App& app, Vendor vendor) {
  TRY(agent::guard(caller));
  auto grants = TRY(sandbox::grants(app, vendor));
  return grants_json(grants);
}

Result<json::Ordered> revoke_folder_grants(shell::Window& caller, shell::App& app, Vendor vendor) {
  TRY(agent::guard(caller));
  auto held = TRY(app.state<Approvals>().grant_lock.lock());
  TRY(sandbox::save(app, vendor, {}));
  return json::Ordered(nullptr);
}

Result<void> register_grant_commands(dispatch::Dispatcher& dispatcher) {
  TRY(dispatcher.handle_task(
      "grant_folder",
      [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
        co_return co_await grant_folder(call.window, *call.app, vendor_of(call));
      },
      needs()));
  TRY(dispatcher.handle_now(
      "list_folder_grants",
      [](dispatch::Call& call) { return list_folder_grants(*call.window, *call.app, vendor_of(call)); },
      needs()));
  return dispatcher.handle_now(
      "revoke_folder_grants",
      [](dispatch::Call& call) { return revoke_folder_grants(*call.window, *call.app, vendor_of(call)); },
      needs());
}

}  // namespace corvinex::approval
