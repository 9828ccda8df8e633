/*
 * Changes or reads the login item, and takes both the check mark and the answer from the state
 * read back, not from the state asked for.
 */
#include "app/autostart.hpp"

#include "base/log.hpp"
#include "service/nav.hpp"
#include "url/url.hpp"

namespace corvinex::autostart {

std::string login_item_error(std::string_view error) {
  log::line("", "Open at login failed: " + std::string(error));
  return std::string(kCouldNotChange);
}

Result<bool> sync(shell::App& app) {
  auto enabled = app.login_item_enabled();
  if (!enabled) return fail(login_item_error(enabled.error()));
  // The menu may not be built yet, or may lack the item: the mark is only a mirror.
  (void)app.set_menu_item_checked(kMenuId, *enabled);
  return *enabled;
}

namespace {

void tell_main(shell::App& app) {
  auto main = app.get_window("main");
  const auto* origin = app.try_state<nav::Origin>();
  if (!main || !origin) return;
  auto shown = main->webview().url();
  if (!shown) return;
  auto url = url::Url::parse(*shown);
  // The event is sent only while "main" shows a page of the service.
  if (!url || !nav::is_app_url(*origin, *url)) return;
  (void)main->webview().evaluate_script(std::string(kChangedScript));
}

}  // namespace

Result<bool> set(shell::App& app, bool enabled) {
  auto changed = app.set_login_item(enabled);
  // Read back even after a failed change, so the mark shows what really holds. The page is told
  // before either error is returned, and the change's own error comes first.
  auto state = sync(app);
  tell_main(app);
  if (!changed) return fail(login_item_error(changed.error()));
  return state;
}

void restore_menu(shell::App& app) {
  auto checked = app.menu_item_checked(kMenuId);
  if (checked) (void)app.set_menu_item_checked(kMenuId, !*checked);
}

}  // namespace corvinex::autostart
