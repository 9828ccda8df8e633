// GTK windows with one WebKit web view each: settings, hooks, queries and changes.
#include <algorithm>
#include <cmath>
#include <future>

#include "base/log.hpp"
#include "shell/gtk/app.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/drawing.hpp"
#include "url/url.hpp"

namespace corvinex::shell::gtk {

namespace {

// How long a task waits for the cookie store before giving up.
constexpr std::chrono::seconds COOKIE_WAIT{10};

// GDK wants each channel from 0.0 to 1.0, where Color counts to 255: a red of 51 becomes 51 /
// 255.0 = 0.2. The divisor is a floating-point number on purpose; dividing by a whole 255 would
// turn everything below full strength into 0.
GdkRGBA rgba(Color color) {
  return {color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

// The script runs at the start of each document in the top frame, not in subframes. With no
// `world` it shares the page's own globals; with one it runs in that isolated world, whose globals
// the page's scripts cannot see. The null lists set no address filter.
void add_script(WebKitUserContentManager* content, std::string_view source, const char* world = nullptr) {
  // A string_view need not end in a null byte, and WebKit reads a C string, so the text is copied
  // first.
  std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                               nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference, so the one from creation is given back here.
  webkit_user_script_unref(script);
}

// The texts are the same ones make_cookie compares against, so a cookie that is read and written
// back keeps its policy. SOUP_SAME_SITE_POLICY_NONE falls under the default.
std::string same_site_text(SoupSameSitePolicy policy) {
  switch (policy) {
    case SOUP_SAME_SITE_POLICY_LAX:
      return "Lax";
    case SOUP_SAME_SITE_POLICY_STRICT:
      return "Strict";
    default:
      return "None";
  }
}

Cookie read_cookie(SoupCookie* soup) {
  Cookie cookie;
  cookie.name = soup_cookie_get_name(soup);
  cookie.value = soup_cookie_get_value(soup);
  cookie.domain = soup_cookie_get_domain(soup);
  cookie.path = soup_cookie_get_path(soup);
  // libsoup gives null for a session cookie, and `expires` is then left unset, which make_cookie
  // turns back into a session cookie.
  if (GDateTime* expires = soup_cookie_get_expires(soup)) cookie.expires = g_date_time_to_unix(expires);
  cookie.secure = soup_cookie_get_secure(soup);
  cookie.http_only = soup_cookie_get_http_only(soup);
  cookie.same_site = same_site_text(soup_cookie_get_same_site_policy(soup));
  return cookie;
}

// The reverse of read_cookie. The caller owns the result and frees it with soup_cookie_free.
SoupCookie* make_cookie(const Cookie& cookie) {
  // A max age of -1 means a session cookie; an expiry set below replaces that.
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.c_str(), -1);
  if (cookie.expires) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
    soup_cookie_set_expires(soup, expires);
    g_date_time_unref(expires);
  }
  soup_cookie_set_secure(soup, cookie.secure);
  soup_cookie_set_http_only(soup, cookie.http_only);
  // Text other than these three leaves the policy libsoup gave the new cookie.
  if (cookie.same_site == "Lax")
    soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
  else if (cookie.same_site == "Strict")
    soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
  else if (cookie.same_site == "None")
    soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
  return soup;
}

// The ports the web view refuses to connect to (the web's "bad ports"). It shows an empty page for such a
// load and reports no failure, so the program tells the failure hook itself.
bool refused_port(const std::string& text) {
  static constexpr std::uint16_t PORTS[] = {
      1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
      69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
      135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
      540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
      4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
  const std::optional<url::Url> parsed = url::Url::parse(text);
  if (!parsed || !parsed->port()) return false;
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  return std::find(std::begin(PORTS), std::end(PORTS), *parsed->port()) != std::end(PORTS);
}

// A load that did not fail: a newer load, a hook's decision or a download took its place.
bool stopped_on_purpose(const GError* error) {
  // The codes belong to three error domains, so each one is matched together with its domain; the
  // bare numbers could coincide between domains. on_load_failed uses this to avoid asking for a
  // failure page when nothing went wrong.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// The manager is borrowed from the web view's data manager, so nothing is to be released. Web
// views that share a data manager share their cookies too.
WebKitCookieManager* cookie_manager(WebKitWebView* view) {
  return webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
}

// Carries channel messages of one page to the main thread, where they are handed over in one script.
class ChannelSink final : public Channel::Sink {
 public:
  // `generation` is the page's number when the channel was made. It ties the sink to that page,
  // although the PageState itself is shared by all pages the window shows in turn.
  ChannelSink(std::weak_ptr<GtkWindowHandle> window, std::shared_ptr<PageState> page,
              std::shared_ptr<MainQueue> queue, std::uint64_t generation)
      : window_(std::move(window)),
        page_(std::move(page)),
        queue_(std::move(queue)),
        generation_(generation) {}

  // May be called from any thread. The message only joins a queue here, and the first one since
  // the last flush posts the flush. Three sends before the main loop gets to it thus make one
  // posted task, and one script carrying all three.
  bool send(std::uint32_t id, std::string json_text) override {
    std::lock_guard lock(page_->mutex);
    // False tells the sender that its page is closed or replaced, so the message goes nowhere.
    if (!page_->alive || page_->generation != generation_) return false;
    // The size has to be read before the text is moved away on the next line. Counting under the
    // same lock that guards the queue keeps `unrun` in step with it for wait_room.
    page_->unrun += json_text.size();
    page_->pending.emplace_back(id, std::move(json_text));
    if (!page_->flush_posted) {
      // The page lock is held during post, and flush_channels takes the same lock, so this relies
      // on post only queueing the task and not running it. The weak pointer lets the window go
      // while the task waits.
      page_->flush_posted = queue_->post([window = window_] {
        if (auto live = window.lock()) live->flush_channels();
      });
      if (!page_->flush_posted) {
        // With the queue closed no flush will come, so the messages are dropped and the send is
        // refused instead of letting them pile up.
        page_->drop_unrun();
        return false;
      }
    }
    return true;
  }

  // Blocks the producer until at most `bound` bytes are unrun: with a bound of 1000 and 1500
  // waiting, it goes on once 500 have run. True also comes when the page is closed or replaced,
  // which the next send then reports; false means that `limit` passed first.
  bool wait_room(std::size_t bound, std::chrono::milliseconds limit) override {
    std::unique_lock lock(page_->mutex);
    // The wait lets go of the lock while it sleeps, so other sends and Delivered::release can go
    // on and change the count.
    return page_->room.wait_for(lock, limit, [&] {
      return !page_->alive || page_->generation != generation_ || page_->unrun <= bound;
    });
  }

 private:
  // Weak, so that a producer holding on to its channel does not keep a closed window alive. The
  // page state is held firmly, so its lock and flags can still be read after the window is gone.
  std::weak_ptr<GtkWindowHandle> window_;
  std::shared_ptr<PageState> page_;
  std::shared_ptr<MainQueue> queue_;
  std::uint64_t generation_;
};

// A script handed to the web view (channel messages, or a script evaluated for a caller) whose bytes count
// as unrun until it has run.
struct Delivered {
  // Held firmly, because the web view may report the script's end after the window handle is gone.
  std::shared_ptr<PageState> page;
  std::uint64_t generation;
  std::size_t bytes;

  // The bytes no longer wait on this page (a page replaced since dropped them already).
  void release() const {
    std::lock_guard lock(page->mutex);
    // Bytes counted for generation 3 are not in the count of generation 4; taking them off there
    // would show room the new page does not have.
    if (page->generation != generation) return;
    // The count is unsigned, and it may have been dropped in the meantime without a new
    // generation, as forget does. Without the minimum, 100 less 300 would wrap to a huge number
    // and no producer would find room again.
    page->unrun -= std::min(page->unrun, bytes);
    // Each waiter has a bound of its own, so all of them are woken to check it.
    page->room.notify_all();
  }
};

// Runs `script` in the web view and releases `delivered` (owned from here) once the script has run.
void run_counted(WebKitWebView* view, const std::string& script, Delivered* delivered) {
  // The length is passed along, so the script need not be measured by its null byte. The null
  // world name means the page's own world, where the page library runs as well.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the C callback, so the record is freed on leaving.
        std::unique_ptr<Delivered> done(static_cast<Delivered*>(data));
        GError* error = nullptr;
        // Finish has to be called to collect the outcome, though the value is not used. A script
        // that throws gives an error instead; its bytes are released all the same, since they no
        // longer wait.
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        done->release();
      },
      delivered);
}

// One download followed from its destination decision to its end.
struct DownloadState {
  std::weak_ptr<GtkWindowHandle> window;
  // A copy of the window's hook, so the download does not depend on the window's settings, which
  // may go first.
  DownloadHook hook;
  std::filesystem::path download_dir;
  // Set when no destination was granted. It keeps the end of such a download from being reported
  // as Finished.
  bool denied = false;
  bool failed = false;
  std::shared_ptr<DownloadTarget> target;  // what the hook keeps for an allowed download
  bool stopping = false;                   // the target said no; the cancel is on its way
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Web view

std::string GtkWebViewHandle::label() const {
  return window_.label_;
}

Result<std::string> GtkWebViewHandle::url() const {
  // Read from the cache the main thread keeps, never by waiting for the main thread (see uri_).
  std::lock_guard lock(window_.uri_mutex_);
  // The cache is empty when the web view has no address and after the window was closed.
  if (!window_.uri_) return fail("The page URL cannot be read");
  return *window_.uri_;
}

// The lambda refers to `url` in place, which holds because on_main hands back the lambda's result
// and so has run it before returning.
Result<void> GtkWebViewHandle::load(const std::string& url) {
  return window_.on_main([&]() -> Result<void> {
    window_.load_own(url);
    return ok();
  });
}

Result<void> GtkWebViewHandle::evaluate_script(const std::string& script) {
  // Counted from now, as a channel message is from its send, so that a producer waiting for room sees it.
  std::shared_ptr<PageState> page = window_.page_;
  // The generation 0 is a placeholder; the real one is read below under the lock, together with
  // the count, so both belong to the same page.
  Delivered counted{page, 0, script.size()};
  {
    std::lock_guard lock(page->mutex);
    counted.generation = page->generation;
    page->unrun += script.size();
  }
  // The task holds copies, since it may run after this call has returned. If the window closes
  // first, the task does nothing and the bytes are not released by it; forget has dropped the
  // page's count by then.
  auto posted = post_to_view(
      [script, counted](WebKitWebView* view) { run_counted(view, script, new Delivered(counted)); });
  // No task will run and so no callback will come: the bytes are taken back here, or producers
  // would wait for them.
  if (!posted) counted.release();
  return posted;
}

// On the main thread `fn` runs before this returns. From other threads it is only queued, so
// success there means that it was accepted, not that it ran.
Result<void> GtkWebViewHandle::post_to_view(std::function<void(WebKitWebView* view)> fn) {
  // The window can close between the post and the run, so the task holds it weakly and looks at
  // the web view again before the call.
  auto run = [self = window_.weak_from_this(), fn = std::move(fn)] {
    auto window = self.lock();
    if (window && window->view_) fn(window->view_);
  };
  if (window_.queue_->is_main_thread()) {
    // Checked apart from the task's own look, which would skip `fn` without a word; this way the
    // caller hears that the window is gone.
    if (!window_.view_) return fail(GONE);
    run();
    return ok();
  }
  // The web view itself is only read on the main thread; the page state says from here whether it is gone.
  if (!window_.page_->live()) return fail(GONE);
  if (!window_.queue_->post(std::move(run))) return fail(ENDED);
  return ok();
}

Result<std::vector<Cookie>> GtkWebViewHandle::cookies_for_url(const std::string& url) {
  // The answer arrives through the main loop, so waiting for it on that thread would hold up the
  // very thing it waits for.
  if (window_.queue_->is_main_thread()) return fail("Cookies cannot be read on the main thread");
  using Answer = Result<std::vector<Cookie>>;
  // Shared between this call and the callback. When the wait below gives up, the callback still
  // has a live promise to fill, and the late answer is dropped with it.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto started = window_.on_main([&]() -> Result<void> {
    webkit_cookie_manager_get_cookies(
        cookie_manager(window_.view_), url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The C callback carries one pointer, so a shared_ptr on the heap is passed through it.
          // Taking it into a unique_ptr frees that holder on both ways out.
          std::unique_ptr<std::shared_ptr<std::promise<Answer>>> promise(
              static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
          GError* error = nullptr;
          GList* list =
              webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error) {
            g_clear_error(&error);
            (*promise)->set_value(fail("Cookies could not be read"));
            return;
          }
          std::vector<Cookie> cookies;
          for (GList* item = list; item; item = item->next)
            cookies.push_back(read_cookie(static_cast<SoupCookie*>(item->data)));
          // The caller owns the list and the cookies in it; read_cookie has copied their texts, so
          // both can go.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*promise)->set_value(std::move(cookies));
        },
        new std::shared_ptr<std::promise<Answer>>(promise));
    return ok();
  });
  // If the request could not be started, no callback will fill the promise, so the failure is
  // returned now and not after the full wait.
  TRY(std::move(started));
  // The store has 10 seconds to answer. A later answer still finds its promise through the
  // callback's own reference.
  if (future.wait_for(COOKIE_WAIT) != std::future_status::ready) return fail("Cookies could not be read");
  return future.get();
}

