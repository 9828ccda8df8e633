// The GTK application: the event loop, windows by label, page commands, local pages, run events, single
// instance and deep links, notifications, the opener, folders and the login item.
#include "shell/gtk/app.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/startup_trace.hpp"
#include "desktop_entry_text.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace corvinex::shell::gtk {

namespace {

// The relay scheme of the injected page scripts: registered so that every such load reaches the navigation
// hook as a navigation and is never fetched or shown.
constexpr const char* RELAY_SCHEME = "pintel-chrome";

// An unset, empty or relative value counts as no folder; an empty string fails the test because
// its first character is the terminator, not "/". Callers then use their own default, so a
// relative path never depends on the working directory.
std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// Gives nothing when HOME is not an absolute path. The joined path is not checked to exist, which
// is left to callers that care, such as download_dir.
std::optional<std::filesystem::path> home_folder(const char* below) {
  auto home = env_folder("HOME");
  if (!home) return std::nullopt;
  return *home / below;
}

// An XDG base folder: the variable when it holds an absolute path, else its default below the home folder.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (auto folder = env_folder(variable)) return folder;
  return home_folder(fallback);
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Ends a request with a status and an empty body. The request and the response hold their own
// references, so both local ones are dropped here.
void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

// Asks the kernel for the running executable, so the answer depends neither on the first argument
// nor on PATH. It is an empty path when the link cannot be read.
std::filesystem::path program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

// Decodes the built-in PNG of exactly this size, without scaling a near one. The caller owns the
// returned reference; nullptr means that no such size exists or that it did not decode.
GdkPixbuf* icon_pixbuf(int size) {
  for (const auto& icon : kDesktopIcons) {
    if (icon.size != size) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    else
      gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns the pixbuf it hands out, so the pixbuf needs a reference of its own to
    // outlive the loader released on the next line.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
  }
  return nullptr;
}

// Reads the text line by line and returns false at the first mark that switches the item off;
// without one the entry counts as enabled. "Hidden=true" under "[Desktop Entry]" gives false,
// while the same line under another group header changes nothing.
bool autostart_entry_enabled(std::string_view entry) {
  // Desktop settings switch a login item off by marking its file, not by removing it.
  bool in_entry = false;
  std::size_t start = 0;
  // When the text ends in a newline, start reaches entry.size(). That last round sees an empty
  // line, find returns npos and the loop ends, so "<=" does not read past the end.
  while (start <= entry.size()) {
    std::size_t end = entry.find('\n', start);
    std::string_view line = entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
    } else if (in_entry) {
      auto equals = line.find('=');
      if (equals != std::string_view::npos) {
        // The split is at the first "=", and blanks around it do not count: "Hidden = true"
        // becomes key "Hidden" and value "true". Both are compared case-sensitively.
        std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// GTK has to be initialised before GtkApp is constructed, because the constructor already makes
// the web context and the window icons. The checking form of the call reports a missing display as
// a failure instead of ending the process.
Result<std::unique_ptr<App>> make_app(const context::AppContext& context, std::vector<std::string> args) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
  return std::unique_ptr<App>(std::make_unique<GtkApp>(context, std::move(args)));
}

// Maps the desktop's setting to "Minimize", "None" or "Maximize" and passes any other value on as
// it is, such as "lower". Nothing is returned when the desktop has no such setting.
std::optional<std::string> double_click_action() {
  constexpr const char* SCHEMA = "org.gnome.desktop.wm.preferences";
  constexpr const char* KEY = "action-double-click-titlebar";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // GLib aborts the process when settings are opened for a schema that is not installed, or when a
  // key the schema lacks is read. Both are therefore looked up before g_settings_new.
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, SCHEMA, TRUE) : nullptr;
  if (!schema) return std::nullopt;
  bool has_key = g_settings_schema_has_key(schema, KEY);
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new(SCHEMA);
  gchar* value = g_settings_get_string(settings, KEY);
  std::string action = value ? value : "";
  g_free(value);
  g_object_unref(settings);
  if (action == "minimize") return "Minimize";
  if (action == "none") return "None";
  if (action == "toggle-maximize") return "Maximize";
  return action;
}

GtkApp::GtkApp(const context::AppContext& context, std::vector<std::string> args)
    : context_(context), args_(std::move(args)) {
  // The lambda holds its own copy of the page table. That is cheap, since Pages is two spans over
  // constant data. This is the default source until set_local_pages replaces it.
  local_pages_ = [pages = context_.pages](std::string_view path) -> Result<LocalPage> {
    auto served = TRY(pages.serve(path));
    return LocalPage{std::move(served.bytes), std::move(served.content_type)};
  };
  WebKitWebsiteDataManager* manager = nullptr;
  auto data = data_dir();
  auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
  // Persistent storage needs both folders. If either is missing, the ephemeral manager below keeps
  // cookies and page storage in memory, and they are gone when the program ends.
  if (data && cache) {
    auto web_data = *data / "webview";
    auto web_cache = *cache / context_.config.identifier;
    manager = webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                              web_cache.c_str(), nullptr);
    std::error_code ec;
    // The folders are made first because permissions can only be set on a folder that exists.
    // owner_all is mode 0700, which shuts group and others out of the whole data folder. Errors
    // land in ec and do not stop the start.
    std::filesystem::create_directories(web_data, ec);
    std::filesystem::permissions(*data, std::filesystem::perms::owner_all, ec);
    // A persistent data manager alone does not keep cookies; they stay in memory until the cookie
    // manager is given a file.
    auto cookies = web_data / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(
      web_context_, std::string(LOCAL_SCHEME).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto* app = static_cast<GtkApp*>(data);
        // The ENCODED flag leaves the path's escapes alone, because Pages::serve decodes them and
        // must be the only one to do so. "/a%2520b" then names the page "/a%20b"; a second
        // decoding would turn it into "/a b".
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
        bool local = uri && g_strcmp0(g_uri_get_host(uri), std::string(LOCAL_HOST).c_str()) == 0;
        std::string path = uri ? g_uri_get_path(uri) : "";
        if (uri) g_uri_unref(uri);
        // The result starts as a failure, so an unparsable address, another host under the local
        // scheme and an empty page source all end in the same 404.
        Result<LocalPage> page = fail("not found");
        if (local && app->local_pages_) {
          // This callback is called from C code, which an exception must not pass through, so
          // whatever the page source throws becomes a 404.
          try {
            page = app->local_pages_(path);
          } catch (...) {
            page = fail("not found");
          }
        }
        if (!page) return finish_status(request, 404, "Not Found");
        // The page text moves to the heap because the stream may be read after this callback has
        // returned. GBytes refers to it without copying, and its free function deletes the string
        // when the last reference goes.
        auto* held = new std::string(std::move(page->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            held->data(), held->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, held);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      this, nullptr);
  // Marks the local scheme as secure, so that WebKit does not treat its content as mixed content
  // within HTTPS pages.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                        std::string(LOCAL_SCHEME).c_str());
  webkit_web_context_register_uri_scheme(
      web_context_, RELAY_SCHEME,
      [](WebKitURISchemeRequest* request, gpointer) {
        // Every scheme request has to be finished, even one that carries no content. The cancelled
        // error ends the load without a body, and the error object still belongs to this callback.
        GError* error =
            g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "Relay load");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      },
      nullptr, nullptr);
  g_signal_connect(web_context_, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                     auto* app = static_cast<GtkApp*>(data);
                     // A download need not come from a view, so the pointer can be null; the loop
                     // tests for that before it takes a window as the owner.
                     WebKitWebView* view = webkit_download_get_web_view(download);
                     std::lock_guard lock(app->mutex_);
                     for (auto& [label, window] : app->windows_)
                       if (window->view() == view && view) return window->download_started(download);
                     webkit_download_cancel(download);  // no window of ours asked for it
                   }),
                   this);
  notifier_ = std::make_unique<Notifier>(context_.package.name, context_.config.identifier);
  // Every window, dialogs included, shows the program's icon in the size the desktop asks for.
  GList* icons = nullptr;
  // Sizes that do not decode are left out of the list. GTK takes its own references, so the list
  // and the references from icon_pixbuf are released together below.
  for (const auto& icon : kDesktopIcons)
    if (GdkPixbuf* pixbuf = icon_pixbuf(icon.size)) icons = g_list_append(icons, pixbuf);
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

// Takes things down in dependency order: the queue first, since its tasks hold a pointer to this
// object, then the windows, the open replies and the notifier, and the web context last.
GtkApp::~GtkApp() {
  queue_->close();
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> windows;
  {
    // Works on a copy so that each handle stays alive while its widget is destroyed, and so that
    // window_gone can take the lock and erase from windows_ without upsetting the loop.
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  // Cleared before the widgets go, so that their last events no longer reach the program's
  // handler.
  window_event_handler_ = nullptr;
  for (auto& [label, window] : windows)
    if (window->alive()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
  // Calls still unanswered hold the two references that command took. For answered calls answer
  // has released them and removed the entry, so nothing is released twice.
  for (auto& [id, pending] : replies_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  notifier_.reset();
  if (web_context_) g_object_unref(web_context_);
}

// ---------------------------------------------------------------------------------------------------------
// Hooks and the event loop

void GtkApp::set_command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
}
void GtkApp::set_window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
}
void GtkApp::set_menu_event_handler(MenuEventHandler handler) {
  menu_event_handler_ = std::move(handler);
}
void GtkApp::set_setup(SetupHook hook) {
  setup_ = std::move(hook);
}
void GtkApp::set_local_pages(LocalPages pages) {
  // The source is read at each request, so a replacement applies from the next load on. An empty
  // function makes every local page a 404.
  local_pages_ = std::move(pages);
}

// Runs the whole life of the application: instance lock, signal sources, setup, desktop entry,
// Ready event, event loop, and then teardown in one place. An object can run once only.
Result<std::int32_t> GtkApp::run(RunEventHandler on_run_event) {
  if (!is_main_thread()) return fail("The event loop must run on the thread that made the application");
  if (running_) return fail("The event loop has run already");
  // Set before the steps that can fail, so a run that ends early also uses up the one run.
  running_ = true;
  run_event_handler_ = std::move(on_run_event);

  std::vector<guint> sources;
  // One instance a data folder. Its lock is held in the runtime folder, where second launches look first, and
  // always in the data folder too: an instance started with another runtime folder, or with one whose place
  // another account has taken (a runtime folder of /tmp), still finds the one that runs there.
  std::vector<std::filesystem::path> places;
  if (auto runtime = env_folder("XDG_RUNTIME_DIR")) places.push_back(*runtime / context_.config.identifier);
  auto data = data_dir();
  if (data) places.push_back(*data);
  auto instance = places.empty() ? Result<std::unique_ptr<SingleInstance>>(fail(data.error()))
                                 : SingleInstance::acquire(places, args_);
  startup_trace::mark("single instance");
  // The order of these tests matters: *instance may be read only after both failure cases are
  // past. A success that holds a null pointer means the arguments were handed to another instance.
  if (!instance && instance.error() == SingleInstance::UNREACHABLE) {
    return fail(instance.error());  // the one that holds the data folder runs on
  } else if (!instance) {
    log::diag("running without the single-instance lock: " + instance.error());
  } else if (!*instance) {
    return 0;  // the running instance has the arguments now
  } else {
    instance_ = std::move(*instance);
    // The loop watches the listening socket, so later launches are handled on the main thread. The
    // source id is kept apart from the local list because release_instance must remove it together
    // with the instance.
    instance_source_ = g_unix_fd_add(
        instance_->listen_fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* app = static_cast<GtkApp*>(data);
          if (auto args = app->instance_->accept_launch()) app->second_launch(std::move(*args));
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // GLib delivers these from the event loop, not inside the signal handler, so ordinary code may
  // run. The source stays in place because the program can refuse the exit, and a later signal
  // must then ask again.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<GtkApp*>(data)->request_exit(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        this));

  // A setup that throws is turned into a failed result, so the code below still removes the
  // sources and releases the lock before the failure is returned.
  Result<void> setup = ok();
  if (setup_) {
    try {
      setup = setup_(*this);
    } catch (const std::exception& e) {
      setup = fail(std::string("setup failed: ") + e.what());
    } catch (...) {
      setup = fail("setup failed");
    }
  }
  // The desktop's link to the program is written once setup has asked for main's first page, and still before
  // the loop runs, so the file is there before any page can load.
  if (instance_) {
    // Only the instance that holds the lock writes the entry; a run that goes on without the lock
    // leaves the desktop's files alone.
    register_desktop_entry();
    startup_trace::mark("desktop entry");
  }
  if (setup) {
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    if (run_event_handler_) guarded_hook("run event", [&] { run_event_handler_(*this, ready); });
    // An exit accepted during setup or the Ready event comes before any loop exists, so
    // request_exit has nothing to quit. Entering the loop then would leave it running with the
    // exit already spent.
    if (!exiting_) gtk_main();
  }
  for (guint source : sources) g_source_remove(source);
  queue_->close();
  release_instance();
  if (!setup) return fail(std::move(setup).error());
  return exit_code_;
}

// The watch is removed before the instance, since its callback uses both the socket and instance_.
// Resetting the id to 0 makes a second call harmless.
void GtkApp::release_instance() {
  if (instance_source_ != 0) g_source_remove(instance_source_);
  instance_source_ = 0;
  instance_.reset();
}

// Posted rather than done at once, so it can be called from any thread and the caller gets control
// back before the exit is under way.
void GtkApp::exit(std::int32_t code) {
  queue_->post([this, code] { request_exit(code); });
}

// Asks first and acts second: the handler sees ExitRequested and may prevent it, and only an
// accepted request saves the geometry, sends Exit and quits the loop. A request without a code, as
// from a signal, ends with code 0.
void GtkApp::request_exit(std::optional<std::int32_t> code) {
  // The first accepted exit wins: after code 3 a later request with 5 changes nothing. A prevented
  // request leaves exiting_ false, so the next one is asked about again.
  if (exiting_) return;
  RunEvent requested;
  requested.kind = RunEvent::Kind::ExitRequested;
  requested.code = code;
  if (run_event_handler_) guarded_hook("run event", [&] { run_event_handler_(*this, requested); });
  if (requested.exit_prevented()) return;
  // Set before the Exit event goes out, so a handler that requests an exit from there returns at
  // the first check instead of starting over.
  exiting_ = true;
  exit_code_ = code.value_or(0);
  save_all_geometry();
  RunEvent exit;
  exit.kind = RunEvent::Kind::Exit;
  if (run_event_handler_) guarded_hook("run event", [&] { run_event_handler_(*this, exit); });
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The launch handler runs on every second launch, with or without links, and runs before the link
// handler. The link handler is called only when the arguments hold at least one link.
void GtkApp::second_launch(std::vector<std::string> args) {
  if (second_launch_handler_) guarded_hook("second launch", [&] { second_launch_handler_(*this); });
  auto links = deep_links_in(args);
  if (!links.empty() && deep_link_handler_)
    guarded_hook("deep link", [&] { deep_link_handler_(*this, std::move(links)); });
}

// ---------------------------------------------------------------------------------------------------------
// Windows

Result<std::shared_ptr<Window>> GtkApp::build_window(WindowSettings settings) {
  return queue_->call([&]() -> Result<std::shared_ptr<Window>> {
    {
      std::lock_guard lock(mutex_);
      // The label is checked before any widget is made. The lock covers only the check and the
      // later insertion, so lookups by other threads do not wait while the window is built.
      if (windows_.contains(settings.label))
        return fail("A window labelled " + settings.label + " already exists");
    }
    // Saved geometry is merged into the settings, so this has to come before they are moved into
    // the window. Window states need a built window and are restored after it.
    restore_geometry(settings);
    auto window = std::make_shared<GtkWindowHandle>(*this, queue_, std::move(settings));
    // A failed build returns here, before the window enters the map, so its label stays free for
    // another attempt.
    TRY(window->build(context_, web_context_));
    startup_trace::mark("window built");
    restore_states(*window);
    {
      std::lock_guard lock(mutex_);
      windows_[window->label()] = window;
    }
    rebuild_menus();
    return std::shared_ptr<Window>(window);
  });
}

// The returned pointer keeps the handle valid even if window_gone removes it from the map
// meanwhile; its GTK window may be gone by then, which alive() tells.
std::shared_ptr<Window> GtkApp::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

void GtkApp::window_event(GtkWindowHandle& window, WindowEvent& event) {
  // Saved before the program's handler hides or closes the window.
  if (event.kind == WindowEvent::Kind::CloseRequested) save_geometry(window);
  if (!window_event_handler_) return;
  // Holds the handle through the call, so a handler that closes the window does not free the
  // object it is working with.
  auto handle = window.shared_from_this();
  guarded_hook("window event", [&] { window_event_handler_(handle, event); });
}

void GtkApp::window_gone(GtkWindowHandle& window) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(window.label());
  // The pointer is compared as well as the label, so a late call from an old window cannot remove
  // a newer one with the same label.
  if (found != windows_.end() && found->second.get() == &window) windows_.erase(found);
}

std::shared_ptr<GtkWindowHandle> GtkApp::focused_window() const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, window] : windows_)
    if (window->alive() && gtk_window_is_active(window->gtk_window())) return window;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Page commands

void GtkApp::command(GtkWindowHandle& window, std::string_view message, WebKitScriptMessageReply* reply,
                     JSCContext* context) {
  std::uint64_t id = ++next_call_;
  // Stored before the message is parsed, because a malformed message is also answered through
  // answer(), which finds the reply by its id. The references keep reply and context valid until
  // then, since the answer can come long after this call.
  replies_[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  auto call = bridge::read_call(message);
  if (!call) return answer(id, fail(std::move(call).error()));
  // Answers may come from any thread; the reply itself is only touched here, on the main thread.
  Resolver resolver([queue = queue_, this, id](Answer result) {
    queue->post([this, id, result = std::move(result)] { answer(id, result); });
  });
  Invoke invoke{std::move(call->command), std::move(call->args), window.shared_from_this(),
                std::move(call->url), std::move(resolver)};
  deliver_command(invoke, command_handler_);
}

void GtkApp::answer(std::uint64_t call, const Answer& result) {
  // Removing the entry makes the first answer the only one: a resolver used twice finds nothing
  // and returns. Both pointers are copied out before the erase, which invalidates the iterator.
  auto found = replies_.find(call);
  if (found == replies_.end()) return;
  auto [reply, context] = found->second;
  replies_.erase(found);
  std::string text = bridge::reply_text(result);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

// ---------------------------------------------------------------------------------------------------------
// Notifications, opener

Result<void> GtkApp::register_action_types(std::vector<NotificationActionType> types) {
  return queue_->call([&]() -> Result<void> {
    notifier_->set_action_types(std::move(types));
    return ok();
  });
}

void GtkApp::set_notification_action_handler(NotificationActionHandler handler) {
  // Any thread: the notifier itself lives on the main thread.
  queue_->post(
      [this, handler = std::move(handler)]() mutable { notifier_->set_handler(std::move(handler)); });
}

Result<void> GtkApp::show_notification(Notification notification) {
  return queue_->call([&]() -> Result<void> { return notifier_->show(notification); });
}

Result<void> GtkApp::remove_notifications(std::vector<std::int32_t> ids) {
  return queue_->call([&]() -> Result<void> {
    notifier_->remove(ids);
    return ok();
  });
}

Result<void> GtkApp::set_badge_count(std::optional<std::int64_t> count) {
  return queue_->call([&]() -> Result<void> { return notifier_->set_badge(count); });
}

Result<void> GtkApp::open_url(const std::string& url) {
  // The handler runs outside the sandbox, and GLib looks its program up through the PATH it is given.
  const char* own = std::getenv("PATH");
  std::string path;
  // The program may supply a function that works out the PATH for programs outside the sandbox.
  // Its failure stops the opening; without such a function the PATH is derived from the program's
  // own.
  if (auto* child = try_state<ChildPath>(); child && child->outside) {
    auto outside = child->outside(*this, own ? own : "");
    if (!outside) return fail("Cannot open " + url + ": " + outside.error());
    path = std::move(*outside);
  } else {
    path = paths::search_path(own ? own : "");
  }
  if (path.empty()) path = paths::kSystemPath;
  return queue_->call([&]() -> Result<void> {
    // PATH is set in the launch context and so reaches only the started handler; the environment
    // of this process stays unchanged.
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "PATH", path.c_str());
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
    g_object_unref(context);
    // The launch can fail without an error object, so the message has a fallback, and
    // g_clear_error accepts the null pointer.
    if (!launched) {
      std::string message = error ? error->message : "no handler";
      g_clear_error(&error);
      return fail("Cannot open " + url + ": " + message);
    }
    return ok();
  });
}

// ---------------------------------------------------------------------------------------------------------
// Folders and the login item

Result<std::filesystem::path> GtkApp::data_dir() const {
  // Only computes the path and creates nothing. With XDG_DATA_HOME unset and HOME=/home/u it is
  // /home/u/.local/share followed by the identifier.
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return fail("No data folder");
  return *base / context_.config.identifier;
}

Result<std::filesystem::path> GtkApp::download_dir() const {
  // The folder from the user's desktop settings is taken as it stands. The guess below the home
  // folder counts only if it is an existing folder.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return std::filesystem::path(dir);
  if (auto fallback = home_folder("Downloads")) {
    std::error_code ec;
    if (std::filesystem::is_directory(*fallback, ec)) return *fallback;
  }
  return fail("No Downloads folder");
}

Result<std::filesystem::path> GtkApp::resource_dir() const {
  // Installed: <prefix>/share/corvinex next to <prefix>/bin; in the build tree: the sources' resources.
  std::error_code ec;
  // Two steps up from the executable give the prefix: /usr/bin/name leads to /usr/share/corvinex.
  auto installed = program_path().parent_path().parent_path() / "share" / "corvinex";
  if (std::filesystem::is_directory(installed, ec)) return installed;
#ifdef CORVINEX_SOURCE_RESOURCES
  std::filesystem::path sources = CORVINEX_SOURCE_RESOURCES;
  if (std::filesystem::is_directory(sources, ec)) return sources;
#endif
  return fail("No resource folder");
}

// An empty path stands for "no configuration folder"; both login item methods test for it before
// they touch the disk.
std::filesystem::path GtkApp::autostart_file() const {
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  return config ? *config / "autostart" / (context_.config.identifier + ".desktop") : std::filesystem::path();
}

void GtkApp::register_desktop_entry() const {
  auto base = xdg_folder("XDG_DATA_HOME", ".local/share");
  if (!base) return;
  // The entry is registered once for each deep-link scheme, so with no schemes only the icons are
  // installed.
  for (const auto& scheme : context_.config.deep_link_schemes())
    register_scheme_handler(kDesktopEntry, context_.config.identifier, scheme, entry_program(program_path()),
                            *base / "applications");
  install_icons(context_.config.identifier, *base / "icons");
}

Result<bool> GtkApp::login_item_enabled() const {
  auto file = autostart_file();
  if (file.empty()) return fail("No configuration folder");
  std::error_code ec;
  // A missing file is the normal "off" state and not a failure. A file that exists still has to be
  // read, because the desktop may have switched it off by a mark inside; at most 65536 bytes are
  // asked for.
  if (!std::filesystem::exists(file, ec)) return false;
  auto entry = files::read_file(file, 64 * 1024);
  if (!entry) return fail("Cannot read the login item");
  return autostart_entry_enabled(*entry);
}

Result<void> GtkApp::set_login_item(bool enabled) {
  auto file = autostart_file();
  if (file.empty()) return fail("No configuration folder");
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist sets no error, so switching off twice succeeds both
    // times.
    std::filesystem::remove(file, ec);
    if (ec) return fail("Cannot remove the login item");
    return ok();
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  // The file is written anew as a whole, so a "Hidden=true" left by the desktop disappears and
  // login_item_enabled reports true afterwards.
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + context_.package.name +
                      "\nExec=" + exec_quoted(program_path().string()) +
                      "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  // An error from creating the folder is not looked at separately, since this write then fails and
  // reports it. Replacing the file atomically means a reader finds the old entry or the new one,
  // not half of one.
  auto written = files::atomic_replace(file, entry, {.mode = 0644, .sync = true});
  if (!written) return fail("Cannot write the login item");
  return ok();
}

// ---------------------------------------------------------------------------------------------------------
// Single instance and deep links

void GtkApp::set_second_launch_handler(std::function<void(App& app)> on_second_launch) {
  second_launch_handler_ = std::move(on_second_launch);
}

// Keeps the arguments whose part up to the first colon is a configured scheme. With the scheme
// "demo", "Demo:open" is cut to "Demo:", lowered to "demo:" and matched, then returned unchanged.
// An argument without a colon gives an empty prefix and matches nothing. The configured schemes
// are not lowered, so they have to be lower case already.
std::vector<std::string> GtkApp::deep_links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    std::string lower =
        ascii_lower(arg.substr(0, arg.find(':') == std::string::npos ? 0 : arg.find(':') + 1));
    for (const auto& scheme : context_.config.deep_link_schemes())
      if (lower == scheme + ":") links.push_back(arg);
  }
  return links;
}

// Looks at the arguments this process was started with, so the answer is the same at every call.
// Links from later launches arrive through the deep-link handler instead.
Result<std::vector<std::string>> GtkApp::start_deep_links() const {
  return deep_links_in(args_);
}

void GtkApp::set_deep_link_handler(std::function<void(App& app, std::vector<std::string> urls)> handler) {
  deep_link_handler_ = std::move(handler);
}

}  // namespace corvinex::shell::gtk
