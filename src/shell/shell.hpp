// The desktop shell as the program sees it: the application handle, windows with their web views, page
// commands with their answers and output channels, menus, events, notifications, the opener and folders.
#pragma once

// Threads. The shell's event loop owns the main thread (the thread that calls App::run). Hooks, window
// events, menu events, run events, the setup hook and page commands are delivered there. A method marked
// "any thread" may be called from every thread: on the main thread it acts at once; from another thread the
// work is carried out on the main thread and the caller waits for its result, unless the comment says it
// never waits. After the event loop has ended such calls fail instead of waiting. Methods not marked run on
// the main thread only. No method throws; failures are the shell's own short texts.
//
// URLs cross this interface as text, exactly as the web view reports them; callers parse them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/acl.hpp"

namespace corvinex::shell {

class App;
class Window;
class WebView;

// The scheme under which the shell serves the program's own local pages, always on the host "localhost"
// (for example "corvinex://localhost/agent.html"). Nothing else counts as a local page.
inline constexpr std::string_view LOCAL_SCHEME = "corvinex";
inline constexpr std::string_view LOCAL_HOST = "localhost";
// The URL of a local page; `path` begins with "/".
std::string local_page_url(std::string_view path);

// ---------------------------------------------------------------------------------------------------------
// Plain values

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Color&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// One cookie of a web view's cookie store.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<std::int64_t> expires;  // seconds since the Unix epoch; none for a session cookie
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "", "Lax", "Strict" or "None"
  bool operator==(const Cookie&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Web-view hooks, all called on the main thread. A hook must not wait for the user, the network or a task;
// work that opens, loads or queries windows is started as a task and runs after the hook has returned.

enum class Navigation { Allow, Cancel };

// Called for every navigation of the web view, loads of its subframes included, before the load starts.
// `url` is the URL about to be loaded.
using NavigationHook = std::function<Navigation(const std::string& url)>;

// Called when the page asks for a new window (a link with a target, window.open). The shell never opens a
// window for such a request; the hook decides what else happens.
using NewWindowHook = std::function<void(const std::string& url)>;

// What a download hook keeps for one download of the web view that it allowed. After each piece of data the
// web view has written, the shell asks it whether the download may go on (false cancels it); when the
// download is over the shell tells it once whether the web view saved the whole file, also when the window,
// and with it the hook, is gone by then; then it lets it go. Called on the main thread.
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  virtual bool may_continue() = 0;
  virtual void ended(bool success) = 0;
};

// A download of the web view: first requested (the hook may change `destination` and set `target`; returning
// false denies it), then finished (with `success`, after `target` was told; the answer is ignored).
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  std::filesystem::path destination;  // Requested: the suggested path, which the hook may replace
  bool success = false;               // Finished only
  std::optional<std::uint64_t> length{};  // Requested: the length the answer announced, when it did
  std::shared_ptr<DownloadTarget> target{};
};
using DownloadHook = std::function<bool(DownloadEvent& event)>;

enum class PageLoad { Started, Finished };
// Called when the top frame starts loading a new page and when that load finishes.
using PageLoadHook = std::function<void(PageLoad event, const std::string& url)>;

// Called when the top frame's page cannot be loaded: its address cannot be reached, the answer breaks off, or
// the web view refuses the address's port. Not called for a load that a hook cancelled, that a newer load
// replaced or that became a download. Gives an HTML page to show in its place, or nothing for the web view's
// own. The page is shown without an address of its own ("about:blank"), so it holds no origin's rights.
using LoadFailedHook = std::function<std::optional<std::string>(const std::string& url)>;

enum class TitleBar { Visible, Overlay };

