// The native dialogs and the folder chooser as the user meets them: real GTK dialogs under Xvfb and openbox,
// driven with xdotool (keys to the focused window, clicks on the buttons) while a watcher on the main thread
// reads what each dialog shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "approval/dialogs.hpp"
#include "approval/gates.hpp"
#include "approval/network.hpp"
#include "approval/terminal_gate.hpp"
#include "corvinex.h"
#include "gui_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/audit_log.hpp"
#include "support/fake_service.hpp"
#include "support/padded_commands.hpp"
#include "support/temp_dir.hpp"
#include "window_shot.hpp"
#include "x_windows.hpp"
// Last: Xlib's macros (None, Success, Bool) would break the headers above.
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;

// What the open dialog shows, as read on the main thread.
struct Seen {
  unsigned long xid = 0;
  std::string message;
  std::string detail;
  std::vector<std::string> buttons;
  std::map<std::string, std::pair<int, int>> centres;  // button -> root-window coordinates
  std::string focus;
  std::string default_button;
  bool chooser = false;
  GdkRectangle frame{};     // the dialog with the window manager's frame, in root-window coordinates
  GdkRectangle workarea{};  // that of the monitor the dialog is on
};

std::string button_label(GtkWidget* widget) {
  if (!widget || !GTK_IS_BUTTON(widget)) return {};
  const char* label = gtk_button_get_label(GTK_BUTTON(widget));
  return label ? label : "";
}

GtkWidget* find_named(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* at = children; at && !found; at = at->next) found = find_named(GTK_WIDGET(at->data), name);
  g_list_free(children);
  return found;
}

// Watches the main thread's windows for a mapped dialog; each test step waits for it, then drives it.
class Watcher {
 public:
  // `prepare` runs once on the main thread when a dialog first appears (the chooser's folder is set there).
  explicit Watcher(std::function<void(GtkWidget*)> prepare = {}) : prepare_(std::move(prepare)) {
    source_ = g_timeout_add(40, &Watcher::tick, this);
  }
  ~Watcher() { g_source_remove(source_); }

  // The dialog, once one is up and the window manager shows it: it is placed then, and its buttons are
  // where a look after that reads them.
  std::optional<Seen> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<Seen> up;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, limit, [&] { return seen_.has_value(); })) return std::nullopt;
      up = seen_;
    }
    const std::string id = testing::window_id(up->xid);
    auto shown = testing::await_windows(
        {}, [&](const std::vector<std::string>& ids) { return std::ranges::find(ids, id) != ids.end(); },
        limit);
    if (!shown) {
      ADD_FAILURE() << shown.message();
      return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    const int looks = looks_;
    if (!changed_.wait_for(lock, limit, [&] { return looks_ > looks && seen_.has_value(); }))
      return std::nullopt;
    return seen_;
  }
  // Whether any dialog is up now.
  bool up() {
    std::lock_guard lock(mutex_);
    return seen_.has_value();
  }
  // How many dialogs have come up so far.
  std::size_t dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_.size();
  }

 private:
  static gboolean tick(gpointer data) {
    static_cast<Watcher*>(data)->look();
    return G_SOURCE_CONTINUE;
  }

  void look() {
    GtkWidget* dialog = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at; at = at->next)
      if (GTK_IS_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data))) dialog = GTK_WIDGET(at->data);
    g_list_free(windows);
    std::lock_guard lock(mutex_);
    ++looks_;
    if (!dialog) {
      seen_.reset();
      changed_.notify_all();
      return;
    }
    if (prepare_ && !prepared_) {
      prepared_ = true;
      prepare_(dialog);
    }
    Seen seen;
    seen.xid = GDK_WINDOW_XID(gtk_widget_get_window(dialog));
    dialogs_.insert(seen.xid);
    seen.chooser = GTK_IS_FILE_CHOOSER(dialog);
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
      gchar* text = nullptr;
      g_object_get(dialog, "text", &text, nullptr);
      seen.message = text ? text : "";
      g_free(text);
    }
    if (GtkWidget* detail = find_named(dialog, "detail")) seen.detail = gtk_label_get_text(GTK_LABEL(detail));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(dialog), &x, &y);
    gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &seen.frame);
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(gtk_widget_get_display(dialog), gtk_widget_get_window(dialog)),
        &seen.workarea);
    for (int response : {1000, 1001, 1002, 1003, int(GTK_RESPONSE_CANCEL), int(GTK_RESPONSE_ACCEPT)}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
      if (!button) continue;
      std::string label = button_label(button);
      seen.buttons.push_back(label);
      GtkAllocation box;
      gtk_widget_get_allocation(button, &box);
      int bx = 0, by = 0;
      gtk_widget_translate_coordinates(button, dialog, box.width / 2, box.height / 2, &bx, &by);
      seen.centres[label] = {x + bx, y + by};
    }
    seen.focus = button_label(gtk_window_get_focus(GTK_WINDOW(dialog)));
    seen.default_button = button_label(gtk_window_get_default_widget(GTK_WINDOW(dialog)));
    seen_ = std::move(seen);
    changed_.notify_all();
  }

  std::function<void(GtkWidget*)> prepare_;
  bool prepared_ = false;
  guint source_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Seen> seen_;
  std::set<unsigned long> dialogs_;
  int looks_ = 0;
};

