// The Local Agent page's folder-grant commands: grant a folder the user chooses, list a vendor's grants,
// revoke them all. Every change is made under the grant-store lock of the approvals state.
#pragma once

#include <asio/awaitable.hpp>

#include "approval/approval.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "shell/shell.hpp"

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::approval {

// Asks the user for a folder in the chooser (on the main thread), then appends it as a "readwrite" grant and
// answers the vendor's grants as saved. When a stored grant no longer validates, the grants that still do are
// kept and the new one appended; every other listing failure refuses without writing.
asio::awaitable<Result<json::Ordered>> grant_folder(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                    Vendor vendor);
// The vendor's grants as [{"path", "mode"}], in stored order. Answered at once.
Result<json::Ordered> list_folder_grants(shell::Window& caller, shell::App& app, Vendor vendor);
// Leaves the vendor an empty list (so no first grant is seeded again) and answers null. Answered at once.
Result<json::Ordered> revoke_folder_grants(shell::Window& caller, shell::App& app, Vendor vendor);

// Registers "grant_folder" (a task), "list_folder_grants" and "revoke_folder_grants" (answered within the
// call); they need the Approvals state.
Result<void> register_grant_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::approval
