/*
 * Builds the table of functions through which Connect reaches the keychain, the trust dialog and
 * the harness installer, and wipes Secret texts. The default table leaves cli_runnable,
 * probe_launch and claude_credential empty, so a caller must test an entry before calling it.
 */
#include "connect/neighbours.hpp"

#include <string.h>

#include "approval/dialogs.hpp"
#include "approval/keychain.hpp"
#include "shell/shell.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::connect {

void Secret::wipe() {
  // The bytes are overwritten in place, where the compiler cannot drop the write as dead.
  if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
  // Clearing comes last: it sets the size to zero, and the overwrite above needs the full size.
  text_.clear();
}

Neighbours default_neighbours() {
  Neighbours out;
  out.configured_dir = tovra_install::configured_dir;
  out.follow_harness = tovra_install::follow;
  out.key_exists = [](const std::string& service) { return keychain::native::exists(service, std::nullopt); };
  out.set_api_key = [](Vendor vendor, const Secret& key) { return keychain::set_api_key(vendor, key.text()); };
  out.delete_api_key = keychain::delete_api_key;
  out.confirm_trust = [](shell::App& app, std::string text,
                         std::shared_ptr<void> asking) -> asio::awaitable<Result<Neighbours::TrustAnswer>> {
    co_return co_await approval::confirm_trust(app, std::move(text), std::move(asking));
  };
  return out;
}

const Neighbours& neighbours(const shell::App& app) {
  // Built once, on first use; the returned reference stays valid until the program ends.
  static const Neighbours defaults = default_neighbours();
  const Neighbours* registered = app.try_state<Neighbours>();
  return registered ? *registered : defaults;
}

std::string api_key_service(Vendor vendor) { return keychain::api_key_service(vendor); }

}  // namespace corvinex::connect
