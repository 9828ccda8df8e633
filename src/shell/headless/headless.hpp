// The headless shell: an in-memory implementation of the shell interface for tests. Windows record their
// loads, scripts, flags and calls; the test fires hooks and events and calls page commands like a page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "shell/shell.hpp"

namespace corvinex::shell::headless {

class HeadlessApp;

// One window with its web view. Every operation is recorded; an operation named in the failure set fails
// with "<name> failed" (for example "is_maximized", "url", "load", "show", "cookies").
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessApp& app, WindowSettings settings);

  std::string label() const override;
  WebView& webview() override { return view_; }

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

  // What the test reads.
  const WindowSettings& settings() const { return settings_; }
  std::vector<std::string> loads() const;    // every URL given to load(), in order
  std::vector<std::string> scripts() const;  // every evaluated script, in order
  std::vector<std::string> calls() const;    // window operations in order: "show", "set_focus", ...
  std::vector<WindowEvent::Kind> events() const;  // window events delivered for this window, in order
  std::vector<std::string> channel_messages(std::uint32_t id) const;
  std::optional<Color> background_color() const;
  std::optional<Color> webview_background_color() const;
  bool always_on_top() const;
  bool destroyed() const;
  std::size_t platform_calls() const;  // with_platform_webview requests carried out
  std::vector<Cookie> cookies() const;  // the whole jar

  // What the test sets.
  void set_url(std::optional<std::string> url);  // none: the URL cannot be read
  void set_focused(bool focused);
  void set_visible(bool visible);
  void set_maximized(bool maximized);
  void set_minimized(bool minimized);
  void set_fullscreen(bool fullscreen);
  void set_scale_factor(double scale);
  void set_geometry(PhysicalPosition position, PhysicalSize size);
  void set_failing(std::string operation, bool failing = true);
  // While busy, the page runs none of its channel messages and evaluated scripts: they wait, counted as
  // unrun, and arrive in order once it is no longer busy.
  void set_page_busy(bool busy);
  std::size_t unrun_bytes() const;  // bytes sent to the page shown now and not run yet

  struct Channels;  // what the window's channels share with it

  // Hooks, fired by the test on the main thread (see HeadlessApp::on_main). A load that the navigation hook
  // allows becomes the current page: the page load hook sees Started, the page is replaced (its URL is set,
  // its channels end), then the hook sees Finished. Firing the page load hook alone replaces nothing, as a
  // load that ends as a download or is stopped does not.
  Navigation fire_navigation(const std::string& url);
  void fire_new_window(const std::string& url);
  // A Finished download first tells its `target` (when set), as the GTK shell does, then reaches the hook.
  bool fire_download(DownloadEvent& event);
  void fire_page_load(PageLoad event, const std::string& url);
  // A navigation of the top frame as the page would make it: the navigation hook, then (when allowed) the
  // page load of the new URL. Returns the hook's decision.
  Navigation navigate(const std::string& url);
  // The top frame's page `url` could not be loaded, as the web view reports it: the failure hook, the end of
  // the failed load (Finished), then the page the hook gives shown in its place as "about:blank" (Started,
  // then Finished). Returns that page.
  std::optional<std::string> fail_load(const std::string& url);
  std::vector<std::string> failure_pages() const;  // every page the failure hook gave, in order

 private:
  friend class HeadlessApp;

  // The window's web view; its state lives in the window.
  class View final : public WebView {
   public:
    explicit View(HeadlessWindow& window) : window_(window) {}
    std::string label() const override { return window_.label(); }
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
    HeadlessWindow& window_;
  };

  Result<void> check(const char* operation) const;  // "gone" or a configured failure; lock held
  Result<void> act(const char* operation, std::string call = {});
  void new_page();  // lock held
  void mark_destroyed();

  HeadlessApp& app_;
  const WindowSettings settings_;
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
  std::vector<std::string> loads_, scripts_, calls_, failure_pages_;
  std::vector<WindowEvent::Kind> events_;
  std::set<std::string> failing_;
  bool focused_, visible_, maximized_ = false, minimized_ = false, fullscreen_ = false, on_top_;
  bool destroyed_ = false;
  double scale_ = 1;
  PhysicalPosition position_;
  PhysicalSize size_;
  std::optional<Color> background_, webview_background_;
  std::size_t platform_calls_ = 0;
  std::vector<Cookie> cookies_;
  std::shared_ptr<Channels> channels_;
  View view_{*this};
};

// One page command started by the test.
class PendingCall {
 public:
  // Whether the command handler had answered by the time it returned.
  bool answered_during_dispatch() const { return answered_during_dispatch_; }
  bool answered() const;
  // Waits for the answer; fails with "No answer" when none comes within `timeout`.
  Answer wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  friend class HeadlessApp;
  std::shared_future<Answer> answer_;
  bool answered_during_dispatch_ = false;
};

class HeadlessApp final : public App {
 public:
  HeadlessApp();
  ~HeadlessApp() override;

  void set_command_handler(CommandHandler handler) override;
  void set_window_event_handler(WindowEventHandler handler) override;
  void set_menu_event_handler(MenuEventHandler handler) override;
  void set_setup(SetupHook hook) override;
  void set_local_pages(LocalPages pages) override;