// Adding and deleting share one path: start the change on the main thread, then wait for the
// callback to fill the promise. The lambda refers to the local variables, but whatever the
// callback needs travels in `Change`, as it can run after this function has returned.
Result<void> GtkWebViewHandle::change_cookie(const Cookie& cookie, bool add) {
  struct Change {
    std::shared_ptr<std::promise<Result<void>>> promise;
    // The callback is the same for both operations and needs this to pick the finish call that
    // matches the one started.
    bool add;
  };
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  auto started = window_.on_main([&]() -> Result<void> {
    SoupCookie* soup = make_cookie(cookie);
    auto callback = [](GObject* source, GAsyncResult* result, gpointer data) {
      std::unique_ptr<Change> change(static_cast<Change*>(data));
      GError* error = nullptr;
      auto* manager = WEBKIT_COOKIE_MANAGER(source);
      bool done = change->add ? webkit_cookie_manager_add_cookie_finish(manager, result, &error)
                              : webkit_cookie_manager_delete_cookie_finish(manager, result, &error);
      // Does nothing when no error was set, so success and failure can share it.
      g_clear_error(&error);
      change->promise->set_value(done ? corvinex::ok()
                                      : Result<void>(fail("The cookie could not be changed")));
    };
    auto* change = new Change{promise, add};
    if (add)
      webkit_cookie_manager_add_cookie(cookie_manager(window_.view_), soup, nullptr, callback, change);
    else
      webkit_cookie_manager_delete_cookie(cookie_manager(window_.view_), soup, nullptr, callback, change);
    // The start calls take no ownership of the cookie, so the copy made above is freed here and
    // not in the callback.
    soup_cookie_free(soup);
    return ok();
  });
  // A change that was not started has no callback to wait for.
  TRY(std::move(started));
  // On the main thread the change is under way; waiting there would stop the loop that completes it.
  if (window_.queue_->is_main_thread()) return ok();
  if (future.wait_for(COOKIE_WAIT) != std::future_status::ready)
    return fail("The cookie could not be changed");
  return future.get();
}