// Everything a window is built with. Defaults are the shell's: decorated, resizable, visible, focused.
struct WindowSettings {
  std::string label;                   // unique among the application's windows
  std::string url = "about:blank";     // the first page
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;  // of the outer window, in logical points
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true;
  bool focused = true;  // the window and its web view take focus when shown
  bool always_on_top = false;
  TitleBar title_bar = TitleBar::Visible;  // Overlay: the page extends under a transparent title bar
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;  // window-button inset, where the platform has one
  std::optional<Color> background_color;                  // of the window
  std::optional<Color> webview_background_color;
  std::optional<std::string> user_agent;  // none: the web view's own
  // Scripts run at document start, in this order, in the top frame only.
  std::vector<std::string> document_start_scripts;
  // False: the shell's own file drag-and-drop handling is off, so dropped files reach the page's events.
  bool drag_drop_handler = true;
  // Label of the parent window: the window becomes its child, kept above it. Empty for a top-level window.
  std::string parent;
  // True: a frame of another origin than the page's may not move the top frame to a new page without a user
  // gesture. The web view does not name the frame that starts a navigation; a move is refused when nothing
  // vouches for it (a user gesture, a load of the program, a step through history) and its request does not
  // show the page's own origin as its starter (see the GTK shell).
  bool refuse_foreign_top_moves = false;

  NavigationHook on_navigation;  // none: every navigation is allowed
  NewWindowHook on_new_window;   // none: nothing happens
  DownloadHook on_download;      // none: every download is denied
  PageLoadHook on_page_load;     // none: nothing happens
  LoadFailedHook on_load_failed;  // none: the web view's own error page
};

// ---------------------------------------------------------------------------------------------------------
// Page commands

// The answer of a page command: a JSON value that settles the page's promise, or a text that rejects it.
using Answer = Result<json::Ordered>;

// Answers one page command exactly once. Copies share the one call; the first answer wins and every later
// one is dropped. Callable from any thread; never waits. A call whose every resolver is dropped unanswered
// is rejected with "Command was dropped without an answer".
class Resolver {
 public:
  using Deliver = std::function<void(Answer)>;
  // `deliver` carries the answer to the page; it is called at most once, on the answering thread.
  explicit Resolver(Deliver deliver);

  // Each returns false when the call had been answered already.
  bool resolve(json::Ordered value) const;
  bool reject(std::string message) const;
  bool answer(Answer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A page output channel: the page creates it through the shell's page library and passes it as a command
// argument, the text "__CHANNEL__:" followed by its number. Messages reach the page in the order sent.
class Channel {
 public:
  // What carries channel messages to one page; implemented by each shell.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Queues one message; never waits. False when the page is gone (its web view was destroyed, or it
    // loaded another page since the channel was made).
    virtual bool send(std::uint32_t id, std::string json_text) = 0;
    // Waits at most `limit` until the page has run all but at most `bound` bytes of the messages sent to it
    // (on any of its channels) and of the scripts evaluated in it, or is gone; true then. A shell whose page
    // runs each message as it is sent never waits. Any thread; the caller holds no lock the main thread may
    // need.
    virtual bool wait_room(std::size_t bound, std::chrono::milliseconds limit) {
      (void)bound;
      (void)limit;
      return true;
    }
  };

  Channel(std::uint32_t id, std::shared_ptr<Sink> sink) : id_(id), sink_(std::move(sink)) {}

  // The channel number of an argument value: a JSON string "__CHANNEL__:" followed by a decimal number
  // below 2^32 (a leading "+" is allowed); nothing for any other value.
  static std::optional<std::uint32_t> parse_id(const json::Json& value);

  std::uint32_t id() const { return id_; }
  // Sends one JSON text. Any thread; never waits. False when the page is gone.
  bool send(std::string json_text) const { return sink_ && sink_->send(id_, std::move(json_text)); }
  // Lets a producer that could outrun the page pause: the messages a page has not run yet stay in memory
  // (the shell's queue, the web view's unrun scripts), so a producer waits here before making more while
  // they pass `bound` bytes. True once they are at most `bound`, or the page is gone; false after `limit`.
  bool wait_room(std::size_t bound, std::chrono::milliseconds limit) const {
    return !sink_ || sink_->wait_room(bound, limit);
  }

 private:
  std::uint32_t id_;
  std::shared_ptr<Sink> sink_;
};

// One page command as the shell delivers it to the command handler, after the permission check.
struct Invoke {
  std::string command;             // the name, byte for byte as the page sent it
  json::Json args;                 // the argument object
  std::shared_ptr<Window> window;  // the calling window (never null)
  std::string url;                 // the URL of the calling top frame when the call was made
  Resolver resolver;
};

// Receives every admitted page command on the main thread. Returns true when the command is known (it is
// then answered now or later through the resolver); false lets the shell reject it as an unknown command.
using CommandHandler = std::function<bool(const Invoke& invoke)>;

// The shell's rejection of a command name the handler does not know.
std::string unknown_command_message(std::string_view command);

// ---------------------------------------------------------------------------------------------------------
// Web views and windows. Handles stay valid after the window is gone; operations then fail.

class WebView {
 public:
  virtual ~WebView() = default;