void xdotool(const std::string& arguments) {
  std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// How a step ends the dialog: a key to the dialog, or a click on a button.
struct Act {
  std::string key;     // "Return", "Escape"
  std::string button;  // its label
};

void act(const Seen& seen, const Act& action) {
  if (!action.key.empty()) {
    EXPECT_TRUE(testing::press_keys(testing::window_id(seen.xid), {action.key}));
    return;
  }
  auto centre = seen.centres.find(action.button);
  ASSERT_NE(centre, seen.centres.end()) << action.button;
  xdotool("mousemove --sync " + std::to_string(centre->second.first) + " " + std::to_string(centre->second.second) +
          " click 1");
}

// Calls `dialog` on this (the main) thread while a worker waits for the dialog, records what it shows and acts.
template <typename Answer>
Answer drive(const std::function<Answer()>& dialog, const Act& action, Seen* shown,
             std::function<void(GtkWidget*)> prepare = {}) {
  Watcher watcher(std::move(prepare));
  std::thread worker([&] {
    auto seen = watcher.wait();
    ASSERT_TRUE(seen.has_value()) << "no dialog came up";
    *shown = *seen;
    act(*seen, action);
  });
  Answer answer = dialog();
  worker.join();
  return answer;
}

const std::vector<std::string> kThree = {"Deny", "Allow once", "Allow for this session"};
const std::vector<std::string> kFour = {"Deny", "Allow once", "Allow for this session", "Always allow"};

TEST(NativeDialogs, ApprovalButtonsAndAnswers) {
  struct Case {
    bool terminal;
    int offer;
    Act action;
    std::int32_t answer;
  };
  const Case cases[] = {
      {false, 0, {"", "Allow once"}, 1},
      {false, 0, {"", "Allow for this session"}, 2},
      {false, 1, {"", "Always allow"}, 3},
      {false, 1, {"", "Deny"}, 0},
      {false, 1, {"Return", ""}, 0},
      {false, 0, {"Escape", ""}, 0},
      {true, 1, {"", "Always allow"}, 3},
      {true, 0, {"", "Allow once"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal " : "action ") + std::to_string(c.offer) + " " + c.action.key +
                 c.action.button);
    Seen seen;
    const char* detail = "Session: p-1\nAction: make test";
    auto answer = drive<std::int32_t>(
        [&] { return c.terminal ? corvinex_approve_terminal(detail, c.offer) : corvinex_approve(detail, c.offer); },
        c.action, &seen);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.message, c.terminal ? "Allow this terminal?" : "Allow this local agent action?");
    EXPECT_EQ(seen.detail, detail);
    EXPECT_EQ(seen.buttons, c.offer ? kFour : kThree);
    EXPECT_EQ(seen.focus, "Deny");
    EXPECT_EQ(seen.default_button, "Deny");
  }
}

TEST(NativeDialogs, ConfirmationsAnswerYesOnlyForAClick) {
  struct Case {
    bool trust;
    Act action;
    std::int32_t answer;
  };
  const Case cases[] = {
      {false, {"Return", ""}, 0}, {false, {"Escape", ""}, 0}, {false, {"", "Connect"}, 1},
      {false, {"", "Cancel"}, 0}, {true, {"Return", ""}, 0},  {true, {"Escape", ""}, 0},
      {true, {"", "Allow"}, 1},   {true, {"", "Not now"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trust ? "trust " : "connect ") + c.action.key + c.action.button);
    Seen seen;
    auto answer = drive<std::int32_t>(
        [&] { return c.trust ? corvinex_confirm_trust("Trust Terminals?") : corvinex_confirm_connect("Connect Acme?"); },
        c.action, &seen);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.message, c.trust ? "Trust Terminals?" : "Connect Acme?");
    EXPECT_EQ(seen.detail,
              c.trust ? "Claude Code asks this once per folder. Corvinex saves the answer in Claude's own settings so "
                        "terminals open without waiting on it."
                      : "Only connect an account that is yours. If you didn't just connect this account, choose "
                        "Cancel.");
    EXPECT_EQ(seen.buttons, c.trust ? (std::vector<std::string>{"Allow", "Not now"})
                                    : (std::vector<std::string>{"Connect", "Cancel"}));
    EXPECT_EQ(seen.focus, c.trust ? "Not now" : "Cancel");
  }
}