Result<void> GtkWebViewHandle::set_cookie(const Cookie& cookie) {
  return change_cookie(cookie, true);
}
Result<void> GtkWebViewHandle::delete_cookie(const Cookie& cookie) {
  return change_cookie(cookie, false);
}

// Colors the web view only; the color of the window behind it is set by
// GtkWindowHandle::set_background_color. The two meet where this one has an alpha below 255.
Result<void> GtkWebViewHandle::set_background_color(Color color) {
  return window_.on_main([&]() -> Result<void> {
    GdkRGBA value = rgba(color);
    webkit_web_view_set_background_color(window_.view_, &value);
    return ok();
  });
}

// The pointer given to `fn` is the WebKitWebView. `fn` runs on the main thread: before this
// returns when called there, otherwise at a later turn of the loop.
Result<void> GtkWebViewHandle::with_platform_webview(std::function<void(void* webview)> fn) {
  return post_to_view(
      [fn = std::move(fn)](WebKitWebView* view) { guarded_hook("platform web view", [&] { fn(view); }); });
}

// The channel belongs to the page shown now. Made at generation 4, it refuses sends once another
// page commits and the number becomes 5; the new page needs a channel of its own.
Channel GtkWebViewHandle::channel(std::uint32_t id) {
  std::uint64_t generation;
  {
    std::lock_guard lock(window_.page_->mutex);
    generation = window_.page_->generation;
  }
  return Channel(
      id, std::make_shared<ChannelSink>(window_.weak_from_this(), window_.page_, window_.queue_, generation));
}

// ---------------------------------------------------------------------------------------------------------
// Window: building

GtkWindowHandle::GtkWindowHandle(GtkApp& app, std::shared_ptr<MainQueue> queue, WindowSettings settings)
    : app_(app),
      queue_(std::move(queue)),
      label_(settings.label),
      settings_(std::move(settings)),
      webview_(*this) {}

