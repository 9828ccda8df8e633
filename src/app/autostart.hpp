// The login item: whether the program starts when the user logs in, the "Open at Login" check mark kept in
// step with it, and the main page told when it was set.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace corvinex::autostart {

// The menu's check item.
inline constexpr std::string_view kMenuId = "autostart";
// Evaluated in "main" after every attempt to set the login item.
inline constexpr std::string_view kChangedScript =
    "window.dispatchEvent(new Event('corvinex-autostart-changed'))";
inline constexpr std::string_view kCouldNotChange = "Open at login could not be changed";

// Reads the login item and mirrors it into the check mark; the state, or the failure text.
Result<bool> sync(shell::App& app);
// Turns the login item on or off, tells "main" (on an app URL) and gives the state read back.
Result<bool> set(shell::App& app, bool enabled);
// Flips the check mark back after a click whose toggle was not carried out.
void restore_menu(shell::App& app);
// Writes "Open at login failed: {error}" on standard error and gives the user-facing text.
std::string login_item_error(std::string_view error);

}  // namespace corvinex::autostart
