// The GTK application and its window and web-view handles. Every GTK and WebKit object is touched on the main
// thread only; handles reach it through the main queue and stay safe to call after their window is gone.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "shell/context.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/shell.hpp"
#include "shell/top_moves.hpp"

namespace corvinex::shell::gtk {

class GtkApp;
class GtkWindowHandle;

inline constexpr const char* GONE = "The window is gone";

// The program's icon in one of the sizes it comes in (a new reference), or null when it has no such size.
GdkPixbuf* icon_pixbuf(int size);

// Calls a program hook from a GTK or GLib callback: nothing may be thrown back through C.
template <typename F>
void guarded_hook(const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::diag(std::string(what) + " hook failed: " + e.what());
  } catch (...) {
    log::diag(std::string(what) + " hook failed");
  }
}

// What the output channels of one web view share with the main thread: the page generation (a committed
// new page starts a new one), the messages waiting to be handed to the page, and the bytes of messages sent
// to the page shown now that it has not run yet (queued here or handed over in a script still to run).
struct PageState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  bool alive = true;
  std::vector<std::pair<std::uint32_t, std::string>> pending;
  bool flush_posted = false;
  std::size_t unrun = 0;
  std::condition_variable room;  // signalled when `unrun` falls or the page is replaced or gone

  // Under `mutex`: the page's messages will never run; whoever waits for them to run goes on.
  void drop_unrun() {
    pending.clear();
    unrun = 0;
    room.notify_all();
  }

  // Whether the web view still exists. Any thread.
  bool live() {
    std::lock_guard lock(mutex);
    return alive;
  }
};

class GtkWebViewHandle final : public WebView {
 public:
  explicit GtkWebViewHandle(GtkWindowHandle& window) : window_(window) {}

  std::string label() const override;
  Result<std::string> url() const override;
  Result<void> load(const std::string& url) override;
  Result<void> evaluate_script(const std::string& script) override;
  Result<std::vector<Cookie>> cookies_for_url(const std::string& url) override;
  Result<void> set_cookie(const Cookie& cookie) override;
  Result<void> delete_cookie(const Cookie& cookie) override;
  Result<void> set_background_color(Color color) override;
  Result<void> with_platform_webview(std::function<void(void* webview)> fn) override;
  Channel channel(std::uint32_t id) override;

 private:
  Result<void> change_cookie(const Cookie& cookie, bool add);
  // Runs `fn` with the web view on the main thread; never waits. Fails at once when the window is gone.
  Result<void> post_to_view(std::function<void(WebKitWebView* view)> fn);
  GtkWindowHandle& window_;
};

class GtkWindowHandle final : public Window, public std::enable_shared_from_this<GtkWindowHandle> {
 public:
  GtkWindowHandle(GtkApp& app, std::shared_ptr<MainQueue> queue, WindowSettings settings);
  ~GtkWindowHandle() override;

  std::string label() const override { return label_; }
  WebView& webview() override { return webview_; }

  Result<bool> is_focused() const override;
  Result<bool> is_visible() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_fullscreen() const override;
  Result<double> scale_factor() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalSize> inner_size() const override;

  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> start_dragging() override;
  Result<void> set_background_color(Color color) override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_inner_size(LogicalSize size) override;
  Result<void> close() override;
  Result<void> destroy() override;

  // Main thread only, used by the application.
  Result<void> build(const context::AppContext& context, WebKitWebContext* web_context);
  bool alive() const { return window_ != nullptr; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  void install_menu(GtkWidget* menubar, GtkAccelGroup* accelerators);
  void download_started(WebKitDownload* download);
  void flush_channels();
  // Starts a load of the program's own (main thread).
  void load_own(const std::string& url);

 private:
  friend class GtkWebViewHandle;

  template <typename F>
  auto on_main(F&& fn) const {
    return queue_->call([&]() -> decltype(fn()) {
      if (!window_) return fail(GONE);
      return fn();
    });
  }
  // Calls a web-view hook from a signal of `view`; the hook may close this window.
  template <typename F>
  void view_hook(WebKitWebView* view, const char* what, F&& fn);
  GdkWindowState window_state() const;
  void apply_background(Color color);
  // Keep the place of a window being hidden, and put it back there when it is shown again.
  void keep_place();
  void back_in_place();
  void forget();
  // A page that could not be loaded: the failure hook's page takes its place (main thread).
  void fail_load(const std::string& url);
  void fail_load_later(const std::string& url);
  // Notes what vouches for an allowed navigation, and answers whether a response that would replace the top
  // frame's page may (refuse_foreign_top_moves; main thread).
  void note_navigation(WebKitNavigationAction* action, const std::string& url);
  bool top_move_allowed(WebKitURIRequest* request);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  // Copies the web view's URI into uri_ (main thread).
  void remember_uri();

  GtkApp& app_;
  std::shared_ptr<MainQueue> queue_;
  const std::string label_;
  WindowSettings settings_;  // hooks and first settings; main thread only
  GtkWebViewHandle webview_;
  std::shared_ptr<PageState> page_ = std::make_shared<PageState>();

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* menu_box_ = nullptr;  // where the menu bar goes
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accelerators_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  std::optional<PhysicalSize> last_size_;
  std::optional<PhysicalPosition> last_position_;
  // Where the window was when it was hidden: GTK forgets it, and the window manager places it anew.
  std::optional<std::pair<int, int>> hidden_at_;
  // The URL of the page the top frame shows, as last committed.
  std::string committed_;
  // The failure hook's page: asked for and not committed yet; shown now.
  bool substitute_asked_ = false;
  bool substitute_shown_ = false;
  // What vouches for a move of the top frame (refuse_foreign_top_moves).
  TopMoves top_moves_;

  // The web view's URI as of its last change, readable from any thread without waiting for the main thread:
  // callers check a page while holding their own locks, and the main thread may be waiting for those very
  // locks. None while the URI cannot be read (no page yet, or the window is gone).
  mutable std::mutex uri_mutex_;
  std::optional<std::string> uri_;
};

class GtkApp final : public App {
 public:
  GtkApp(const context::AppContext& context, std::vector<std::string> args);
  ~GtkApp() override;

  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_menu_event_handler(MenuEventHandler handler) override;
  void set_setup(SetupHook hook) override;
  void set_local_pages(LocalPages pages) override;

