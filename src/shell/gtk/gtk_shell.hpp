// The desktop shell on GTK3 and WebKitGTK 4.1 under X11: real windows and web views behind shell::App.
// The program makes one at start; gui tests make their own under a private display and session bus.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace corvinex::shell::gtk {

// Opens the display and makes the application on the calling thread, which becomes its main thread and must
// be the one that calls run(). `args` are the process's arguments after the program name: the deep links the
// process was started with, and what a second launch forwards to the first. Fails when there is no display.
Result<std::unique_ptr<App>> make_app(const context::AppContext& context, std::vector<std::string> args);

// The desktop's title-bar double-click action (GSettings org.gnome.desktop.wm.preferences
// action-double-click-titlebar) in the words of the window rules: "Minimize", "None", "Maximize" for the
// toggle, any other action under its own name; nothing when the setting is not installed.
std::optional<std::string> double_click_action();

}  // namespace corvinex::shell::gtk