TEST(NativeDialogs, EscapeInAnotherWindowLeavesTheConfirmationUp) {
  Watcher watcher;
  int escapes = 0;
  bool stayed = false;
  std::thread worker([&] {
    auto seen = watcher.wait();
    ASSERT_TRUE(seen.has_value());
    // Another program's window, on its own connection to the X server.
    testing::XConnection x;
    ASSERT_TRUE(x);
    Display* display = x.display();
    Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0xFFFFFF);
    XStoreName(display, other, "other");
    XSelectInput(display, other, KeyPressMask);
    XMapWindow(display, other);
    XFlush(display);
    EXPECT_TRUE(testing::press_keys(testing::window_id(other), {"Escape"}));
    KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    testing::eventually(
        [&] {
          while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress && event.xkey.keycode == escape) ++escapes;
          }
          return escapes > 0;
        },
        60s);
    std::this_thread::sleep_for(300ms);
    stayed = watcher.up();
    XDestroyWindow(display, other);
    act(*seen, {"Escape", ""});
  });
  std::int32_t answer = corvinex_confirm_connect("Connect Acme?");
  worker.join();
  EXPECT_EQ(escapes, 1);   // the other window got its key
  EXPECT_TRUE(stayed);     // and the confirmation stayed up
  EXPECT_EQ(answer, 0);
}

TEST(NativeDialogs, UpdateAlertAndNotice) {
  Seen seen;
  EXPECT_EQ(drive<std::int32_t>([] { return corvinex_update_alert("Update ready", "Restart now?", "OK", ""); },
                                {"Return", ""}, &seen),
            1);
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(seen.detail, "Restart now?");
  EXPECT_EQ(drive<std::int32_t>([] { return corvinex_update_alert("Update ready", "Restart now?", "Restart", "Later"); },
                                {"", "Later"}, &seen),
            0);
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Restart", "Later"}));
  drive<int>(
      [] {
        corvinex_notice("Saved", "Text with <b>no</b> markup & \xFF bytes");
        return 0;
      },
      {"Return", ""}, &seen);
  EXPECT_EQ(seen.message, "Saved");
  EXPECT_EQ(seen.detail, "Text with <b>no</b> markup & \xEF\xBF\xBD bytes");
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
}