  Result<std::int32_t> run(RunEventHandler on_run_event) override;
  void exit(std::int32_t code) override;
  bool post_to_main(std::function<void()> fn) override;
  // While no event loop runs, every thread counts as the main thread.
  bool is_main_thread() const override;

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
  Result<std::filesystem::path> config_dir() const override;
  Result<std::filesystem::path> download_dir() const override;
  Result<std::filesystem::path> resource_dir() const override;

  Result<bool> login_item_enabled() const override;
  Result<void> set_login_item(bool enabled) override;

  void keep_geometry(std::function<bool(std::string_view label)> keep) override;
  void set_second_launch_handler(std::function<void(App& app)> on_second_launch) override;
  Result<std::vector<std::string>> start_deep_links() const override;
  void set_deep_link_handler(std::function<void(App& app, std::vector<std::string> urls)> handler) override;
  void release_instance() override;

  // ---- The test's side.

  // Runs `fn` on the main thread and waits for it: posted to the event loop while one runs on another
  // thread, else run at once on the calling thread.
  void on_main(const std::function<void()>& fn);
  // For a loop run on another thread: waits until setup has run and Ready was sent (or the loop ended).
  void wait_until_running();
  // Waits until everything posted to the event loop before this call has run.
  void flush();

  // The typed window with this label, or null.
  std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
  // Builds a bare window for a test (no hooks) showing `url`.
  std::shared_ptr<HeadlessWindow> add_window(std::string label, std::string url = "about:blank");

  // Calls a page command from the window `label`, whose top frame shows `url`, as a page would; the window
  // is made (bare) when missing. The permission check and the command handler run on the main thread.
  PendingCall start_command(std::string_view label, std::string url, std::string command, json::Json args);
  // The same, waiting for the answer.
  Answer call_command(std::string_view label, std::string url, std::string command, json::Json args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Events as the platform would send them, delivered on the main thread.
  void fire_window_event(std::string_view label, WindowEvent event);
  void fire_menu_event(const std::string& id);
  void fire_notification_action(const std::string& action_id, std::int32_t notification_id);
  void fire_second_launch();
  void deliver_deep_links(std::vector<std::string> urls);
  // A quit from the system (an exit request without a code), and a click on the dock icon.
  void request_exit(std::optional<std::int32_t> code = std::nullopt);
  void reopen();

  // What the shell was asked to do.
  std::vector<Notification> notifications() const;
  std::vector<std::int32_t> removed_notifications() const;
  std::vector<NotificationActionType> action_types() const;
  std::optional<std::int64_t> badge() const;
  std::vector<std::string> opened_urls() const;
  std::optional<Menu> menu() const;
  // Whether the geometry facility keeps the window `label`'s state (false while none is installed).
  bool keeps_geometry(std::string_view label) const;
  bool instance_released() const;
  const LocalPages& local_pages() const { return local_pages_; }

  // What the test sets.
  void set_data_dir(std::filesystem::path dir);  // also the configuration folder
  void set_download_dir(std::optional<std::filesystem::path> dir);
  void set_resource_dir(std::filesystem::path dir);
  void set_default_menu(Menu menu);
  void set_start_deep_links(std::vector<std::string> urls);
  // Operations of the application that fail with "<name> failed": "build_window", "open_url",
  // "show_notification", "remove_notifications", "register_action_types", "set_badge_count", "set_menu",
  // "set_menu_item_checked", "login_item", "start_deep_links".
  // "window:" followed by a window operation makes that operation fail in every window built afterwards
  // (for example "window:load" for a first page that cannot load).
  void set_failing(std::string operation, bool failing = true);
  // While busy, the page runs none of its channel messages: they wait, counted as unrun, and arrive in order
  // once it is no longer busy.
  void set_page_busy(bool busy);
  std::size_t unrun_bytes() const;  // bytes sent to the page shown now and not run yet

 private:
  friend class HeadlessWindow;
  enum class Loop { NotStarted, Running, Ended };

  // Runs `fn` on the event loop when one runs, else at once: how the platform's own events arrive.
  void as_event(std::function<void()> fn);

  Result<void> check(const char* operation) const;  // lock held
  void remove_window(const std::string& label);
  void handle_exit_request(std::optional<std::int32_t> code);
  void deliver_window_event(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::set<std::string> failing_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  MenuEventHandler menu_event_handler_;
  SetupHook setup_;
  LocalPages local_pages_;
  RunEventHandler run_event_handler_;
  NotificationActionHandler notification_handler_;
  std::function<void(App&)> second_launch_handler_;
  std::function<void(App&, std::vector<std::string>)> deep_link_handler_;
  std::function<bool(std::string_view)> keep_geometry_;

  Menu default_menu_;
  std::optional<Menu> menu_;
  std::vector<Notification> notifications_;
  std::vector<std::int32_t> removed_;
  std::vector<NotificationActionType> action_types_;
  std::optional<std::int64_t> badge_;
  std::vector<std::string> opened_;
  std::optional<std::filesystem::path> data_dir_, download_dir_, resource_dir_;
  bool login_item_ = false;
  bool instance_released_ = false;
  std::vector<std::string> start_links_;

  // The event loop.
  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> queue_;
  Loop loop_ = Loop::NotStarted;
  std::thread::id main_thread_;
  bool ready_ = false;
  bool stopping_ = false;
  std::int32_t exit_code_ = 0;
};

}  // namespace corvinex::shell::headless