  virtual std::string label() const = 0;
  // The URL the web view shows. Fails when it cannot be read. Any thread.
  virtual Result<std::string> url() const = 0;
  // Starts loading `url` in the top frame. Any thread.
  virtual Result<void> load(const std::string& url) = 0;
  // Posts a script to the page's event loop. Any thread; never waits for the page. Until the page has run
  // it, the script counts among what the page has not run, as channel messages do (see `wait_room`).
  virtual Result<void> evaluate_script(const std::string& script) = 0;
  // The cookies the web view holds for `url`, in the store's order. Any thread except the main thread.
  virtual Result<std::vector<Cookie>> cookies_for_url(const std::string& url) = 0;
  // Sets or deletes one cookie (matched by name, domain and path). Any thread.
  virtual Result<void> set_cookie(const Cookie& cookie) = 0;
  virtual Result<void> delete_cookie(const Cookie& cookie) = 0;
  virtual Result<void> set_background_color(Color color) = 0;
  // Runs `fn` on the main thread with the platform web-view object (a WebKitWebView* under GTK, null in
  // the headless shell). Requests run in the order given. Any thread; never waits for `fn`.
  virtual Result<void> with_platform_webview(std::function<void(void* webview)> fn) = 0;
  // The output channel with this number of the page shown now. Any thread; never waits.
  virtual Channel channel(std::uint32_t id) = 0;
  // `Channel::wait_room` for the page shown now, for a producer that pushes scripts rather than channel
  // messages. Any thread.
  bool wait_room(std::size_t bound, std::chrono::milliseconds limit) {
    // The room is the page's, shared by all of its channels: any channel number measures it.
    return channel(0).wait_room(bound, limit);
  }
};

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  // The window's one web view; lives as long as the window handle.
  virtual WebView& webview() = 0;

  // Queries. Any thread.
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;

  // Changes. Any thread.
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  // Moves the window with the mouse until the button is released; returns once the drag has begun.
  virtual Result<void> start_dragging() = 0;
  virtual Result<void> set_background_color(Color color) = 0;
  virtual Result<void> set_always_on_top(bool on_top) = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  virtual Result<void> set_inner_size(LogicalSize size) = 0;
  // Asks the window to close: a close request event follows, which a handler may prevent.
  virtual Result<void> close() = 0;
  // Destroys the window without a close request.
  virtual Result<void> destroy() = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Events

struct WindowEvent {
  enum class Kind { Focused, Resized, Moved, CloseRequested, Destroyed, ScaleFactorChanged, ThemeChanged, DragDrop };
  Kind kind = Kind::Focused;
  bool focused = false;           // Focused: gained (true) or lost (false)
  PhysicalSize size;              // Resized
  PhysicalPosition position;      // Moved
  double scale_factor = 1;        // ScaleFactorChanged

