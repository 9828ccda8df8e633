// The modal dialogs and the folder chooser as GTK dialogs. Each runs on the process's main thread only (the
// thread that runs the GTK loop) and answers its refusing value anywhere else or without a display.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corvinex.h"

#ifdef CORVINEX_HAVE_GTK
#include <gtk/gtk.h>

namespace {

// Response numbers of the buttons, first to fourth.
constexpr int kFirst = 1000;
constexpr int kSecond = 1001;
constexpr int kThird = 1002;
constexpr int kFourth = 1003;

// The dialogs running now, innermost last, and whether the program has ended them for good. Main thread only.
struct Running {
  std::vector<GtkDialog*> open;
  bool ended = false;
};

Running& running() {
  static Running running;
  return running;
}

bool can_show() {
  // The process's first thread is the one that runs the GTK loop.
  if (getpid() != gettid()) return false;
  if (running().ended) return false;
  return gtk_init_check(nullptr, nullptr);
}

// Runs `dialog` in its own loop until it is answered or corvinex_dialogs_end closes it, which answers
// GTK_RESPONSE_DELETE_EVENT as a dialog closed by the window manager does.
int run_open(GtkWidget* dialog) {
  running().open.push_back(GTK_DIALOG(dialog));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(running().open, GTK_DIALOG(dialog));
  return response;
}

// Texts are shown as they are: plain text, never markup, with invalid UTF-8 as U+FFFD.
std::string shown(const char* text) {
  gchar* valid = g_utf8_make_valid(text ? text : "", -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

// The application's window the user is working in, to keep the dialog in front of it.
GtkWindow* active_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* at = windows; at; at = at->next) {
    auto* window = GTK_WINDOW(at->data);
    if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window))) active = window;
  }
  g_list_free(windows);
  return active;
}

// A wrapping label for a dialog's text, named for the tests that read it.
GtkWidget* text_label(const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 72);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_widget_set_name(label, name);
  return label;
}

// A message dialog with `message` and, below it, `detail` in a scrolled area, so a long text is shown whole,
// and below that `note`, outside the scrolled area, so it is in view however long the detail.
GtkWidget* message_dialog(GtkMessageType type, const char* message, const char* detail,
                          const std::string& note = {}) {
  std::string title = shown(message);
  GtkWidget* dialog = gtk_message_dialog_new(active_window(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvinex");
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  std::string text = shown(detail);
  if (!text.empty()) {
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), 360);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    gtk_container_add(GTK_CONTAINER(scrolled), text_label(text, "detail"));
    gtk_box_pack_start(GTK_BOX(area), scrolled, TRUE, TRUE, 0);
    gtk_widget_show_all(scrolled);
  }
  if (!note.empty()) {
    GtkWidget* label = text_label(note, "note");
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_widget_show(label);
  }
  return dialog;
}

// Keeps a dialog within the work area of the monitor it opens on (its window's, else the pointer's), with room
// left for the window manager's frame: GTK sizes the folder chooser from the font alone, taller than a small
// screen, and not every window manager pulls a window that large back in.
void fit_to_monitor(GtkWidget* dialog, gpointer) {
  GdkDisplay* display = gtk_widget_get_display(dialog);
  GdkMonitor* monitor = nullptr;
  if (GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog)))
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(parent)))
      monitor = gdk_display_get_monitor_at_window(display, window);
  if (!monitor) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const int most_width = area.width * 9 / 10, most_height = area.height * 9 / 10;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
  if (width <= most_width && height <= most_height) return;
  width = std::min(width, most_width);
  height = std::min(height, most_height);
  gtk_window_set_default_size(GTK_WINDOW(dialog), width, height);
  gtk_window_resize(GTK_WINDOW(dialog), width, height);
}

// Fits `dialog` to its monitor once GTK has settled the size it would have, before it is shown.
void fit_when_shown(GtkWidget* dialog) {
  g_signal_connect_after(dialog, "realize", G_CALLBACK(fit_to_monitor), nullptr);
}

GtkWidget* add_button(GtkWidget* dialog, const char* title, int response) {
  return gtk_dialog_add_button(GTK_DIALOG(dialog), title, response);
}

