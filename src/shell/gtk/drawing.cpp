#include "shell/gtk/drawing.hpp"

#include <string>

#include "base/startup_trace.hpp"

namespace corvinex::shell::gtk {

void choose_acceleration(WebKitSettings* settings) {
  // With no compositing manager on the screen, WebKit's accelerated drawing leaves what a closing menu or
  // window uncovers undrawn; the page is drawn without it there.
  if (!gdk_screen_is_composited(gdk_screen_get_default()))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const std::string step = std::string(startup_trace::kAccelerationStep) +
                           acceleration_name(webkit_settings_get_hardware_acceleration_policy(settings));
  startup_trace::mark(step.c_str());
}

const char* acceleration_name(WebKitHardwareAccelerationPolicy policy) {
  switch (policy) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      return "always";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      return "never";
    default:
      return "on demand";
  }
}

}  // namespace corvinex::shell::gtk