  // CloseRequested only: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};
using WindowEventHandler = std::function<void(const std::shared_ptr<Window>& window, WindowEvent& event)>;

struct RunEvent {
  enum class Kind {
    Ready,          // the event loop runs (the setup hook has been called)
    ExitRequested,  // may be cancelled with prevent_exit()
    Exit,           // the loop is about to end; the handler runs before the process ends
    Reopen,         // the user asked to bring the running application forward
  };
  Kind kind = Kind::Ready;
  std::optional<std::int32_t> code;  // ExitRequested: the code asked for, if any

  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

using SetupHook = std::function<Result<void>(App& app)>;

// ---------------------------------------------------------------------------------------------------------
// Menus: a plain model that the program edits and then installs.

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu, Predefined };
  Kind kind = Kind::Item;
  std::string id;           // Item, Check, Submenu; "" for separators
  std::string title;
  std::string accelerator;  // "CmdOrCtrl+Q" notation; "" for none
  bool enabled = true;
  bool checked = false;     // Check
  std::string predefined;   // Predefined: "quit", "about", "hide", "hide_others", "show_all", "undo", "redo",
                            // "cut", "copy", "paste", "select_all", "close_window", "minimize", "fullscreen"
  std::vector<MenuItem> items;  // Submenu

  static MenuItem item(std::string id, std::string title, std::string accelerator = "");
  static MenuItem check(std::string id, std::string title, bool checked);
  static MenuItem separator();
  static MenuItem submenu(std::string id, std::string title, std::vector<MenuItem> items);
  static MenuItem predefined_item(std::string which, std::string title = "");
};

struct Menu {
  std::vector<MenuItem> items;  // top-level entries, normally submenus
};

// The item with this id anywhere in the menu, or null.
MenuItem* find_menu_item(Menu& menu, std::string_view id);
const MenuItem* find_menu_item(const Menu& menu, std::string_view id);

using MenuEventHandler = std::function<void(App& app, const std::string& id)>;

// ---------------------------------------------------------------------------------------------------------
// Notifications

struct NotificationAction {
  std::string id;
  std::string title;
};

struct NotificationActionType {
  std::string id;
  std::vector<NotificationAction> actions;
};

struct Notification {
  std::int32_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::string action_type_id;  // "" for none
  bool operator==(const Notification&) const = default;
};

// Called on the main thread with the performed action ("tap" for a click on the notification itself) and
// the notification's id.
using NotificationActionHandler = std::function<void(const std::string& action_id, std::int32_t notification_id)>;

// ---------------------------------------------------------------------------------------------------------
// Local pages served by the shell under LOCAL_SCHEME.

struct LocalPage {
  std::string bytes;
  std::string content_type;  // "text/html", "text/javascript", "text/css"
};
// Gives the page for a request path (as received, with its leading "/"), or a failure. Any thread.
using LocalPages = std::function<Result<LocalPage>(std::string_view path)>;

// ---------------------------------------------------------------------------------------------------------
// The programs the shell starts itself (the opener's handler), outside the sandbox

// State that start-up registers: the PATH those programs get from the program's own (`own`), without the
// folders agents may write, which only a layer above this one knows. Without it they get the entries that
// paths::search_path keeps. Any thread.
struct ChildPath {
  std::function<Result<std::string>(const App& app, std::string_view own)> outside;
};

// ---------------------------------------------------------------------------------------------------------
// The application handle

class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // State registry: one object per type, registered once and kept for the whole run. Any thread.
  // Registering a type twice keeps the first object and returns false.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  // The registered object of type T, or null.
  template <typename T>
  T* try_state() const {
    return static_cast<T*>(state_any(std::type_index(typeid(T))).get());
  }
  // The registered object of type T; a lookup before registration is a programming error that ends the
  // process.
  template <typename T>
  T& state() const {
    T* found = try_state<T>();
    if (!found) missing_state(typeid(T).name());
    return *found;
  }

  // Hooks, installed before run().
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_menu_event_handler(MenuEventHandler handler) = 0;
  virtual void set_setup(SetupHook hook) = 0;
  virtual void set_local_pages(LocalPages pages) = 0;

