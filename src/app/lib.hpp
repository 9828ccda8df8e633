// Start-up and the application's life: the service origin, every state object in its order, the page-command,
// menu, window and setup hooks, the setup step, run events, deep links, the suite opener, the attention hook,
// the application menu and the "desktop_autostart" command.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"

namespace corvinex::runtime {
class Runtime;
}
namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::lib {

// The whole start-up followed by the event loop; gives the status the process ends with. The entry point
// only calls it. It never waits for runtime work that may be stalled once the loop has ended.
int run(int argc, char** argv);

// Raises this process's soft limit of open files to its hard limit, as long-running desktop programs do: the
// desktop's usual soft limit of 1,024 is soon reached by a program that walks large trees, tunnels many
// connections and runs several CLIs. Nothing changes when the limit cannot be raised.
void raise_open_file_limit();

// The permission record that lets "main" set the login item.
inline constexpr std::string_view kAutostartRecord = "main-autostart";

// One row of the Go menu: a main page of the suite.
struct GoEntry {
  std::string_view title;
  std::string_view path;
};
inline constexpr std::array<GoEntry, 8> kGoTable{{{"Home", "/home"},
                                                   {"Inbox", "/inbox"},
                                                   {"Task", "/task"},
                                                   {"Chat", "/chat"},
                                                   {"Design", "/design"},
                                                   {"Cal", "/cal"},
                                                   {"Files", "/files"},
                                                   {"People", "/people"}}};

// Registers the state objects in their order (the runtime and the neighbours' records first), installs the
// page-command handler between the fifth and the sixth, then the menu, window and setup hooks. Gives the
// names of the table's state objects in the order they were registered. `runtime` must outlive every task.
std::vector<std::string> assemble(shell::App& app, const nav::Origin& origin,
                                  std::shared_ptr<runtime::Runtime> runtime);

// The setup step, run once by the shell when the event loop is ready: the first failing step's error ends it.
Result<void> setup_app(shell::App& app);
// Exit requests, the exit itself and a reopen.
void handle_run_event(shell::App& app, shell::RunEvent& event);
// One delivery of deep links: a sign-in wins, then a connect return, then the last navigation link.
void open_deep_links(shell::App& app, const std::vector<std::string>& urls);
// The attention hook: a notification that leads back to the window `label` at the page it shows.
void notify_attention(shell::App& app, const std::string& label, const std::string& headline,
                      const std::string& body);
// Every window event of every window.
void handle_window_event(shell::App& app, const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event);

// The record "main-autostart" as compact JSON text.
std::string autostart_record(const nav::Origin& origin);

// The application menu: the shell's default one with the program's items added.
Result<shell::Menu> build_menu(shell::App& app);
// Acts on an activated menu item by its id.
void on_menu(shell::App& app, const std::string& id);
// The Go row of a menu id "app:N" (N an unsigned decimal with an optional leading "+"), or nothing.
std::optional<std::size_t> go_index(std::string_view id);

// Registers "desktop_autostart".
Result<void> register_autostart(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::lib