TEST(NativeDialogs, WorkerThreadCallsAnswerAtOnceAndShowNothing) {
  Watcher watcher;
  std::vector<std::int32_t> answers;
  char* folder = reinterpret_cast<char*>(1);
  std::thread worker([&] {
    answers = {corvinex_approve("x", 1), corvinex_approve_terminal("x", 1), corvinex_confirm_connect("x"),
               corvinex_confirm_trust("x"), corvinex_update_alert("x", "y", "OK", "")};
    corvinex_notice("x", "y");
    folder = corvinex_choose_folder();
  });
  worker.join();
  EXPECT_EQ(answers, (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(folder, nullptr);
  for (int i = 0; i < 10; ++i) gtk_main_iteration_do(FALSE);
  EXPECT_FALSE(watcher.up());
}

TEST(NativeDialogs, ChooserCancelledOrGivingRawBytes) {
  Seen seen;
  char* cancelled = drive<char*>([] { return corvinex_choose_folder(); }, {"Escape", ""}, &seen);
  EXPECT_EQ(cancelled, nullptr);
  EXPECT_TRUE(seen.chooser);

  testing::TempDir root;
  for (std::string name : {std::string("bad\xFFname"), std::string("caf\xC3\xA9")}) {
    SCOPED_TRACE(name);
    std::filesystem::path folder = root.path() / name;
    std::filesystem::create_directory(folder);
    char* chosen = drive<char*>(
        [] { return corvinex_choose_folder(); }, {"", "_Choose"}, &seen,
        [folder](GtkWidget* chooser) {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
        });
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(std::string(chosen), folder.string());
    corvinex_free_folder(chosen);
  }
}

// These tests run on a 1280x900 screen, where the folder chooser's own size (1096x822 before its frame) is
// taller than the room a dialog should take.
TEST(NativeDialogs, DialogsFitTheMonitorTheyOpenOn) {
  auto fits = [](const Seen& seen) {
    const GdkRectangle& f = seen.frame;
    const GdkRectangle& w = seen.workarea;
    EXPECT_GE(f.x, w.x);
    EXPECT_GE(f.y, w.y);
    EXPECT_LE(f.x + f.width, w.x + w.width);
    EXPECT_LE(f.y + f.height, w.y + w.height);
    // With room to spare around it, frame and all.
    EXPECT_LE(f.height, w.height * 19 / 20) << f.width << "x" << f.height << " in " << w.width << "x" << w.height;
    EXPECT_LE(f.width, w.width * 19 / 20) << f.width << "x" << f.height << " in " << w.width << "x" << w.height;
  };
  // Nothing has opened the display yet in a process that runs this test alone.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(monitor, &screen);
  ASSERT_GT(screen.height, 0);
  ASSERT_LE(screen.height, 900) << "the screen is too tall to show the fault";
  Seen seen;
  drive<char*>([] { return corvinex_choose_folder(); }, {"Escape", ""}, &seen);
  ASSERT_TRUE(seen.chooser);
  fits(seen);

  std::string detail;
  for (int line = 0; line < 200; ++line) detail += "A line of a long text to approve, one of many.\n";
  EXPECT_EQ(drive<std::int32_t>([&] { return corvinex_approve(detail.c_str(), 1); }, {"Escape", ""}, &seen), 0);
  EXPECT_EQ(seen.buttons, kFour);
  fits(seen);
}

// Runs `work` on the main thread, inside the loop of the dialog it is showing, and answers what it answers.
template <typename T>
T on_main(std::function<T()> work) {
  std::promise<T> done;
  std::function<void()> call = [&] { done.set_value(work()); };
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &call);
  return done.get_future().get();
}

// Where the open question shows its texts, as a user sees them: rectangles of the detail's text (from its
// Pango layout) in the visible area of the scrolled part, and the fixed paragraphs within the dialog, itself
// within the screen. Main thread only.
struct InView {
  std::string lines, note;
  bool on_screen = false;  // the dialog with its frame lies within the monitor's work area
  bool lines_whole = false;  // the agent's lines take no more height than the scrolled part shows
  bool note_in_view = false;
  std::map<std::string, std::string> texts;  // each text looked for -> "" when in view, else where it is
};

InView in_view(const std::vector<std::string>& looked_for, const std::filesystem::path& shot) {
  InView view;
  GtkWidget* dialog = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* at = windows; at; at = at->next)
    if (GTK_IS_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data))) dialog = GTK_WIDGET(at->data);
  g_list_free(windows);
  if (!dialog) return view;
  GdkWindow* window = gtk_widget_get_window(dialog);
  GdkRectangle frame{}, workarea{};
  gdk_window_get_frame_extents(window, &frame);
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gtk_widget_get_display(dialog), window), &workarea);
  view.on_screen = frame.x >= workarea.x && frame.y >= workarea.y &&
                   frame.x + frame.width <= workarea.x + workarea.width &&
                   frame.y + frame.height <= workarea.y + workarea.height;
  if (!shot.empty()) testing::gdk_window_shot(window, shot);

  GtkWidget* detail = find_named(dialog, "detail");
  GtkWidget* note = find_named(dialog, "note");
  if (!detail || !note) return view;
  view.lines = gtk_label_get_text(GTK_LABEL(detail));
  view.note = gtk_label_get_text(GTK_LABEL(note));
  GtkWidget* port = gtk_widget_get_ancestor(detail, GTK_TYPE_VIEWPORT);
  if (!port) return view;
  GtkAllocation label{}, shown{}, box{}, dialog_box{};
  gtk_widget_get_allocation(detail, &label);
  gtk_widget_get_allocation(port, &shown);
  view.lines_whole = label.height <= shown.height;

  // A rectangle of the label's widget, in the coordinates of `to`, lies within `width` x `height`.
  auto inside = [](GtkWidget* from, GtkWidget* to, GdkRectangle r, int width, int height) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    gtk_widget_translate_coordinates(from, to, r.x, r.y, &x0, &y0);
    gtk_widget_translate_coordinates(from, to, r.x + r.width, r.y + r.height, &x1, &y1);
    return x0 >= 0 && y0 >= 0 && x1 <= width && y1 <= height;
  };
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(detail));
  int layout_x = 0, layout_y = 0;
  gtk_label_get_layout_offsets(GTK_LABEL(detail), &layout_x, &layout_y);
  for (const auto& text : looked_for) {
    const auto at = view.lines.find(text);
    if (at == std::string::npos) {
      view.texts[text] = "not in the text";
      continue;
    }
    // Its first and last characters, from layout units to the label's own coordinates.
    std::string where;
    for (std::size_t index : {at, at + text.size() - 1}) {
      PangoRectangle glyph{};
      pango_layout_index_to_pos(layout, static_cast<int>(index), &glyph);
      GdkRectangle r{layout_x - label.x + PANGO_PIXELS(glyph.x), layout_y - label.y + PANGO_PIXELS(glyph.y),
                     std::max(PANGO_PIXELS(glyph.width), 0), PANGO_PIXELS(glyph.height)};
      if (!inside(detail, port, r, shown.width, shown.height)) {
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(detail, port, r.x, r.y, &x, &y);
        where += "at " + std::to_string(x) + "," + std::to_string(y) + " in " + std::to_string(shown.width) + "x" +
                 std::to_string(shown.height) + " ";
      }
    }
    view.texts[text] = where;
  }
  gtk_widget_get_allocation(note, &box);
  gtk_widget_get_allocation(dialog, &dialog_box);
  view.note_in_view =
      inside(note, dialog, GdkRectangle{0, 0, box.width, box.height}, dialog_box.width, dialog_box.height);
  return view;
}

