/*
 * Brings a window to the user's attention.
 */
#include "host/host.hpp"

namespace corvinex::host {

// Errors are dropped, so callers cannot tell whether a step failed.
void raise(shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace corvinex::host
