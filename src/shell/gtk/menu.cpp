// The application menu on GTK: the menu model rendered as a menu bar in every decorated window's title bar,
// with keyboard accelerators; check items toggle on activation as the model says.
#include <gtk/gtk.h>

#include "base/log.hpp"
#include "shell/gtk/app.hpp"

namespace corvinex::shell::gtk {

namespace {

// "CmdOrCtrl+Alt+1" -> GTK's "<Control><Alt>1".
bool parse_accelerator(std::string_view text, guint* key, GdkModifierType* modifiers) {
  if (text.empty()) return false;
  std::string gtk;
  std::size_t start = 0;
  // Each turn takes one modifier, up to the next "+". "CmdOrCtrl+Alt+1" yields "CmdOrCtrl", then
  // "Alt", and ends with start at "1". For "CmdOrCtrl++" the second "+" is the last character, so
  // the loop stops there and leaves "+" as the key.
  for (;;) {
    std::size_t plus = text.find('+', start);
    // A trailing "+" is the plus key itself.
    if (plus == std::string_view::npos || plus + 1 == text.size()) break;
    std::string_view part = text.substr(start, plus - start);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" ||
        part == "Cmd")
      gtk += "<Control>";
    else if (part == "Alt" || part == "Option")
      gtk += "<Alt>";
    else if (part == "Shift")
      gtk += "<Shift>";
    else if (part == "Super" || part == "Meta")
      gtk += "<Super>";
    else
      return false;
    start = plus + 1;
  }
  std::string_view last = text.substr(start);
  // GTK's parser wants key names, so a single character goes through its key value: "+" becomes
  // "plus". Lower-casing makes "Q" and "q" the same key, and Shift has to be written out as a
  // modifier. Longer names such as "F11" are passed on unchanged.
  if (last.size() == 1) {
    guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(last[0])));
    gchar* name = gdk_keyval_name(keyval) ? g_strdup(gdk_keyval_name(keyval)) : nullptr;
    if (!name) return false;
    gtk += name;
    g_free(name);
  } else {
    gtk += std::string(last);
  }
  // GTK reports text it cannot parse by setting the key to 0, which is why the key decides the
  // result.
  gtk_accelerator_parse(gtk.c_str(), key, modifiers);
  return *key != 0;
}

// A built-in action with its default title and keys. No entry fills both key columns:
// `accelerator` is registered in the accelerator group, while `shown` only changes the label, so
// the key press still reaches the web view.
struct Predefined {
  const char* which;
  const char* title;
  const char* accelerator;  // bound by the shell
  const char* shown;        // only shown: the web view handles these keys itself
};

constexpr Predefined PREDEFINED[] = {
    {"about", "About", "", ""},
    {"quit", "Quit", "CmdOrCtrl+Q", ""},
    {"close_window", "Close Window", "CmdOrCtrl+W", ""},
    {"minimize", "Minimize", "CmdOrCtrl+M", ""},
    {"fullscreen", "Toggle Full Screen", "F11", ""},
    {"undo", "Undo", "", "CmdOrCtrl+Z"},
    {"redo", "Redo", "", "CmdOrCtrl+Shift+Z"},
    {"cut", "Cut", "", "CmdOrCtrl+X"},
    {"copy", "Copy", "", "CmdOrCtrl+C"},
    {"paste", "Paste", "", "CmdOrCtrl+V"},
    {"select_all", "Select All", "", "CmdOrCtrl+A"},
};

// The pointer leads into the static table, so it stays valid for good. Null makes fill leave the
// item out.
const Predefined* predefined(std::string_view which) {
  for (const auto& entry : PREDEFINED)
    if (which == entry.which) return &entry;
  return nullptr;  // "hide", "hide_others", "show_all": nothing to do on this desktop, not shown
}

// What a menu item needs when it is activated. Each one belongs to the signal connection of its
// widget and is deleted with it, but `app` is a plain pointer, so the application has to outlive
// its menus.
struct Target {
  GtkApp* app;
  std::string id;
  bool predefined;
  bool check;
};

