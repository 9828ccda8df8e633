// A screenshot of a real window's top-level GTK window, saved as PNG, with the colour of one pixel read back.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <future>
#include <optional>

#include "shell/shell.hpp"

namespace corvinex::testing {

// Saves `gdk` as the screen shows it to `path` and answers the red, green and blue of the pixel at half its
// width and three quarters of its height ({-1, -1, -1} when no image was taken). Main thread only.
inline std::array<int, 3> gdk_window_shot(GdkWindow* gdk, const std::filesystem::path& path) {
  int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
  std::array<int, 3> rgb{-1, -1, -1};
  if (shot) {
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    const guchar* p = gdk_pixbuf_get_pixels(shot) + (height * 3 / 4) * gdk_pixbuf_get_rowstride(shot) +
                      (width / 2) * gdk_pixbuf_get_n_channels(shot);
    rgb = {p[0], p[1], p[2]};
    g_object_unref(shot);
  }
  return rgb;
}

// The same for the top-level window of `view`; none when the window is gone.
inline std::optional<std::array<int, 3>> window_shot(shell::WebView& view, const std::filesystem::path& path) {
  std::promise<std::array<int, 3>> pixel;
  auto future = pixel.get_future();
  auto asked = view.with_platform_webview([&](void* platform) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(platform));
    pixel.set_value(gdk_window_shot(gtk_widget_get_window(top), path));
  });
  if (!asked.ok()) return std::nullopt;
  return future.get();
}

}  // namespace corvinex::testing
