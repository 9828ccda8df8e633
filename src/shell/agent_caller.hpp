// The Local Agent window's caller check and the rule for pushing data into its page. Several subsystems run
// Local Agent commands or push into that page, so both live here, beside the permission records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace corvinex::agent {

// Success exactly for the window "agent" showing the program's own page "/agent.html" on the local page
// origin (no port, no user name, no password; query and fragment are not examined). Any thread.
Result<void> authorized(std::string_view label, std::string_view url);
// The caller check of every Local Agent command: "Cannot verify origin" when the window's URL cannot be read,
// else `authorized` on the window's label and URL.
Result<void> guard(shell::Window& window);
// Escapes U+2028 and U+2029, which end a script line although JSON allows them inside strings. Any thread.
std::string script_json(std::string text);
// Calls `function` (for example "window.renderChat") with `data` in the window "agent", when it shows the
// Local Agent page; dropped otherwise. Never waits, never fails.
void push(shell::App& app, std::string_view function, const json::Ordered& data);
// The same rule for a caller that must make the JSON text under its own locks: `build` runs only once the
// window passed the check, and answering nothing drops the push.
void push_built(shell::App& app, std::string_view function,
                const std::function<std::optional<std::string>()>& build);

}  // namespace corvinex::agent