void activated(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<Target*>(data);
  if (target->predefined)
    target->app->predefined_activated(target->id);
  else
    target->app->menu_activated(target->id, target->check);
}

// Appends one widget per item to `shell` and calls itself for submenus. Every level registers its
// keys in the same accelerator group, so a key deep in a submenu works as well as one at the top.
void fill(GtkApp* app, GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accelerators) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    std::string accelerator = item.accelerator;
    std::string shown;
    Target* target = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        fill(app, GTK_MENU_SHELL(submenu), item.items, accelerators);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
      }
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.title.c_str());
        // Set before the handler is connected: setting the mark activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        target = new Target{app, item.id, false, true};
        break;
      case MenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.title.c_str());
        target = new Target{app, item.id, false, false};
        break;
      case MenuItem::Kind::Predefined: {
        const Predefined* entry = predefined(item.predefined);
        // This continues the loop over the items, not the switch. No widget or target has been
        // made yet, so there is nothing to release.
        if (!entry) continue;
        // A title in the model wins over the table's, as with "About " plus the program's name in
        // the default menu.
        widget = gtk_menu_item_new_with_label(item.title.empty() ? entry->title : item.title.c_str());
        // The table's keys replace whatever accelerator the model gave this item.
        accelerator = entry->accelerator;
        shown = entry->shown;
        target = new Target{app, item.predefined, true, false};
        break;
      }
    }
    // This also governs the keys: the "can-activate-accel" handler below asks for the same
    // sensitivity, so a disabled item ignores its accelerator too.
    gtk_widget_set_sensitive(widget, item.enabled);
    guint key = 0;
    GdkModifierType modifiers{};
    if (parse_accelerator(accelerator, &key, &modifiers)) {
      gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
      // Keys work while the title bar that carries the menu is hidden (in full screen F11 must still leave
      // it); GTK would otherwise ignore the keys of unmapped items.
      g_signal_connect(widget, "can-activate-accel",
                       G_CALLBACK(+[](GtkWidget* item, guint, gpointer) -> gboolean {
                         return gtk_widget_is_sensitive(item);
                       }),
                       nullptr);
    } else if (parse_accelerator(shown, &key, &modifiers))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), key, modifiers);
    // Separators and submenus have no target and so report nothing. For the others the connection
    // takes ownership of the target and deletes it when the handler goes away with the widget.
    if (target)
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(activated), target,
          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

// Used by rebuild_menus while no menu has been set. It is never stored in `menu_`, so looking up
// an item by id fails as long as this menu is showing.
Menu GtkApp::default_menu() const {
  Menu menu;
  menu.items = {
      MenuItem::submenu("", context_.package.name,
                        {MenuItem::predefined_item("about", "About " + context_.package.name),
                         MenuItem::separator(), MenuItem::predefined_item("quit")}),
      MenuItem::submenu("", "File", {MenuItem::predefined_item("close_window")}),
      MenuItem::submenu(
          "", "Edit",
          {MenuItem::predefined_item("undo"), MenuItem::predefined_item("redo"), MenuItem::separator(),
           MenuItem::predefined_item("cut"), MenuItem::predefined_item("copy"),
           MenuItem::predefined_item("paste"), MenuItem::predefined_item("select_all")}),
      MenuItem::submenu("", "View", {MenuItem::predefined_item("fullscreen")}),
      MenuItem::submenu("", "Window", {MenuItem::predefined_item("minimize")}),
  };
  return menu;
}

Result<void> GtkApp::set_menu(Menu menu) {
  // The call waits until the work has run, so capturing the local `menu` by reference is sound. If
  // the queue has closed, the caller gets a failure and `menu_` stays as it was.
  return queue_->call([&]() -> Result<void> {
    {
      // The lock ends with this block because rebuild_menus takes the same mutex itself.
      std::lock_guard lock(mutex_);
      menu_ = std::move(menu);
    }
    rebuild_menus();
    return ok();
  });
}

// Answers on the calling thread from the model, without a trip through the queue. The item points
// into `menu_`, so it may only be used while the lock is held.
Result<bool> GtkApp::menu_item_checked(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const MenuItem* item = menu_ ? find_menu_item(*menu_, id) : nullptr;
  if (!item || item->kind != MenuItem::Kind::Check) return fail("No check item " + std::string(id));
  return item->checked;
}

