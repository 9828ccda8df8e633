// The bare web view the start-up benchmark compares the program with: one GTK window of the program's size
// holding one WebKitGTK web view that loads the URL given as its argument, nothing else. It draws under the
// program's acceleration policy, chosen by the program's own function, and marks that policy and the steps
// the program also marks ("main", "window built", "main window, first load") in the trace file named by
// CORVINEX_STARTUP_TRACE. SIGTERM ends it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include "base/startup_trace.hpp"
#include "shell/gtk/drawing.hpp"

int main(int argc, char** argv) {
  corvinex::startup_trace::mark("main");
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  corvinex::shell::gtk::choose_acceleration(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  corvinex::startup_trace::mark("window built");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  corvinex::startup_trace::mark("main window, first load");
  gtk_main();
  return 0;
}
