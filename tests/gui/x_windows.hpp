// The gui tests' one way to find, wait for and activate windows: it asks the window manager's client list
// instead of walking the window tree, and a window that vanishes while it is read is left out, never fatal.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Xlib's own name for its connection; its header stays out of here, its macros would break gtest's templates.
struct _XDisplay;

namespace corvinex::testing {

// A connection to the test's X display whose errors (a window gone by the time a request reaches the server)
// are counted, not fatal: Xlib's default handler would end the whole test process.
class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  _XDisplay* display() const { return display_; }
  // Errors the server answered on this connection so far.
  int errors() const;

 private:
  _XDisplay* display_ = nullptr;
};

// A top-level window as the window manager lists it.
struct ClientWindow {
  unsigned long id = 0;
  std::string name;       // _NET_WM_NAME, else WM_NAME
  long pid = 0;           // _NET_WM_PID; 0 when the window names none
  bool viewable = false;  // mapped and shown: neither hidden nor minimised
};

// The window manager's clients now (_NET_CLIENT_LIST), oldest first.
std::vector<ClientWindow> client_windows();
// What a failed lookup saw: each client window, and the active one.
std::string describe(const std::vector<ClientWindow>& windows);

// Which viewable windows a lookup wants.
struct WindowMatch {
  std::optional<std::string> name;  // the whole name
  std::optional<pid_t> pid;
  bool accepts(const ClientWindow& window) const;
};
WindowMatch named(std::string name);
WindowMatch of_process(pid_t pid);

// Window ids as the tests and xdotool write them: in decimal.
std::string window_id(unsigned long id);

// Looks again until `condition` holds for the viewable windows that `match` accepts, or `limit` passes; a
// failure says what was there at the last look.
::testing::AssertionResult await_windows(
    const WindowMatch& match, const std::function<bool(const std::vector<std::string>&)>& condition,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

// The only viewable window that `match` accepts, once there is exactly one.
struct FoundWindow {
  std::string id;    // empty when none came in time
  std::string seen;  // what the last look found, for a failure message
  explicit operator bool() const { return !id.empty(); }
};
FoundWindow await_window(const WindowMatch& match,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until process `pid` shows a window that the window manager does not manage (an open menu, a tooltip):
// a window of the screen's top level, read one level deep, so a window that vanishes meanwhile only drops
// out.
::testing::AssertionResult await_popup(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A property of a window as its 32-bit items (a CARDINAL list) or its bytes (a text); empty when it is unset
// or the window is gone.
struct WindowProperty {
  std::vector<unsigned long> items;
  std::string text;
};
WindowProperty window_property(const std::string& window, const char* name);

// Asks the window manager to close `window`, as its close button would (_NET_CLOSE_WINDOW).
void close_window(const std::string& window);

// The window that the window manager calls active (_NET_ACTIVE_WINDOW); empty when there is none.
std::string active_window();

// Asks the window manager to activate `window` (shown again if it was minimised) and asks again, since a
// busy window manager may drop or delay a request, until the window is active or `limit` passes.
::testing::AssertionResult activate(const std::string& window,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Real key presses (xdotool's names, e.g. "ctrl+q") into `window`, once it is active.
::testing::AssertionResult press_keys(const std::string& window, const std::vector<std::string>& keys);

}  // namespace corvinex::testing