Result<void> GtkApp::set_menu_item_checked(std::string_view id, bool checked) {
  return queue_->call([&]() -> Result<void> {
    {
      std::lock_guard lock(mutex_);
      MenuItem* item = menu_ ? find_menu_item(*menu_, id) : nullptr;
      if (!item || item->kind != MenuItem::Kind::Check) return fail("No check item " + std::string(id));
      // Setting the state an item already has succeeds without rebuilding the menus.
      if (item->checked == checked) return ok();
      item->checked = checked;
    }
    rebuild_menus();
    return ok();
  });
}

// Copies the model and the window list under the lock, then builds the widgets without it. A
// widget cannot sit in two windows, so each live window gets its own bar and accelerator group.
// This creates GTK widgets and therefore belongs on the main thread.
void GtkApp::rebuild_menus() {
  Menu menu;
  std::vector<std::shared_ptr<GtkWindowHandle>> windows;
  {
    std::lock_guard lock(mutex_);
    menu = menu_ ? *menu_ : default_menu();
    for (const auto& [label, window] : windows_) windows.push_back(window);
  }
  for (const auto& window : windows) {
    if (!window->alive()) continue;
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    fill(this, GTK_MENU_SHELL(bar), menu.items, accelerators);
    window->install_menu(bar, accelerators);
    // Gives up the reference that gtk_accel_group_new returned; other users of the group hold
    // their own.
    g_object_unref(accelerators);
  }
}

void GtkApp::menu_activated(const std::string& id, bool is_check) {
  // The menu that is being activated is rebuilt and the program told afterwards, never inside GTK's signal.
  queue_->post([this, id, is_check] {
    // The item is looked up again here because the model may have been replaced since the click.
    // If the id is gone, nothing is toggled or rebuilt, but the handler is still told. The rebuild
    // carries the new mark to the other windows.
    if (is_check) {
      bool changed = false;
      {
        std::lock_guard lock(mutex_);
        if (MenuItem* item = menu_ ? find_menu_item(*menu_, id) : nullptr) {
          item->checked = !item->checked;
          changed = true;
        }
      }
      if (changed) rebuild_menus();
    }
    // The mutex is free at this point, so the handler may itself read or change the menu.
    if (menu_event_handler_) guarded_hook("menu event", [&] { menu_event_handler_(*this, id); });
  });
}

// Runs directly inside the activation signal, unlike menu_activated. "quit" and "about" work
// without a focused window; the other actions do nothing without one.
void GtkApp::predefined_activated(const std::string& which) {
  if (which == "quit") return exit(0);
  auto window = focused_window();
  if (which == "about") {
    // Left to itself, About would take the smallest of the default icons.
    GdkPixbuf* logo = icon_pixbuf(128);
    gtk_show_about_dialog(window ? window->gtk_window() : nullptr, "program-name",
                          context_.package.name.c_str(), "version", context_.package.version.text().c_str(),
                          "comments", context_.package.description.c_str(), "logo", logo, nullptr);
    if (logo) g_object_unref(logo);
    return;
  }
  if (!window) return;
  if (which == "close_window") {
    // Asks the window to close as its close button would, so its delete handling still gets a say.
    gtk_window_close(window->gtk_window());
  } else if (which == "minimize") {
    gtk_window_iconify(window->gtk_window());
  } else if (which == "fullscreen") {
    // The state comes from GDK at the moment of the click, so full screen entered by way of the
    // window manager is left correctly too. A window not yet realized has no GDK window and takes
    // the path into full screen.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(window->gtk_window());
    else
      gtk_window_fullscreen(window->gtk_window());
  } else {
    // Reached by choosing the item in the menu, since the keys shown beside it are not bound here.
    // A name missing from the list has no effect.
    static constexpr std::pair<const char*, const char*> EDITING[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select_all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [name, command] : EDITING)
      if (which == name) webkit_web_view_execute_editing_command(window->view(), command);
  }
}

}  // namespace corvinex::shell::gtk