// Runs the dialog modally with `focus` (the button Return activates) focused; closing it any other way,
// Escape included, gives a response that no caller counts as a yes.
int run(GtkWidget* dialog, GtkWidget* focus, int default_response, bool bring_forward) {
  fit_when_shown(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
  gtk_window_set_focus(GTK_WINDOW(dialog), focus);
  if (bring_forward) gtk_window_present(GTK_WINDOW(dialog));
  int response = run_open(dialog);
  gtk_widget_destroy(dialog);
  return response;
}

int32_t approval(const char* message, const char* detail, int32_t offer_always) {
  if (!detail || !can_show()) return 0;
  // The first paragraph holds the agent's lines, in which a paragraph break cannot come (their line feeds
  // come escaped); the program's own paragraphs after it, which say what allowing means, stay in view below
  // the scrolled area however much the agent wrote.
  std::string lines = shown(detail), note;
  if (auto end = lines.find("\n\n"); end != std::string::npos) {
    note = lines.substr(end + 2);
    lines.resize(end);
  }
  GtkWidget* dialog = message_dialog(GTK_MESSAGE_WARNING, message, lines.c_str(), note);
  GtkWidget* deny = add_button(dialog, "Deny", kFirst);
  add_button(dialog, "Allow once", kSecond);
  add_button(dialog, "Allow for this session", kThird);
  if (offer_always) add_button(dialog, "Always allow", kFourth);
  switch (run(dialog, deny, kFirst, false)) {
    case kSecond:
      return 1;
    case kThird:
      return 2;
    case kFourth:
      return offer_always ? 3 : 0;
    default:
      return 0;
  }
}

// The confirmations: the refusing button has the focus and takes Return; only a click on the other answers 1.
int32_t confirmation(GtkMessageType type, const char* title, const char* text, const char* yes,
                     const char* no) {
  if (!title || !can_show()) return 0;
  GtkWidget* dialog = message_dialog(type, title, text);
  add_button(dialog, yes, kFirst);
  GtkWidget* refuse = add_button(dialog, no, kSecond);
  return run(dialog, refuse, kSecond, true) == kFirst ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t corvinex_approve(const char* detail, int32_t offer_always) {
  return approval("Allow this local agent action?", detail, offer_always);
}

int32_t corvinex_approve_terminal(const char* detail, int32_t offer_always) {
  return approval("Allow this terminal?", detail, offer_always);
}

void corvinex_notice(const char* title, const char* text) {
  if (!title || !text || !can_show()) return;
  GtkWidget* dialog = message_dialog(GTK_MESSAGE_INFO, title, text);
  GtkWidget* ok = add_button(dialog, "OK", kFirst);
  run(dialog, ok, kFirst, false);
}

int32_t corvinex_confirm_connect(const char* title) {
  return confirmation(GTK_MESSAGE_WARNING, title,
                      "Only connect an account that is yours. If you didn't just connect this account, choose "
                      "Cancel.",
                      "Connect", "Cancel");
}

int32_t corvinex_confirm_trust(const char* title) {
  return confirmation(GTK_MESSAGE_INFO, title,
                      "Claude Code asks this once per folder. Corvinex saves the answer in Claude's own settings "
                      "so terminals open without waiting on it.",
                      "Allow", "Not now");
}

char* corvinex_choose_folder(void) {
  if (!can_show()) return nullptr;
  GtkWidget* chooser = gtk_file_chooser_dialog_new("Choose a folder this agent may read and write",
                                                   active_window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Choose",
                                                   GTK_RESPONSE_ACCEPT, nullptr);
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, FALSE);
  gtk_file_chooser_set_create_folders(files, FALSE);
  gtk_file_chooser_set_local_only(files, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  char* chosen = nullptr;
  fit_when_shown(chooser);
  if (run_open(chooser) == GTK_RESPONSE_ACCEPT) {
    // The name's bytes as the file system has them: a name that is not UTF-8 is not re-encoded.
    gchar* name = gtk_file_chooser_get_filename(files);
    if (name && g_file_test(name, G_FILE_TEST_IS_DIR)) chosen = strdup(name);
    g_free(name);
  }
  gtk_widget_destroy(chooser);
  return chosen;
}

void corvinex_free_folder(char* path) { free(path); }

void corvinex_dialogs_end(void) {
  if (getpid() != gettid()) return;
  running().ended = true;
  // Each response ends its dialog's loop; the dialogs close as their callers return, innermost first.
  const std::vector<GtkDialog*> open = running().open;
  for (GtkDialog* dialog : open) gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

int32_t corvinex_update_alert(const char* message, const char* informative, const char* primary,
                              const char* secondary) {
  if (!message || !informative || !primary || !secondary || !can_show()) return 0;
  GtkWidget* dialog = message_dialog(GTK_MESSAGE_INFO, message, informative);
  GtkWidget* first = add_button(dialog, primary, kFirst);
  if (*secondary) add_button(dialog, secondary, kSecond);
  return run(dialog, first, kFirst, true) == kFirst ? 1 : 0;
}

}  // extern "C"

#else

// A build without a desktop has no dialogs: every question gets its refusing answer.
extern "C" {
int32_t corvinex_approve(const char*, int32_t) { return 0; }
int32_t corvinex_approve_terminal(const char*, int32_t) { return 0; }
void corvinex_notice(const char*, const char*) {}
int32_t corvinex_confirm_connect(const char*) { return 0; }
int32_t corvinex_confirm_trust(const char*) { return 0; }
char* corvinex_choose_folder(void) { return nullptr; }
void corvinex_free_folder(char* path) { free(path); }
void corvinex_dialogs_end(void) {}
int32_t corvinex_update_alert(const char*, const char*, const char*, const char*) { return 0; }
}

#endif
