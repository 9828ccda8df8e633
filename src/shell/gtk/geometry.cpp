// Window geometry persistence: the windows the program names get back their size, position, maximised and
// full-screen state when they are built; their state is saved on each close request and at exit, in one file
// of the data folder.
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/gtk/app.hpp"

namespace corvinex::shell::gtk {

namespace {

constexpr const char* GEOMETRY_FILE = "window-state.json";

std::optional<double> number(const json::Json& entry, const char* key) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

bool flag(const json::Json& entry, const char* key) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

void GtkApp::keep_geometry(std::function<bool(std::string_view label)> keep) { keep_geometry_ = std::move(keep); }

bool GtkApp::keeps_geometry(std::string_view label) const { return keep_geometry_ && keep_geometry_(label); }

json::Json& GtkApp::geometry() {
  if (!geometry_) {
    geometry_ = json::Json::object();
    if (auto data = data_dir()) {
      if (auto text = files::read_file(*data / GEOMETRY_FILE, 64 * 1024)) {
        auto saved = json::parse_strict(*text);
        if (saved && saved->is_object()) geometry_ = std::move(*saved);
      }
    }
  }
  return *geometry_;
}

void GtkApp::restore_geometry(WindowSettings& settings) {
  if (!keeps_geometry(settings.label)) return;
  auto found = geometry().find(settings.label);
  if (found == geometry().end() || !found->is_object()) return;
  const json::Json& entry = *found;
  auto width = number(entry, "width"), height = number(entry, "height");
  if (width && height && *width >= 1 && *height >= 1 && *width <= 32768 && *height <= 32768)
    settings.inner_size = LogicalSize{*width, *height};
  auto x = number(entry, "x"), y = number(entry, "y");
  if (x && y && *x > -32768 && *y > -32768 && *x < 32768 && *y < 32768) settings.position = LogicalPosition{*x, *y};
}

void GtkApp::restore_states(GtkWindowHandle& window) {
  if (!keeps_geometry(window.label()) || !window.alive()) return;
  auto found = geometry().find(window.label());
  if (found == geometry().end() || !found->is_object()) return;
  // A window saved hidden is shown anyway: with no dock, nothing else would bring it back.
  if (flag(*found, "maximized")) gtk_window_maximize(window.gtk_window());
  if (flag(*found, "fullscreen")) gtk_window_fullscreen(window.gtk_window());
}

bool GtkApp::record_geometry(GtkWindowHandle& window) {
  if (!keeps_geometry(window.label()) || !window.alive()) return false;
  GtkWindow* gtk = window.gtk_window();
  json::Json& entry = geometry()[window.label()];
  if (!entry.is_object()) entry = json::Json::object();
  if (!gtk_widget_get_visible(GTK_WIDGET(gtk))) {
    // A hidden window keeps the place it had when it was last seen.
    entry["visible"] = false;
    return true;
  }
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const bool maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  const bool fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // The size and place of a maximised or full-screen window are the screen's; the earlier ones stay.
  if (!maximized && !fullscreen) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(gtk, &x, &y);
    gtk_window_get_size(gtk, &width, &height);
    entry["x"] = x;
    entry["y"] = y;
    entry["width"] = width;
    entry["height"] = height;
  }
  entry["maximized"] = maximized;
  entry["fullscreen"] = fullscreen;
  entry["visible"] = true;
  entry["decorations"] = gtk_window_get_decorated(gtk) != 0;
  return true;
}

void GtkApp::write_geometry() {
  auto data = data_dir();
  if (!data) return;
  std::error_code ec;
  std::filesystem::create_directories(*data, ec);
  auto written = files::atomic_replace(*data / GEOMETRY_FILE, json::dump(geometry()),
                                       {.mode = 0600, .sync = false, .clear_stale = true});
  if (!written) log::diag("window geometry could not be saved: " + written.error());
}

void GtkApp::save_geometry(GtkWindowHandle& window) {
  if (record_geometry(window)) write_geometry();
}

void GtkApp::save_all_geometry() {
  std::vector<std::shared_ptr<GtkWindowHandle>> windows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_) windows.push_back(window);
  }
  bool any = false;
  for (const auto& window : windows) any |= record_geometry(*window);
  if (any) write_geometry();
}

}  // namespace corvinex::shell::gtk
