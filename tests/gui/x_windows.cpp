// Window lookups through the window manager's client list, on connections whose X errors are counted.
#include "x_windows.hpp"

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/proc.hpp"
#include "support/run_process.hpp"
// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvinex::testing {

namespace {

using namespace std::chrono_literals;

// The errors of each of the tests' own connections. Xlib has one error handler for the whole process, and
// GTK's runs beside these connections in most test programs: an error of any other connection goes on to the
// handler that was there before.
std::mutex connections_mutex;
// An entry lives from the opening of its XConnection to just before its close. The mutex guards it
// because Xlib calls the handler on whichever thread reads the error.
std::map<Display*, int> connection_errors;
XErrorHandler earlier_handler = nullptr;

// An error on a listed display is only counted and goes no further. The lock ends with the inner
// block, so the earlier handler runs without holding the mutex.
int count_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(connections_mutex);
    if (auto found = connection_errors.find(display); found != connection_errors.end()) {
      ++found->second;
      return 0;
    }
  }
  return earlier_handler ? earlier_handler(display, error) : 0;
}

// A vanished window or an unset property gives an empty result. With a type other than the wanted
// one the server returns no items, so that comes back empty too.
WindowProperty read_property(Display* display, Window window, const char* name, Atom type) {
  WindowProperty property;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so one call reads up to 4 MiB; anything beyond that is left
  // unread.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1 << 20, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data) {
    // Xlib hands out 32-bit items as an array of C longs, 8 bytes each on 64-bit Linux, so the
    // cast must be to unsigned long and not to a 32-bit type.
    if (format == 32)
      property.items.assign(reinterpret_cast<unsigned long*>(data),
                            reinterpret_cast<unsigned long*>(data) + count);
    else if (format == 8)
      property.text.assign(reinterpret_cast<char*>(data), count);
  }
  // Freed outside the branch above, since Xlib may allocate a buffer even when no items came.
  if (data) XFree(data);
  return property;
}

// The ids keep the order of the window manager's list.
std::vector<std::string> ids_matching(const std::vector<ClientWindow>& windows, const WindowMatch& match) {
  std::vector<std::string> ids;
  for (const auto& window : windows)
    if (match.accepts(window)) ids.push_back(window_id(window.id));
  return ids;
}

// Names just the conditions that are set: name "A" and pid 12 give: viewable windows named "A" of
// process 12.
std::string describe_match(const WindowMatch& match) {
  std::string text = "viewable windows";
  if (match.name) text += " named \"" + *match.name + "\"";
  if (match.pid) text += " of process " + std::to_string(*match.pid);
  return text;
}

// A request to the window manager about `window`, as a pager or task bar sends it: from the user, never
// refused as focus stealing.
void ask_window_manager(const std::string& window, const char* message, long first, long second) {
  // Nothing flushes the event here; the XSync in this connection's destructor pushes it out before
  // the close.
  XConnection x;
  if (!x) return;
  Display* display = x.display();
  XEvent event{};
  event.xclient.type = ClientMessage;
  // std::stoul throws on text that is no number, so `window` must be an id that was really found,
  // not an empty one.
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  // The event goes to the root window, where the window manager listens with these masks; the
  // window it concerns is only named inside it.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

}  // namespace

// The handler is installed once per process. A second installation would get count_error back as
// the earlier handler, and an error on a foreign connection would then call itself without end.
XConnection::XConnection() {
  static std::once_flag installed;
  std::call_once(installed, [] { earlier_handler = XSetErrorHandler(count_error); });
  // Takes the display from the DISPLAY variable. On failure the object tests false and has no
  // entry in the count, so callers check it before use.
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  std::lock_guard lock(connections_mutex);
  connection_errors[display_] = 0;
}

XConnection::~XConnection() {
  if (!display_) return;
  // Errors of the last requests come in before the connection leaves the count, and it leaves before it
  // closes: a connection opened meanwhile may get the same address.
  XSync(display_, False);
  {
    // The lock must be gone before XCloseDisplay, which may still read an error and so call
    // count_error, which takes the same mutex.
    std::lock_guard lock(connections_mutex);
    connection_errors.erase(display_);
  }
  XCloseDisplay(display_);
}