  // Runs the event loop on the calling thread, which becomes the main thread: calls the setup hook (a
  // failure stops the application with its text, returned here), sends Ready, then delivers events until
  // the application exits. Returns the exit code.
  virtual Result<std::int32_t> run(RunEventHandler on_run_event) = 0;
  // Asks the application to exit with `code`: an ExitRequested event (cancellable), then Exit. Any thread.
  virtual void exit(std::int32_t code) = 0;
  // Runs `fn` on the main thread. Any thread; never waits. False when the event loop has ended.
  virtual bool post_to_main(std::function<void()> fn) = 0;
  // Whether the calling thread is the main thread. Any thread.
  virtual bool is_main_thread() const = 0;

  // Windows. Any thread; never call build_window from inside a hook.
  virtual Result<std::shared_ptr<Window>> build_window(WindowSettings settings) = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  // Every window with a web view, in no particular order.
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  // The permission authority (the program's permission list and static grants), set once before run().
  // Without one every page command is refused.
  void set_authority(std::shared_ptr<acl::Authority> authority);
  // Adds a permission record at run time (JSON text, see acl::Authority::add_record). Any thread.
  Result<void> add_capability(std::string_view record_json);

  // Menus. Any thread.
  virtual Menu default_menu() const = 0;
  virtual Result<void> set_menu(Menu menu) = 0;
  // The check mark of the installed menu's check item `id`; fails when there is no such check item.
  virtual Result<bool> menu_item_checked(std::string_view id) const = 0;
  virtual Result<void> set_menu_item_checked(std::string_view id, bool checked) = 0;

  // Notifications. Any thread.
  virtual Result<void> register_action_types(std::vector<NotificationActionType> types) = 0;
  virtual void set_notification_action_handler(NotificationActionHandler handler) = 0;
  virtual Result<void> show_notification(Notification notification) = 0;
  virtual Result<void> remove_notifications(std::vector<std::int32_t> ids) = 0;
  // The application badge (the dock badge on macOS); none removes it. Any thread.
  virtual Result<void> set_badge_count(std::optional<std::int64_t> count) = 0;

  // Opens a URL with the user's default handler for its scheme. Any thread.
  virtual Result<void> open_url(const std::string& url) = 0;

  // Folders. Any thread. The data and configuration folder is one folder.
  virtual Result<std::filesystem::path> data_dir() const = 0;
  virtual Result<std::filesystem::path> config_dir() const = 0;
  virtual Result<std::filesystem::path> download_dir() const = 0;
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // Login item: whether the application starts at login, and changing it. Any thread.
  virtual Result<bool> login_item_enabled() const = 0;
  virtual Result<void> set_login_item(bool enabled) = 0;

  // Window geometry persistence, installed before run(): the windows whose label `keep` accepts get their
  // saved size, position, maximised and full-screen state when they are built; their state is saved on each
  // close request and at exit.
  virtual void keep_geometry(std::function<bool(std::string_view label)> keep) = 0;

  // Single instance and deep links, installed before run(). A second launch calls `on_second_launch` on the
  // main thread (its arguments are not passed). Deep links the process was started with, and each later
  // delivery as one list of URLs, on the main thread.
  virtual void set_second_launch_handler(std::function<void(App& app)> on_second_launch) = 0;
  virtual Result<std::vector<std::string>> start_deep_links() const = 0;
  virtual void set_deep_link_handler(std::function<void(App& app, std::vector<std::string> urls)> handler) = 0;
  // Gives up the single-instance lock and its socket for the rest of the run, so that a program started now
  // becomes the one instance instead of handing its arguments to this exiting one. Main thread.
  virtual void release_instance() {}

 protected:
  // Admits and delivers one page command of a top frame (main thread): the permission check, then the
  // command handler, then the unknown-command rejection. Shared by the shell implementations.
  void deliver_command(const Invoke& invoke, const CommandHandler& handler);

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state_any(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type);

  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex authority_mutex_;
  std::shared_ptr<acl::Authority> authority_;
};

}  // namespace corvinex::shell