// The accelerator group is released in forget and the widgets belong to GTK; the style provider is
// the reference this handle keeps to the end.
GtkWindowHandle::~GtkWindowHandle() {
  if (css_) g_object_unref(css_);
}

// The order matters: the scripts are in place before the web view exists, the signals before
// anything loads, and the load comes last, so the first page already has its bridge, hooks and
// window.
Result<void> GtkWindowHandle::build(const context::AppContext& context, WebKitWebContext* web_context) {
  const auto& s = settings_;
  // Looked up before anything is made, so that a refusal leaves nothing behind.
  std::shared_ptr<GtkWindowHandle> parent;
  if (!s.parent.empty()) {
    // The cast also turns an unknown label into null, so one check covers a missing parent and one
    // that has been closed.
    parent = std::dynamic_pointer_cast<GtkWindowHandle>(app_.get_window(s.parent));
    if (!parent || !parent->window_) return fail("The parent window is gone");
  }
  content_ = webkit_user_content_manager_new();
  // The handler exists in the bridge's world only, so a page script cannot post to it directly and
  // has to go through the relay.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge::HANDLER,
                                                                         bridge::WORLD);
  // The signal's detail is the handler's name; connected under another name, it would not fire for
  // these messages.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + bridge::HANDLER).c_str(),
                   G_CALLBACK(on_script_message), this);
  // Scripts for the same moment run in the order they are added, so the window's own start scripts
  // can count on the page library.
  add_script(content_, bridge::relay(), bridge::WORLD);
  add_script(content_, bridge::page_library());
  for (const auto& script : s.document_start_scripts) add_script(content_, script);

  // Both properties can be set only while the web view is constructed, which is why it is made
  // with g_object_new and not configured afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content_, nullptr));
  g_object_unref(content_);  // the web view holds it from here on
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
  choose_acceleration(settings);
  if (s.webview_background_color) {
    GdkRGBA value = rgba(*s.webview_background_color);
    webkit_web_view_set_background_color(view_, &value);
  }
  // The handlers receive this object as a bare pointer and do not keep it alive. forget
  // disconnects them by that same pointer, so new connections should pass it too.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), s.title.c_str());
  if (s.inner_size)
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(s.inner_size->width),
                                static_cast<int>(s.inner_size->height));
  // The minimum is put on the web view, not on the window, so it holds for the page area and the
  // title bar comes on top of it.
  if (s.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(s.min_inner_size->width),
                                static_cast<int>(s.min_inner_size->height));
  gtk_window_set_resizable(GTK_WINDOW(window_), s.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window_), s.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), s.always_on_top);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(window_), parent->gtk_window());
  const auto& icon = context.default_window_icon;
  // The application's default icons come in every size; this one is for a shell that has none.
  GList* defaults = gtk_window_get_default_icon_list();
  const bool has_defaults = defaults != nullptr;
  // Only the list belongs to the caller; the icons in it do not, so they are not released.
  g_list_free(defaults);
  // A 32 by 32 icon must bring 32 * 32 * 4 = 4096 bytes, or GDK would read past the end. The cast
  // makes the product a size_t from the first factor on. An empty icon of 0 by 0 would match its 0
  // bytes, hence the check of the width.
  if (!has_defaults && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4 && icon.width > 0) {
    // The pixels are constant program data; the image only borrows them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                 icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }
  // Needs window_, whose style context receives the provider, so it cannot move above the window's
  // creation.
  if (s.background_color) apply_background(*s.background_color);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (s.decorations) {
    // A client-side title bar that also carries the application menu. With the overlay style the title text
    // is left out, so the page's own header reads as the window's title strip.
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    bool show_title = s.title_bar == TitleBar::Visible && !s.hidden_title;
    // GTK copies a header bar's title onto the window, where task switchers read it: the title stays, and a
    // hidden one is covered by an empty widget in the bar instead.
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), s.title.c_str());
    if (!show_title)
      gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
    // Set only for a decorated window. install_menu takes a null menu_box_ as the sign that there
    // is no place for a menu.
    menu_box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_header_bar_pack_start(GTK_HEADER_BAR(header), menu_box_);
    // GTK expects a custom title bar before the window is realized, so this has to stay ahead of
    // the show below.
    gtk_window_set_titlebar(GTK_WINDOW(window_), header);
    // The header is not inside `box`, so the gtk_widget_show_all further down does not reach it.
    gtk_widget_show_all(header);
  } else {
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  }
  // Only once GTK knows whether it draws the title bar itself does it know how far the window reaches past the
  // place it is given (the frame's edges); moved before, the window would sit those pixels off.
  if (s.position)
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(s.position->x), static_cast<int>(s.position->y));
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  // Shows the contents but not the window itself. A window built with `visible` false stays
  // hidden, and a later show() needs to show only the window.
  gtk_widget_show_all(box);

  // Connected after the setup, so signals caused by the steps above are not passed on to the
  // application.
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);

  if (s.visible) {
    // Asks that the window not take the focus when it appears; this must be set before the show,
    // as it is read when the window is mapped.
    if (!s.focused) gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_widget_show(window_);
    if (s.focused) {
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
  }
  load_own(s.url);
  // Fills the cache at once, so that url() on another thread does not depend on a change signal
  // having come.
  remember_uri();
  return ok();
}