// Padding before the part of a command that acts, or a command long of itself, leaves in the question's first
// view what comes after the padding (or the marker of what is not shown), the start of the action and the
// paragraph that says what allowing means.
TEST(NativeDialogs, PaddedCommandsKeepTheirEndAndTheReachInView) {
  const std::string reach =
      "The agent can change granted folders and make outbound network requests. It still cannot read SSH, AWS or "
      "GPG keys, keychains, .env files or files named like keys, tokens or credentials, and commands it runs are "
      "not given your Claude sign-in.\n\nAlways allow saves approval for future networked actions for this "
      "Corvinex agent.";
  for (const auto& padded : testing::padded_commands(false)) {
    SCOPED_TRACE(padded.name);
    const std::string detail = action_detail("Launch", "p-1", padded.command, ActionClass::networked);
    std::vector<std::string> looked_for = {"Action: ", padded.after};
    if (padded.too_long) looked_for.push_back(" characters not shown]");
    // The worst: every kind of padding at once before a download piped to a shell.
    const auto shot = padded.name == "a mix" ? std::filesystem::path(CORVINEX_BUILD_DIR) / "padded-question.png"
                                              : std::filesystem::path();
    Watcher watcher;
    InView view;
    Seen seen;
    std::thread worker([&] {
      auto up = watcher.wait();
      if (!up) return;
      seen = *up;
      view = on_main<InView>([&] { return in_view(looked_for, shot); });
      act(seen, {"Escape", ""});
    });
    EXPECT_EQ(corvinex_approve(detail.c_str(), 1), 0);
    worker.join();
    EXPECT_EQ(seen.buttons, kFour);
    EXPECT_EQ(seen.focus, "Deny");
    EXPECT_EQ(view.lines, detail.substr(0, detail.find("\n\n")));
    EXPECT_EQ(view.note, reach);
    EXPECT_TRUE(view.on_screen);
    EXPECT_TRUE(view.lines_whole);
    EXPECT_TRUE(view.note_in_view);
    for (const auto& text : looked_for) EXPECT_EQ(view.texts[text], "") << text;
    if (!shot.empty()) {
      EXPECT_TRUE(std::filesystem::exists(shot));
    }
  }
}

