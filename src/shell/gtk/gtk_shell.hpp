// The desktop shell on GTK3 and WebKitGTK 4.1 under X11: real windows and web views behind shell::App.
// The program makes one at start; gui tests make their own under a private display and session bus.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Whether an XDG autostart entry starts the program: false when desktop settings switched it off ("Hidden=true"
// or "X-GNOME-Autostart-enabled=false" in its "[Desktop Entry]" group).
bool autostart_entry_enabled(std::string_view entry);

// A path quoted for a desktop entry's Exec line.
std::string exec_quoted(const std::string& path);
// The desktop entry text with its Exec line naming `program` (quoted) followed by "%u".
std::string desktop_entry(std::string_view entry, const std::filesystem::path& program);
// Makes sure the desktop entry is in `applications` as "<identifier>.desktop" and, when the scheme's links
// have no handler or one whose file is gone, makes it their default handler. Failures are logged.
// The program the desktop entry runs: for an install tree ROOT/versions/<v>/bin/<name> whose ROOT/current
// names versions/<v>, ROOT/current/bin/<name>, so the entry follows an update; otherwise `program` itself.
std::filesystem::path entry_program(const std::filesystem::path& program);
void register_scheme_handler(std::string_view entry, const std::string& identifier, const std::string& scheme,
                             const std::filesystem::path& program, const std::filesystem::path& applications);

// Puts the program's icon into the icon theme below `icons`, as "hicolor/<size>x<size>/apps/<identifier>.png" in
// each size it comes in, where such a file is missing or differs. Failures are logged.
void install_icons(const std::string& identifier, const std::filesystem::path& icons);

}  // namespace corvinex::shell::gtk