void GtkWindowHandle::load_own(const std::string& url) {
  if (settings_.on_load_failed && refused_port(url)) {
    fail_load_later(url);
    return;
  }
  // Announced before the load begins, because the policy and load signals that follow consult
  // top_moves_.
  top_moves_.own_load(url);
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWindowHandle::fail_load_later(const std::string& url) {
  // After the step under way, as a failure the web view reports would come.
  queue_->post([self = weak_from_this(), url] {
    if (auto window = self.lock(); window && window->view_) window->fail_load(url);
  });
}

// Asks the hook for a page to show in place of the failed one. The hook must be set: the callers
// check that. When it gives no page, or fails, `page` stays empty and the window is left as it is.
void GtkWindowHandle::fail_load(const std::string& url) {
  std::optional<std::string> page;
  guarded_hook("load failed", [&] { page = settings_.on_load_failed(url); });
  // The hook may have closed the window, which leaves view_ null.
  if (!page || !view_) return;
  // Without a base address the page is about:blank: no origin's cookies, storage or page commands.
  top_moves_.own_load("about:blank");
  // Only a request so far. on_load_changed turns it into substitute_shown_ when this page commits,
  // and on_load_failed reads it to learn whether a page was given.
  substitute_asked_ = true;
  webkit_web_view_load_html(view_, page->c_str(), nullptr);
}

// Tells top_moves_ about a navigation that was let through, so that it can judge the response
// later. No frame is named at this point, so this is called for subframes as well as the top
// frame.
void GtkWindowHandle::note_navigation(WebKitNavigationAction* action, const std::string& url) {
  if (webkit_navigation_action_is_redirect(action)) {
    // While the top frame's load is under way, it is the web view's main resource.
    WebKitWebResource* main = webkit_web_view_get_main_resource(view_);
    const char* top_load = main ? webkit_web_resource_get_uri(main) : nullptr;
    top_moves_.redirect(url, top_load ? std::optional<std::string_view>(top_load) : std::nullopt);
    return;
  }
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  // Going back or forward, reloading and sending a form again count like a click or key press. A
  // link followed by a script alone, with no gesture behind it, passes false.
  top_moves_.navigation(
      url, webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
               type == WEBKIT_NAVIGATION_TYPE_RELOAD || type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED);
}

// Asked for responses of the top frame only. The judgement rests on the address, the Referer
// header if there is one, and the page committed last. A request without an address is let
// through.
bool GtkWindowHandle::top_move_allowed(WebKitURIRequest* request) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return true;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  return top_moves_.response_allowed(uri, referer ? std::optional<std::string_view>(referer) : std::nullopt,
                                     committed_);
}

// Runs on the main thread, the one that may read the web view. The text belongs to the web view
// and may change, so url() is served from a copy under uri_mutex_.
void GtkWindowHandle::remember_uri() {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  std::lock_guard lock(uri_mutex_);
  if (uri)
    uri_ = std::string(uri);
  else
    uri_.reset();
}

// Comes for address changes without a load too, such as history.pushState, which load-changed
// would miss.
void GtkWindowHandle::on_uri(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkWindowHandle*>(data)->remember_uri();
}

void GtkWindowHandle::apply_background(Color color) {
  // The provider is made and attached once; later calls load new text into the same one, so a new
  // color replaces the old rule instead of adding another.
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", color.red, color.green,
                color.blue, color.alpha / 255.0);
  gtk_css_provider_load_from_data(css_, css, -1, nullptr);
}