// Counts only errors already read from the server, so a caller syncs first, as client_windows()
// does. A connection that never opened answers 0.
int XConnection::errors() const {
  std::lock_guard lock(connections_mutex);
  auto found = connection_errors.find(display_);
  return found == connection_errors.end() ? 0 : found->second;
}

// Also empty when no display could be opened. One connection serves the whole list, so the errors
// are told apart per window by comparing counts.
std::vector<ClientWindow> client_windows() {
  std::vector<ClientWindow> windows;
  XConnection x;
  if (!x) return windows;
  Display* display = x.display();
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (unsigned long id :
       read_property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW).items) {
    // Taken before the first request about this window, so an earlier vanished window does not
    // drop this one: with 2 errors already counted, only a third one drops it.
    const int errors = x.errors();
    ClientWindow window;
    window.id = id;
    window.name = read_property(display, id, "_NET_WM_NAME", utf8).text;
    if (window.name.empty()) window.name = read_property(display, id, "WM_NAME", XA_STRING).text;
    if (auto pid = read_property(display, id, "_NET_WM_PID", XA_CARDINAL).items; !pid.empty())
      window.pid = static_cast<long>(pid.front());
    XWindowAttributes attributes{};
    const bool read = XGetWindowAttributes(display, id, &attributes) != 0;
    // Brings in every error of the requests above before the counts are compared.
    XSync(display, False);
    // Gone while it was read: the list named a window that is no more.
    if (!read || x.errors() != errors) continue;
    // IsViewable needs the window and all its ancestors mapped, so a window whose frame was
    // unmapped does not count.
    window.viewable = attributes.map_state == IsViewable;
    windows.push_back(std::move(window));
  }
  return windows;
}

// The active window is asked for now, on another connection, so it may be one that `windows`, read
// earlier, does not hold.
std::string describe(const std::vector<ClientWindow>& windows) {
  std::ostringstream text;
  if (windows.empty())
    text << "the window manager lists no windows";
  else
    text << "the window manager lists:";
  for (const auto& window : windows)
    text << "\n  " << window.id << " pid " << window.pid << (window.viewable ? " viewable" : " not viewable")
         << " \"" << window.name << "\"";
  const std::string active = active_window();
  text << "\n  active: " << (active.empty() ? "none" : active);
  return text.str();
}

// An unset field accepts anything, and two set fields must both hold. A window without a pid
// carries 0 and so matches no real process.
bool WindowMatch::accepts(const ClientWindow& window) const {
  return window.viewable && (!name || window.name == *name) && (!pid || window.pid == *pid);
}

WindowMatch named(std::string name) {
  return WindowMatch{std::move(name), std::nullopt};
}

WindowMatch of_process(pid_t pid) {
  return WindowMatch{std::nullopt, pid};
}

// Decimal, because std::stoul reads it back with base 10 when a request or a property read takes
// the id.
std::string window_id(unsigned long id) {
  return std::to_string(id);
}

::testing::AssertionResult await_windows(
    const WindowMatch& match, const std::function<bool(const std::vector<std::string>&)>& condition,
    std::chrono::milliseconds limit) {
  // The deadline is checked after each look, so even a limit of 0 looks once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto windows = client_windows();
    auto ids = ids_matching(windows, match);
    // The condition is also asked about an empty list, so a caller can wait for windows to go
    // away.
    if (condition(ids)) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure()
             << "after " << limit.count() << " ms, the " << describe_match(match) << ": "
             << ::testing::PrintToString(ids) << "; " << describe(windows);
    std::this_thread::sleep_for(50ms);
  }
}