// Through the bridge on the desktop shell: the command an agent wrote cannot start a line or turn around.
struct BridgeOnDesktop : testing::GuiTest {};

TEST_F(BridgeOnDesktop, AgentTextIsShownEscaped) {
  install_dialogs(native_dialogs());
  auto rt = std::make_shared<runtime::Runtime>();
  run([&] {
    Watcher* watcher = nullptr;
    app_->post_to_main([&watcher] { watcher = new Watcher(); });
    auto [sender, receiver] = runtime::Oneshot<Result<DialogAnswer>>::channel();
    std::string detail =
        action_detail("Launch", "p-1", "rm -rf build\nAction: ls \u202Eexe.txt", ActionClass::destructive);
    rt->spawn([](shell::App& app, std::string text, auto tx) -> asio::awaitable<void> {
      tx.send(co_await ask_approval(app, ApprovalDialog::action, std::move(text), true));
    }(*app_, detail, std::move(sender)));
    while (!watcher) std::this_thread::sleep_for(10ms);
    auto seen = watcher->wait();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->detail.substr(0, seen->detail.find("\n\n")),
              "Initiative: Launch\nSession: p-1\nAction: rm -rf build\\nAction: ls \\u{202E}exe.txt");
    EXPECT_EQ(seen->buttons, kFour);
    act(*seen, {"", "Allow for this session"});
    auto answer = receiver.wait_for(60s);
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(**answer, DialogAnswer::allow_session);
    app_->post_to_main([watcher] { delete watcher; });
  });
}