// Replaces the menu, or removes it when both arguments are null. `menubar` is taken over, either
// packed into the title bar or destroyed, while `accelerators` stays the caller's and gets a
// reference of its own here.
void GtkWindowHandle::install_menu(GtkWidget* menubar, GtkAccelGroup* accelerators) {
  // The old items let go of their keys as they are destroyed, so their group must outlive them.
  if (menubar_) {
    gtk_widget_destroy(menubar_);
    menubar_ = nullptr;
  }
  if (accelerators_) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accelerators_);
    g_object_unref(accelerators_);
    accelerators_ = nullptr;
  }
  if (accelerators) {
    // This reference is given back at the next install_menu or in forget, whichever comes first.
    accelerators_ = GTK_ACCEL_GROUP(g_object_ref(accelerators));
    gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators_);
  }
  if (menubar && menu_box_) {
    menubar_ = menubar;
    gtk_box_pack_start(GTK_BOX(menu_box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
  } else if (menubar) {
    gtk_widget_destroy(menubar);  // an undecorated window has no title bar to carry it
  }
}

// Runs on the main thread, posted by ChannelSink::send. It takes the whole queue under the lock
// and builds the script outside it, so senders are held up only for the swap.
void GtkWindowHandle::flush_channels() {
  std::vector<std::pair<std::uint32_t, std::string>> messages;
  std::uint64_t generation;
  {
    std::lock_guard lock(page_->mutex);
    messages.swap(page_->pending);
    // Cleared under the same lock as the swap: a message sent from now on is not in `messages` and
    // has to post a flush of its own.
    page_->flush_posted = false;
    generation = page_->generation;
  }
  // The queue can be empty although a flush was posted, because a newly committed page drops what
  // was waiting.
  if (!view_ || messages.empty()) return;
  // The bytes stay counted until the web view has run the script that carries them; a page that does not get
  // to run it (busy, or replaced meanwhile) holds them, and with them whoever waits for room.
  auto* delivered = new Delivered{page_, generation, 0};
  // Adds up the same sizes that send counted, without the script text around them: messages of 10
  // and 20 bytes release 30. Counting the script's own length would take off more than was added.
  for (const auto& message : messages) delivered->bytes += message.second.size();
  // run_counted owns `delivered` from here and frees it in its callback.
  run_counted(view_, bridge::delivery_script(messages), delivered);
}

// Follows a download through its signals: the destination is decided, data arrives, "failed" comes
// if it breaks off, and "finished" comes last in either case. The DownloadState they share hangs
// on the download object and is freed with it, so the handlers can use it even when the window is
// gone.
void GtkWindowHandle::download_started(WebKitDownload* download) {
  auto* state = new DownloadState{weak_from_this(), settings_.on_download, {}, false, false, nullptr, false};
  // Without a known download folder the path offered to the hook has no folder in front. If the
  // hook leaves it relative, g_filename_to_uri gives null below and the download is denied.
  if (auto dir = app_.download_dir()) state->download_dir = *dir;
  g_object_set_data_full(G_OBJECT(download), "corvinex-download", state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
                     auto* state = static_cast<DownloadState*>(data);
                     DownloadEvent event;
                     event.kind = DownloadEvent::Kind::Requested;
                     event.url = webkit_uri_request_get_uri(webkit_download_get_request(download));
                     event.destination = state->download_dir / (suggested ? suggested : "");
                     // Without a Content-Length the web view reports 0: nothing was announced.
                     if (WebKitURIResponse* response = webkit_download_get_response(download))
                       if (const guint64 length = webkit_uri_response_get_content_length(response))
                         event.length = length;
                     // Refusal is the starting point: with no hook, or with one that fails, the
                     // download does not go ahead.
                     bool allowed = false;
                     if (state->hook) guarded_hook("download", [&] { allowed = state->hook(event); });
                     // Reads the destination after the hook has run, as the hook may have changed
                     // it. A path that cannot become a file URI is treated like a refusal.
                     gchar* uri =
                         allowed ? g_filename_to_uri(event.destination.c_str(), nullptr, nullptr) : nullptr;
                     if (!uri) {
                       // Set before the cancel, since cancelling leads on to the "finished"
                       // handler, which looks at it.
                       state->denied = true;
                       webkit_download_cancel(download);
                       // TRUE says the destination is dealt with, so the web view does not choose
                       // one itself.
                       return TRUE;
                     }
                     // Taken over only once the destination is usable. In a refused download the
                     // target goes with the event, and the "finished" handler has nothing to end.
                     state->target = std::move(event.target);
                     webkit_download_set_destination(download, uri);
                     g_free(uri);
                     return TRUE;
                   }),
                   state);
  g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* download, guint64, gpointer data) {
                     auto* state = static_cast<DownloadState*>(data);
                     // Data already on its way can still arrive after a cancel, so `stopping`
                     // keeps the target from being asked, and the download from being cancelled, a
                     // second time.
                     if (!state->target || state->stopping) return;
                     // A target that fails to answer stops the download, just as one that says no.
                     bool go_on = false;
                     guarded_hook("download", [&] { go_on = state->target->may_continue(); });
                     if (go_on) return;
                     state->stopping = true;
                     webkit_download_cancel(download);
                   }),
                   state);
  // Also comes after a cancel. It precedes "finished", so the flag is set by the time that handler
  // works out success.
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                     static_cast<DownloadState*>(data)->failed = true;
                   }),
                   state);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer data) {
                     auto* state = static_cast<DownloadState*>(data);
                     // The target is told even when the window is gone, so that its file is not left halfway.
                     if (state->target) guarded_hook("download", [&] { state->target->ended(!state->failed); });
                     // No Finished event for a download that was refused, nor after its window has
                     // closed; the hook hears only the end of downloads it allowed.
                     if (state->denied || !state->hook || !state->window.lock()) return;
                     DownloadEvent event;
                     event.kind = DownloadEvent::Kind::Finished;
                     event.url = webkit_uri_request_get_uri(webkit_download_get_request(download));
                     // The web view keeps the destination as a URI; it is turned back so that the
                     // hook gets a path here as it did for Requested.
                     if (const char* destination = webkit_download_get_destination(download)) {
                       if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
                         event.destination = path;
                         g_free(path);
                       }
                     }
                     event.success = !state->failed;
                     event.target = state->target;
                     guarded_hook("download", [&] { state->hook(event); });
                   }),
                   state);
}

// ---------------------------------------------------------------------------------------------------------
// Window: signals

template <typename F>
void GtkWindowHandle::view_hook(WebKitWebView* view, const char* what, F&& fn) {
  auto keep = shared_from_this();  // closing the window drops the application's hold on this handle
  guarded_hook(what, std::forward<F>(fn));
  // forget clears view_ when the window is destroyed, so a null here means that the hook closed
  // it.
  if (view_) return;
  // The hook closed the window. WebKit still uses the web view when this signal returns, so its last
  // reference goes only once the main loop is idle again.
  g_object_ref(view);
  g_idle_add(
      +[](gpointer gone) -> gboolean {
        g_object_unref(gone);
        return G_SOURCE_REMOVE;
      },
      view);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit, which goes on with the load. A
// navigation may pass twice, first as an action, where on_navigation is asked, and then as a
// response, where refuse_foreign_top_moves is applied.
gboolean GtkWindowHandle::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only here does the web view tell a load of the top frame from one of a subframe.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!self->settings_.refuse_foreign_top_moves) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // Subframe responses are reported, not judged, so that top_moves_ knows which addresses
      // loaded in frames.
      if (const char* uri = webkit_uri_request_get_uri(request)) self->top_moves_.frame_response(uri);
      return FALSE;
    }
    if (self->top_move_allowed(request)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
    log::diag(std::string("A frame of another origin may not move the window to ") + (uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Copied before a hook runs, since the request may not outlast what the hook does; a missing
  // address becomes an empty text.
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The shell never opens a window for the page; the hook decides what else happens.
    if (self->settings_.on_new_window)
      self->view_hook(view, "new window", [&] { self->settings_.on_new_window(url); });
    // Ignored with or without a hook, so the request ends here.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  Navigation verdict = Navigation::Allow;
  if (self->settings_.on_navigation) {
    verdict = Navigation::Cancel;  // a hook that fails cancels
    self->view_hook(view, "navigation", [&] { verdict = self->settings_.on_navigation(url); });
  }
  if (verdict == Navigation::Allow && self->view_) {
    if (self->substitute_shown_ && self->settings_.on_load_failed && refused_port(url)) {
      // "Try Again" on the failure page for a port the web view refuses: the same failure again, not an empty
      // page.
      webkit_policy_decision_ignore(decision);
      self->fail_load_later(url);
      return TRUE;
    }
    // Told only once the navigation has passed the hook, so that top_moves_ does not record moves
    // that were cancelled.
    if (self->settings_.refuse_foreign_top_moves) self->note_navigation(action, url);
    return FALSE;
  }
  if (verdict == Navigation::Allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkWindowHandle::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  // window.open(): the page asks for a web view; it gets none, and the hook decides what else happens.
  auto* self = static_cast<GtkWindowHandle*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (self->settings_.on_new_window)
    self->view_hook(view, "new window", [&] { self->settings_.on_new_window(url); });
  return nullptr;
}

void GtkWindowHandle::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* committed = webkit_web_view_get_uri(view);
    self->committed_ = committed ? committed : "";
    // Moves the request to the shown flag and clears it. The commit of the failure page makes
    // substitute_shown_ true; the next commit finds nothing asked and makes it false again.
    self->substitute_shown_ = std::exchange(self->substitute_asked_, false);
    // Only now is the page that made the channels replaced: a load that ends as a download, an empty answer
    // or a stopped load leaves it in place, and its channels keep working. Its queued messages and later
    // sends go nowhere.
    std::lock_guard lock(self->page_->mutex);
    // The new number and the dropped queue come under one lock, so no send can slip an old page's
    // message in between.
    ++self->page_->generation;
    self->page_->drop_unrun();
    return;
  }
  // Only the top frame's loads are told here.
  if (event == WEBKIT_LOAD_STARTED) self->top_moves_.top_started();
  // Redirects end here: PageLoad knows a start and a finish, and a commit has already returned
  // above.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!self->settings_.on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  self->view_hook(view, "page load", [&] {
    self->settings_.on_page_load(event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished, url);
  });
}