  Result<std::int32_t> run(RunEventHandler on_run_event) override;
  void exit(std::int32_t code) override;
  bool post_to_main(std::function<void()> fn) override { return queue_->post(std::move(fn)); }
  bool is_main_thread() const override { return queue_->is_main_thread(); }

  Result<std::shared_ptr<Window>> build_window(WindowSettings settings) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;

  Menu default_menu() const override;
  Result<void> set_menu(Menu menu) override;
  Result<bool> menu_item_checked(std::string_view id) const override;
  Result<void> set_menu_item_checked(std::string_view id, bool checked) override;

  Result<void> register_action_types(std::vector<NotificationActionType> types) override;
  void set_notification_action_handler(NotificationActionHandler handler) override;
  Result<void> show_notification(Notification notification) override;
  Result<void> remove_notifications(std::vector<std::int32_t> ids) override;
  Result<void> set_badge_count(std::optional<std::int64_t> count) override;

  Result<void> open_url(const std::string& url) override;

  Result<std::filesystem::path> data_dir() const override;
  Result<std::filesystem::path> config_dir() const override { return data_dir(); }
  Result<std::filesystem::path> download_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;

  Result<bool> login_item_enabled() const override;
  Result<void> set_login_item(bool enabled) override;

  void keep_geometry(std::function<bool(std::string_view label)> keep) override;
  void set_second_launch_handler(std::function<void(App& app)> on_second_launch) override;
  Result<std::vector<std::string>> start_deep_links() const override;
  void set_deep_link_handler(std::function<void(App& app, std::vector<std::string> urls)> handler) override;
  void release_instance() override;

  // Main thread only, used by the window handles.
  void command(GtkWindowHandle& window, std::string_view message, WebKitScriptMessageReply* reply,
               JSCContext* context);
  void window_event(GtkWindowHandle& window, WindowEvent& event);
  void window_gone(GtkWindowHandle& window);
  void menu_activated(const std::string& id, bool is_check);
  void predefined_activated(const std::string& which);
  const context::AppContext& context() const { return context_; }

 private:
  std::vector<std::string> deep_links_in(const std::vector<std::string>& args) const;
  void request_exit(std::optional<std::int32_t> code);
  void second_launch(std::vector<std::string> args);
  void rebuild_menus();
  void answer(std::uint64_t call, const Answer& answer);
  std::shared_ptr<GtkWindowHandle> focused_window() const;
  std::filesystem::path autostart_file() const;
  void register_desktop_entry() const;

  // Window geometry (geometry.cpp), main thread only: the saved states by label, read once.
  bool keeps_geometry(std::string_view label) const;
  json::Json& geometry();
  void restore_geometry(WindowSettings& settings);
  void restore_states(GtkWindowHandle& window);
  bool record_geometry(GtkWindowHandle& window);
  void write_geometry();
  void save_geometry(GtkWindowHandle& window);
  void save_all_geometry();

  const context::AppContext context_;
  const std::vector<std::string> args_;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  WebKitWebContext* web_context_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> windows_;
  std::optional<Menu> menu_;
  NotificationActionHandler notification_handler_;

  // Installed before run() and read on the main thread.
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  MenuEventHandler menu_event_handler_;
  SetupHook setup_;
  LocalPages local_pages_;
  RunEventHandler run_event_handler_;
  std::function<void(App&)> second_launch_handler_;
  std::function<void(App&, std::vector<std::string>)> deep_link_handler_;
  std::function<bool(std::string_view)> keep_geometry_;
  std::optional<json::Json> geometry_;

  // Main thread only.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::unordered_map<std::uint64_t, PendingReply> replies_;
  std::uint64_t next_call_ = 0;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<SingleInstance> instance_;
  guint instance_source_ = 0;  // watches the instance socket while the lock is held
  std::int32_t exit_code_ = 0;
  bool running_ = false;
  bool exiting_ = false;
};

}  // namespace corvinex::shell::gtk
