// How a web view draws: the one choice of WebKit's acceleration policy that the program's windows and the
// start-up benchmark's bare window both make, so that their start-ups are compared drawing the same way.
#pragma once

#include <webkit2/webkit2.h>

namespace corvinex::shell::gtk {

// Sets the acceleration policy in `settings` for the default screen, and marks the policy in the start-up
// trace as the step startup_trace::kAccelerationStep followed by its name. Main thread, after the display is
// open.
void choose_acceleration(WebKitSettings* settings);

// "always", "never" or "on demand".
const char* acceleration_name(WebKitHardwareAccelerationPolicy policy);

}  // namespace corvinex::shell::gtk