gboolean GtkWindowHandle::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                         gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  // FALSE hands the failure back to WebKit, which shows its own error page where it has one. That
  // is what happens without a hook.
  if (!self->settings_.on_load_failed || !uri || stopped_on_purpose(error)) return FALSE;
  bool shown = false;
  self->view_hook(view, "load failed", [&] {
    self->fail_load(uri);
    // Read inside the hook's call, right after fail_load: it is true when a page was given and its
    // load was requested.
    shown = self->substitute_asked_;
  });
  return shown && self->view_ ? TRUE : FALSE;
}

gboolean GtkWindowHandle::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  std::string message;
  // A value of another type becomes an empty message. It is passed on all the same, because
  // `reply` goes with it and the page's script waits for an answer.
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text ? text : "";
    g_free(text);
  }
  self->app_.command(*self, message, reply, jsc_value_get_context(value));
  return TRUE;
}

// Serves both focus signals; the event itself says which one it is. FALSE lets GTK's own focus
// handling go on.
gboolean GtkWindowHandle::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  WindowEvent window_event;
  window_event.kind = WindowEvent::Kind::Focused;
  window_event.focused = event->in != 0;
  self->app_.window_event(*self, window_event);
  return FALSE;
}

// GTK reports in logical pixels and the application is told physical ones: 800 by 600 at scale 2
// becomes 1600 by 1200. One signal covers moves and resizes, so each value is compared with the
// last one and only a real change is passed on.
gboolean GtkWindowHandle::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  int scale = gtk_widget_get_scale_factor(widget);
  PhysicalSize size{static_cast<std::uint32_t>(event->width * scale),
                    static_cast<std::uint32_t>(event->height * scale)};
  PhysicalPosition position{event->x * scale, event->y * scale};
  if (self->last_size_ != size) {
    // Stored before the application is told, so that a handler which leads back here does not
    // report the same size again.
    self->last_size_ = size;
    WindowEvent resized;
    resized.kind = WindowEvent::Kind::Resized;
    resized.size = size;
    self->app_.window_event(*self, resized);
  }
  if (self->last_position_ != position) {
    self->last_position_ = position;
    WindowEvent moved;
    moved.kind = WindowEvent::Kind::Moved;
    moved.position = position;
    self->app_.window_event(*self, moved);
  }
  return FALSE;
}

gboolean GtkWindowHandle::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  self->app_.window_event(*self, event);
  // TRUE keeps the window open. FALSE lets GTK destroy it, which leads to on_destroy.
  return event.close_prevented() ? TRUE : FALSE;
}

// The order counts: the application hears Destroyed while the members are still set, then forget
// clears them, and window_gone comes last.
void GtkWindowHandle::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  auto keep = self->shared_from_this();  // the application drops its reference below
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  self->app_.window_event(*self, event);
  self->forget();
  self->app_.window_gone(*self);
}

void GtkWindowHandle::on_scale(GObject* object, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowHandle*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::ScaleFactorChanged;
  event.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  self->app_.window_event(*self, event);
}

// Cuts the handle off from its widgets once they are being destroyed. The handle may live on in
// other hands, and its methods find null pointers and a dead page from here on.
void GtkWindowHandle::forget() {
  {
    std::lock_guard lock(page_->mutex);
    // Done first: other threads look at this flag, not at the widgets, so from here on their sends
    // and posts are refused.
    page_->alive = false;
    page_->drop_unrun();
  }
  if (view_) {
    // The web view can outlive this handle, for instance through the reference view_hook takes,
    // and its handlers carry a bare pointer to it.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  }
  if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  if (accelerators_) {
    g_object_unref(accelerators_);
    accelerators_ = nullptr;
  }
  // The pointers are only cleared. GTK owns these widgets and frees them as part of the
  // destruction under way.
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  {
    std::lock_guard lock(uri_mutex_);
    uri_.reset();
  }
  menu_box_ = nullptr;
  menubar_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Window: queries and changes

void GtkWindowHandle::keep_place() {
  // A hidden window has no current place to read, so a second hide() must not overwrite the one
  // remembered by the first.
  if (!gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  hidden_at_ = {x, y};
}

// Window managers may place a window afresh when it is shown again, so the remembered place is
// asked for first. It is then forgotten, so that later calls do not undo a move made by the user.
void GtkWindowHandle::back_in_place() {
  if (!hidden_at_ || gtk_widget_get_visible(window_)) return;
  gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
  hidden_at_.reset();
}

// Before the window is realized there is no GDK window; it then counts as neither minimized nor
// fullscreen.
GdkWindowState GtkWindowHandle::window_state() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

Result<bool> GtkWindowHandle::is_focused() const {
  return on_main([&]() -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_)) != 0; });
}