FoundWindow await_window(const WindowMatch& match, std::chrono::milliseconds limit) {
  FoundWindow found;
  auto waited = await_windows(
      match,
      [&](const std::vector<std::string>& ids) {
        // With two matching windows the wait goes on until one of them is gone, rather than
        // picking either.
        if (ids.size() == 1) found.id = ids.front();
        return !found.id.empty();
      },
      limit);
  if (!waited) found.seen = std::string("wanted exactly one; ") + waited.message();
  return found;
}

::testing::AssertionResult await_popup(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Made anew each round, so a failure lists what the last look showed.
    std::vector<unsigned long> shown;  // override-redirect windows on screen, of other processes
    bool found = false;
    {
      // The inner block closes this connection before the sleep, so none is held between looks.
      XConnection x;
      if (!x) return ::testing::AssertionFailure() << "no X display";
      Display* display = x.display();
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      // Override-redirect windows are not reparented into a frame by the window manager, so a menu
      // is a direct child of the root.
      if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
          XWindowAttributes attributes{};
          // A window that vanished after the query fails here, adds one to the error count and is
          // skipped.
          if (!XGetWindowAttributes(display, children[i], &attributes) || !attributes.override_redirect ||
              attributes.map_state != IsViewable)
            continue;
          auto owner = read_property(display, children[i], "_NET_WM_PID", XA_CARDINAL).items;
          found = !owner.empty() && static_cast<pid_t>(owner.front()) == pid;
          if (!found) shown.push_back(children[i]);
        }
      }
      if (children) XFree(children);
    }
    if (found) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "process " << pid << " showed no menu within " << limit.count()
                                           << " ms; others shown: " << ::testing::PrintToString(shown) << "; "
                                           << describe(client_windows());
    std::this_thread::sleep_for(25ms);
  }
}

// Accepts any type, so the caller needs only the name and then reads `items` or `text`, whichever
// fits the property.
WindowProperty window_property(const std::string& window, const char* name) {
  XConnection x;
  return x ? read_property(x.display(), std::stoul(window), name, AnyPropertyType) : WindowProperty();
}

// Returns without waiting for the window to go. This message takes the time first and the source
// second, the reverse of _NET_ACTIVE_WINDOW in activate(); 2 marks a request from the user.
void close_window(const std::string& window) {
  ask_window_manager(window, "_NET_CLOSE_WINDOW", CurrentTime, 2);
}

std::string active_window() {
  XConnection x;
  if (!x) return {};
  auto active =
      read_property(x.display(), DefaultRootWindow(x.display()), "_NET_ACTIVE_WINDOW", XA_WINDOW).items;
  // An id of 0 means that no window is active, and it is treated like an unset property.
  return active.empty() || active.front() == 0 ? std::string() : window_id(active.front());
}

::testing::AssertionResult activate(const std::string& window, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // `asked` starts at the clock's epoch, so the first pass normally sends a request at once.
  for (auto asked = std::chrono::steady_clock::time_point();; std::this_thread::sleep_for(25ms)) {
    if (active_window() == window) return ::testing::AssertionSuccess();
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline)
      return ::testing::AssertionFailure() << "window " << window << " never became active within "
                                           << limit.count() << " ms; " << describe(client_windows());
    // Looks every 25 ms but repeats the request only after more than a second, so a slow window
    // manager is not flooded.
    if (now - asked > 1s) {
      ask_window_manager(window, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
      asked = now;
    }
  }
}

::testing::AssertionResult press_keys(const std::string& window, const std::vector<std::string>& keys) {
  // Without a window argument xdotool types into whatever has the focus, so a failed activation
  // must stop here or the keys would land elsewhere.
  if (auto active = activate(window); !active) return active;
  // Modifiers held down at that moment are lifted for the presses, so they do not change the keys.
  std::vector<std::string> argv{"/usr/bin/xdotool", "key", "--clearmodifiers"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto pressed = run_process(argv, "", proc::current_environment());
  if (pressed.exit_code != 0)
    return ::testing::AssertionFailure()
           << "xdotool key failed (" << pressed.exit_code << "): " << pressed.err;
  return ::testing::AssertionSuccess();
}

}  // namespace corvinex::testing
