// The suite windows' shared window steps: bringing a window forward for a click, a deep link or a second
// launch.
#pragma once

#include "shell/shell.hpp"

namespace corvinex::host {

// Unminimises, shows and focuses the window; each step is tried whatever the one before gave.
void raise(shell::Window& window);

}  // namespace corvinex::host