Result<bool> GtkWindowHandle::is_visible() const {
  return on_main([&]() -> Result<bool> { return gtk_widget_get_visible(window_) != 0; });
}

Result<bool> GtkWindowHandle::is_maximized() const {
  return on_main([&]() -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_)) != 0; });
}

Result<bool> GtkWindowHandle::is_minimized() const {
  return on_main([&]() -> Result<bool> { return (window_state() & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

Result<bool> GtkWindowHandle::is_fullscreen() const {
  return on_main([&]() -> Result<bool> { return (window_state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

// GTK 3 works with whole scale factors, so this is 1.0 or 2.0, not 1.5.
Result<double> GtkWindowHandle::scale_factor() const {
  return on_main([&]() -> Result<double> { return double(gtk_widget_get_scale_factor(window_)); });
}

// The place of the web view on the screen, not that of the window's frame: an origin of 100, 50 at
// scale 2 gives 200, 100. It fails until the web view has a GDK window to measure.
Result<PhysicalPosition> GtkWindowHandle::inner_position() const {
  return on_main([&]() -> Result<PhysicalPosition> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view_));
    if (!gdk) return fail("The window is not shown");
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<PhysicalSize> GtkWindowHandle::inner_size() const {
  return on_main([&]() -> Result<PhysicalSize> {
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &allocation);
    int scale = gtk_widget_get_scale_factor(window_);
    // A negative size would turn into a huge number in the unsigned fields, hence the lower limit
    // of 0. The web view is measured, so the title bar is not included.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(allocation.width, 0) * scale),
                        static_cast<std::uint32_t>(std::max(allocation.height, 0) * scale)};
  });
}

// Makes a method that runs `statement` on the main thread and reports success. Several steps can
// be given with semicolons between them, but a comma outside parentheses would split the argument.
#define CORVINEX_WINDOW_CHANGE(name, statement) \
  Result<void> GtkWindowHandle::name() {        \
    return on_main([&]() -> Result<void> {      \
      statement;                                \
      return ok();                              \
    });                                         \
  }

// The order inside each pair matters: the place is read before hiding and asked for before
// showing. Further down, close goes through "delete-event", so the application can prevent it,
// while destroy skips that question.
CORVINEX_WINDOW_CHANGE(show, back_in_place(); gtk_widget_show(window_))
CORVINEX_WINDOW_CHANGE(hide, keep_place(); gtk_widget_hide(window_))
CORVINEX_WINDOW_CHANGE(set_focus, back_in_place(); gtk_window_present(GTK_WINDOW(window_)))
CORVINEX_WINDOW_CHANGE(minimize, gtk_window_iconify(GTK_WINDOW(window_)))
CORVINEX_WINDOW_CHANGE(unminimize, gtk_window_deiconify(GTK_WINDOW(window_)))
CORVINEX_WINDOW_CHANGE(maximize, gtk_window_maximize(GTK_WINDOW(window_)))
CORVINEX_WINDOW_CHANGE(unmaximize, gtk_window_unmaximize(GTK_WINDOW(window_)))
CORVINEX_WINDOW_CHANGE(close, gtk_window_close(GTK_WINDOW(window_)))
CORVINEX_WINDOW_CHANGE(destroy, gtk_widget_destroy(window_))
#undef CORVINEX_WINDOW_CHANGE

Result<void> GtkWindowHandle::start_dragging() {
  return on_main([&]() -> Result<void> {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("No pointer to drag with");
    // A drag asked for after the button came up (a quick click) would leave the window on the pointer until
    // the next click, which the window manager would then swallow.
    GdkModifierType buttons = GdkModifierType(0);
    gdk_device_get_state(pointer, gtk_widget_get_window(window_), nullptr, &buttons);
    if (!(buttons & GDK_BUTTON1_MASK)) return fail("The mouse button is no longer held");
    int x = 0, y = 0;
    // The position is in screen coordinates, which gtk_window_begin_move_drag expects, and not
    // relative to the window.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Names button 1, the same one checked above; letting go of it ends the drag.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return ok();
  });
}

Result<void> GtkWindowHandle::set_background_color(Color color) {
  return on_main([&]() -> Result<void> {
    apply_background(color);
    return ok();
  });
}

Result<void> GtkWindowHandle::set_always_on_top(bool on_top) {
  return on_main([&]() -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    return ok();
  });
}

Result<void> GtkWindowHandle::set_position(PhysicalPosition position) {
  return on_main([&]() -> Result<void> {
    // The reverse of the scaling in on_configure: a physical x of 300 at scale 2 is moved to 150.
    // Whole-number division drops the remainder, so 301 gives 150 too. The minimum of 1 rules out
    // a division by zero.
    int scale = std::max(gtk_widget_get_scale_factor(window_), 1);
    gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
    return ok();
  });
}

Result<void> GtkWindowHandle::set_inner_size(LogicalSize size) {
  return on_main([&]() -> Result<void> {
    // The size is logical already, so no scale is applied. It is rounded to the nearest pixel:
    // 799.6 becomes 800, where a plain cast would give 799.
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return ok();
  });
}

}  // namespace corvinex::shell::gtk