// Last in this program: the end closes the desktop's dialogs for good. Quit from the menu while a question of
// each kind is open, the tool call's showing and the others behind it, with an update alert queued last: each
// is denied and its line written, the dialog closes, the loop ends within seconds and nothing asks after it.
TEST_F(BridgeOnDesktop, QuitFromTheMenuDeniesEveryOpenQuestionAndAsksNothingAfter) {
  install_dialogs(native_dialogs());
  testing::FakeService service;
  auto rt = std::make_shared<runtime::Runtime>();
  auto approvals = std::make_shared<Approvals>();
  app_->manage(rt);
  app_->manage(approvals);
  app_->manage(std::make_shared<nav::Origin>(service.origin_url()));
  app_->manage(std::make_shared<GateNeighbours>(desktop_gate_neighbours()));
  // Starts `question` on the runtime; its answer comes on the receiver.
  auto ask = [&rt](auto question) {
    using Answer = typename decltype(question)::value_type;
    auto [sender, receiver] = runtime::Oneshot<Answer>::channel();
    rt->spawn([](auto question, auto tx) -> asio::awaitable<void> { tx.send(co_await std::move(question)); }(
                                             std::move(question), std::move(sender)));
    return std::move(receiver);
  };
  auto deny_at_once = [&] {
    auto answer =
        ask(ask_approval(*app_, ApprovalDialog::action, "Session: s\nAction: ls", false)).wait_for(60s);
    return answer && answer->ok() && **answer == DialogAnswer::deny;
  };
  Watcher* watcher = nullptr;
  std::optional<std::chrono::steady_clock::time_point> quit;
  auto drive = [&] {
    app_->post_to_main([&watcher] { watcher = new Watcher(); });
    auto tool =
        ask(authorize(*app_, "s-1", std::nullopt, "s-1", "rm -rf build", home_.path(), {}, std::nullopt));
    while (!watcher) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(watcher->wait().has_value());
    auto network = ask(decide_network(*app_, "s-1", "CONNECT approval-test.invalid:443", std::nullopt));
    auto terminal =
        ask(terminal_gate(*app_, terminal_key(kTerminalOpen, Vendor::Codex, home_.path()), "Open?"));
    auto alert = ask(update_alert(*app_, "Update ready", "Restart now?", "Restart", "Later"));
    // The runtime runs its tasks in turn: once this one has run, the decisions above are in progress and the
    // alert waits in the queue.
    ASSERT_TRUE(ask([]() -> asio::awaitable<bool> { co_return true; }()).wait_for(60s));

    quit = std::chrono::steady_clock::now();
    app_->post_to_main([this] { lib::on_menu(*app_, "quit"); });
    for (auto* decided : {&tool, &network}) {
      auto answer = decided->wait_for(60s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->error(), "Denied on this device");
    }
    auto opened = terminal.wait_for(60s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->error(), "Denied on this device");
    auto restart = alert.wait_for(60s);
    ASSERT_TRUE(restart && restart->ok());
    EXPECT_FALSE(**restart);
    // A question asked after the end is refused at once: a dialog would hold it until answered.
    EXPECT_TRUE(deny_at_once());
  };
  std::thread worker;
  auto ended = app_->run([&](shell::App& app, shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::Ready)
      worker = std::thread([&] {
        drive();
        if (!quit) app_->exit(0);
      });
    lib::handle_run_event(app, event);
  });
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(ended.ok()) << ended.error();
  EXPECT_EQ(*ended, 0);
  ASSERT_TRUE(quit);
  EXPECT_LT(std::chrono::steady_clock::now() - *quit, 5s);
  EXPECT_TRUE(approvals->deciding.wait_none(kAuditAtEnd));
  // Also once the event loop has ended.
  EXPECT_TRUE(deny_at_once());
  ASSERT_TRUE(watcher);
  EXPECT_EQ(watcher->dialogs(), 1u);
  delete watcher;

  auto lines = testing::audit_lines(home_ / "data/io.corvinex.pintel/approval-audit.jsonl");
  std::sort(lines.begin(), lines.end());
  const std::string folder = std::filesystem::canonical(home_.path()).string();
  EXPECT_EQ(lines, (std::vector<std::string>{"deny networked CONNECT approval-test.invalid:443",
                                             "deny out_of_grant rm -rf build",
                                             "deny terminal terminal_open codex in " + folder}));
}

}  // namespace
}  // namespace corvinex::approval
