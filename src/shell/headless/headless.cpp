/*
 * Plays the part of the desktop platform in memory: windows keep their state in fields and log
 * what they are told to do, and nothing reaches a screen. The thread that calls run becomes the
 * main thread and works through a queue of tasks; the fire methods use on_main to hand events to
 * the registered handlers there and wait for the outcome. Scripts and channel messages belong to
 * the page a window shows, and a page number tells senders from an earlier page that theirs is
 * over. Where a window's mutex_ and its channel mutex are both held, the window's is taken first.
 * Event handlers are called without those locks, since they may call back into the app or the
 * window.
 */
#include "shell/headless/headless.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "url/encode.hpp"
#include "url/url.hpp"

namespace corvinex::shell::headless {

namespace {

Failure failed(std::string_view operation) { return fail(std::string(operation) + " failed"); }

const char* const GONE = "The window is gone";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), url::ascii_lower);
  return text;
}

// Only the cookie's domain is lowercased here, so the host must come in lowercase already. A
// leading dot is dropped: ".B.test" becomes "b.test", which matches "b.test" and "a.b.test". The
// dot added before the suffix comparison keeps "ab.test" from matching.
bool domain_matches(const Cookie& cookie, const std::string& host) {
  std::string domain = lower(cookie.domain);
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with("." + domain);
}

// A cookie path covers itself and what lies below it, with the border at a slash: "/docs" matches
// "/docs" and "/docs/a" but not "/docsx".
bool path_matches(const Cookie& cookie, const std::string& path) {
  if (cookie.path.empty() || cookie.path == "/") return true;
  if (!path.starts_with(cookie.path)) return false;
  // The index is in range because starts_with has shown that path is at least as long, and equal
  // lengths are accepted first.
  return path.size() == cookie.path.size() || cookie.path.back() == '/' || path[cookie.path.size()] == '/';
}

// The identity used to replace and delete cookies. Domains are compared without regard to case,
// but a leading dot still counts, so ".b.test" and "b.test" are two cookies here.
bool same_cookie(const Cookie& a, const Cookie& b) {
  return a.name == b.name && lower(a.domain) == lower(b.domain) && a.path == b.path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Channels of one window: messages by channel number, and the page they belong to.

struct HeadlessWindow::Channels {
  // Guards the fields below. It is separate from the window's mutex_ because sinks reach this box
  // without going through the window.
  std::mutex mutex;
  std::condition_variable room;  // signalled when unrun messages run or the page ends
  bool alive = true;
  // While set, messages and scripts are held back in the two unrun lists instead of being
  // delivered.
  bool busy = false;
  // Goes up by one each time a page ends. A sink remembers the number it was made with and may
  // send only while the two are equal.
  std::uint64_t page = 0;
  // What the pages have received, by channel number. Ending a page leaves it alone, so messages
  // from earlier pages stay readable.
  std::map<std::uint32_t, std::vector<std::string>> messages;
  std::vector<std::pair<std::uint32_t, std::string>> unrun;  // of the page shown now, while it is busy
  std::vector<std::string> unrun_scripts;                    // evaluated while it is busy
  // The total size of both unrun lists, so it must change together with them; wait_room measures
  // its bound against this sum.
  std::size_t unrun_bytes = 0;

  // Under `mutex`: the page shown now ends; its unrun messages and scripts never run.
  void end_page() {
    ++page;
    unrun.clear();
    unrun_scripts.clear();
    unrun_bytes = 0;
    // A thread in wait_room may be waiting for the page that has just ended, and would otherwise
    // sleep until its time limit.
    room.notify_all();
  }
};

namespace {
// Ties a channel to one page of one window. The weak pointer lets a channel outlive its window
// without keeping the window's message store alive.
class ChannelSink final : public Channel::Sink {
 public:
  ChannelSink(std::weak_ptr<HeadlessWindow::Channels> box, std::uint64_t page) : box_(std::move(box)), page_(page) {}

  // Returns false once the window is gone or shows another page, and the message is then
  // discarded. True means it was stored, which on a busy page is not yet delivery.
  bool send(std::uint32_t id, std::string json_text) override {
    auto box = box_.lock();
    if (!box) return false;
    std::lock_guard lock(box->mutex);
    if (!box->alive || box->page != page_) return false;
    if (box->busy) {
      // The size is added before the text is moved away on the next line.
      box->unrun_bytes += json_text.size();
      box->unrun.emplace_back(id, std::move(json_text));
    } else {
      box->messages[id].push_back(std::move(json_text));
    }
    return true;
  }

  // Waits until at most bound bytes are unrun. False means the time ran out. True can also mean
  // that the page or window has ended, because waiting is pointless then; the next send reports
  // that case.
  bool wait_room(std::size_t bound, std::chrono::milliseconds limit) override {
    auto box = box_.lock();
    if (!box) return true;
    std::unique_lock lock(box->mutex);
    return box->room.wait_for(lock, limit,
                              [&] { return !box->alive || box->page != page_ || box->unrun_bytes <= bound; });
  }

 private:
  std::weak_ptr<HeadlessWindow::Channels> box_;
  std::uint64_t page_;
};
}  // namespace

// ---------------------------------------------------------------------------------------------------------
// HeadlessWindow

HeadlessWindow::HeadlessWindow(HeadlessApp& app, WindowSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      url_(settings_.url),
      focused_(settings_.visible && settings_.focused),
      visible_(settings_.visible),
      on_top_(settings_.always_on_top),
      background_(settings_.background_color),
      webview_background_(settings_.webview_background_color),
      channels_(std::make_shared<Channels>()) {
  // Sizes and positions from the settings are rounded to whole pixels without applying scale_,
  // unlike in set_inner_size. A width of 800.5 becomes 801.
  if (settings_.inner_size) {
    size_ = {static_cast<std::uint32_t>(std::lround(settings_.inner_size->width)),
             static_cast<std::uint32_t>(std::lround(settings_.inner_size->height))};
  }
  if (settings_.position) {
    position_ = {static_cast<std::int32_t>(std::lround(settings_.position->x)),
                 static_cast<std::int32_t>(std::lround(settings_.position->y))};
  }
}

std::string HeadlessWindow::label() const { return settings_.label; }

// Reads destroyed_ and failing_ without locking, so the caller must hold mutex_. A destroyed
// window reports that it is gone even for an operation that is also set to fail.
Result<void> HeadlessWindow::check(const char* operation) const {
  if (destroyed_) return fail(GONE);
  if (failing_.contains(operation)) return failed(operation);
  return ok();
}

// Checks and logs an operation under its own short lock, which is why callers lock mutex_ again
// only after it returns. A failed check leaves no entry in calls_. Without a call text the
// operation's name is logged.
Result<void> HeadlessWindow::act(const char* operation, std::string call) {
  std::lock_guard lock(mutex_);
  TRY(check(operation));
  calls_.push_back(call.empty() ? std::string(operation) : std::move(call));
  return ok();
}

// Callers hold the window's mutex_, so that the new URL and the end of the old page appear as one
// change.
void HeadlessWindow::new_page() {
  std::lock_guard lock(channels_->mutex);
  channels_->end_page();
}

Result<std::string> HeadlessWindow::View::url() const {
  std::lock_guard lock(window_.mutex_);
  TRY(window_.check("url"));
  // url_ is empty after set_url was given no value, which is how an unreadable page URL is
  // simulated.
  if (!window_.url_) return fail("The page URL cannot be read");
  return *window_.url_;
}

// Switches the page at once and fires no navigation or page load callbacks; navigate is the method
// that plays through those. Unrun messages and scripts of the old page are dropped.
Result<void> HeadlessWindow::View::load(const std::string& url) {
  std::lock_guard lock(window_.mutex_);
  TRY(window_.check("load"));
  window_.loads_.push_back(url);
  window_.url_ = url;
  window_.new_page();
  return ok();
}

Result<void> HeadlessWindow::View::evaluate_script(const std::string& script) {
  std::lock_guard lock(window_.mutex_);
  TRY(window_.check("evaluate_script"));
  // Held along with the window's mutex_ because the script goes either to the channel box or to
  // scripts_, and set_page_busy must not change the flag between the test and the push.
  std::lock_guard held(window_.channels_->mutex);
  if (window_.channels_->busy) {
    window_.channels_->unrun_bytes += script.size();
    window_.channels_->unrun_scripts.push_back(script);
  } else {
    window_.scripts_.push_back(script);
  }
  return ok();
}

Result<std::vector<Cookie>> HeadlessWindow::View::cookies_for_url(const std::string& url) {
  std::lock_guard lock(window_.mutex_);
  // The name to give set_failing is "cookies" here, not the method's own name.
  TRY(window_.check("cookies"));
  auto parsed = url::Url::parse(url);
  if (!parsed) return fail("Invalid cookie URL");
  std::vector<Cookie> found;
  for (const auto& cookie : window_.cookies_) {
    if (!domain_matches(cookie, parsed->host()) || !path_matches(cookie, parsed->pathname())) continue;
    // Secure cookies are left out for any scheme but https.
    if (cookie.secure && parsed->scheme() != "https") continue;
    found.push_back(cookie);
  }
  return found;
}

Result<void> HeadlessWindow::View::set_cookie(const Cookie& cookie) {
  std::lock_guard lock(window_.mutex_);
  TRY(window_.check("set_cookie"));
  auto& jar = window_.cookies_;
  // Replacing in place keeps one entry per identity and leaves the order of the jar unchanged.
  auto same = std::find_if(jar.begin(), jar.end(), [&](const Cookie& c) { return same_cookie(c, cookie); });
  if (same != jar.end()) {
    *same = cookie;
  } else {
    jar.push_back(cookie);
  }
  return ok();
}

// Succeeds even when no cookie matched.
Result<void> HeadlessWindow::View::delete_cookie(const Cookie& cookie) {
  std::lock_guard lock(window_.mutex_);
  TRY(window_.check("delete_cookie"));
  std::erase_if(window_.cookies_, [&](const Cookie& c) { return same_cookie(c, cookie); });
  return ok();
}

Result<void> HeadlessWindow::View::set_background_color(Color color) {
  std::lock_guard lock(window_.mutex_);
  // Has its own operation name, so that it can fail separately from the window's
  // set_background_color.
  TRY(window_.check("set_webview_background_color"));
  window_.webview_background_ = color;
  return ok();
}

Result<void> HeadlessWindow::View::with_platform_webview(std::function<void(void* webview)> fn) {
  {
    std::lock_guard lock(window_.mutex_);
    TRY(window_.check("with_platform_webview"));
    ++window_.platform_calls_;
  }
  // Called after the lock is released, because as_event runs fn right here when the loop is not
  // running, and fn may use this window. There is no platform object to offer, so fn receives a
  // null pointer.
  window_.app_.as_event([fn = std::move(fn)] { fn(nullptr); });
  return ok();
}

// Binds the channel to the page shown at this moment. After the next load or navigation its sends
// return false, and a new channel must be made for the new page.
Channel HeadlessWindow::View::channel(std::uint32_t id) {
  auto channels = window_.channels_;
  std::uint64_t page;
  {
    std::lock_guard lock(channels->mutex);
    page = channels->page;
  }
  return Channel(id, std::make_shared<ChannelSink>(channels, page));
}

Result<void> HeadlessWindow::set_background_color(Color color) {
  TRY(act("set_background_color"));
  std::lock_guard lock(mutex_);
  background_ = color;
  return ok();
}

// The method's name doubles as its operation name, so set_failing("is_visible", true) makes
// is_visible fail. Queries are not logged in calls_.
#define CORVINEX_QUERY(type, name, field)         \
  Result<type> HeadlessWindow::name() const {      \
    std::lock_guard lock(mutex_);                  \
    TRY(check(#name));                             \
    return field;                                  \
  }
CORVINEX_QUERY(bool, is_focused, focused_)
CORVINEX_QUERY(bool, is_visible, visible_)
CORVINEX_QUERY(bool, is_maximized, maximized_)
CORVINEX_QUERY(bool, is_minimized, minimized_)
CORVINEX_QUERY(bool, is_fullscreen, fullscreen_)
CORVINEX_QUERY(double, scale_factor, scale_)
CORVINEX_QUERY(PhysicalPosition, inner_position, position_)
CORVINEX_QUERY(PhysicalSize, inner_size, size_)
#undef CORVINEX_QUERY

Result<void> HeadlessWindow::show() {
  TRY(act("show"));
  std::lock_guard lock(mutex_);
  visible_ = true;
  return ok();
}

Result<void> HeadlessWindow::hide() {
  TRY(act("hide"));
  std::lock_guard lock(mutex_);
  visible_ = false;
  // A hidden window cannot keep the focus, and show does not give it back.
  focused_ = false;
  return ok();
}

Result<void> HeadlessWindow::set_focus() {
  TRY(act("set_focus"));
  std::lock_guard lock(mutex_);
  focused_ = true;
  return ok();
}

Result<void> HeadlessWindow::minimize() {
  TRY(act("minimize"));
  std::lock_guard lock(mutex_);
  minimized_ = true;
  return ok();
}

Result<void> HeadlessWindow::unminimize() {
  TRY(act("unminimize"));
  std::lock_guard lock(mutex_);
  minimized_ = false;
  return ok();
}

Result<void> HeadlessWindow::maximize() {
  TRY(act("maximize"));
  std::lock_guard lock(mutex_);
  maximized_ = true;
  return ok();
}

Result<void> HeadlessWindow::unmaximize() {
  TRY(act("unmaximize"));
  std::lock_guard lock(mutex_);
  maximized_ = false;
  return ok();
}

Result<void> HeadlessWindow::start_dragging() { return act("start_dragging"); }

Result<void> HeadlessWindow::set_always_on_top(bool on_top) {
  // The log entry carries the argument, as in "set_always_on_top true", while set_failing still
  // goes by the bare operation name.
  TRY(act("set_always_on_top", on_top ? "set_always_on_top true" : "set_always_on_top false"));
  std::lock_guard lock(mutex_);
  on_top_ = on_top;
  return ok();
}

Result<void> HeadlessWindow::set_position(PhysicalPosition position) {
  // Position 10, -5 is logged as "set_position 10 -5".
  TRY(act("set_position", "set_position " + std::to_string(position.x) + " " + std::to_string(position.y)));
  std::lock_guard lock(mutex_);
  position_ = position;
  return ok();
}

// Logs the logical size as given but stores physical pixels: 800 by 600 at scale 2 is kept as 1600
// by 1200. It uses one lock throughout instead of act, since it also reads scale_.
Result<void> HeadlessWindow::set_inner_size(LogicalSize size) {
  std::lock_guard lock(mutex_);
  TRY(check("set_inner_size"));
  std::string call = "set_inner_size " + json::dump(json::Json(size.width)) + " " + json::dump(json::Json(size.height));
  calls_.push_back(std::move(call));
  // Negative sizes are raised to 0 before the cast, as the result is unsigned.
  size_ = {static_cast<std::uint32_t>(std::lround(std::max(0.0, size.width * scale_))),
           static_cast<std::uint32_t>(std::lround(std::max(0.0, size.height * scale_)))};
  return ok();
}

Result<void> HeadlessWindow::close() {
  TRY(act("close"));
  // As on the platform, the close request arrives as an event after this call has returned.
  std::weak_ptr<HeadlessWindow> weak = std::static_pointer_cast<HeadlessWindow>(app_.get_window(label()));
  // The weak pointer keeps a queued request from prolonging the window's life. If the window has
  // been destroyed by the time the request runs, nothing is delivered.
  auto request = [this, weak] {
    auto self = weak.lock();
    if (!self || self->destroyed()) return;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    app_.deliver_window_event(self, event);
  };
  // With the loop not running, the request is delivered here, before close returns.
  app_.as_event(request);
  return ok();
}

Result<void> HeadlessWindow::destroy() {
  TRY(act("destroy"));
  // Fetched before mark_destroyed, which removes the window from the app's map. This reference
  // keeps the window alive until the Destroyed event has been delivered.
  auto self = std::static_pointer_cast<HeadlessWindow>(app_.get_window(label()));
  mark_destroyed();
  if (!self) return ok();
  auto notify = [this, self] {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    app_.deliver_window_event(self, event);
  };
  app_.as_event(notify);
  return ok();
}

// Makes the window unusable and takes it out of the app, but sends no event; callers deliver
// Destroyed themselves. The locks are taken one after another, so the app's mutex_ is not
// requested while a window lock is held.
void HeadlessWindow::mark_destroyed() {
  {
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    visible_ = false;
    focused_ = false;
  }
  {
    std::lock_guard lock(channels_->mutex);
    // Stays false from now on, so sends from surviving channels fail, and end_page wakes the
    // threads waiting for room.
    channels_->alive = false;
    channels_->end_page();
  }
  // Drops the app's reference, which may be the last one, so a caller that goes on using the
  // window needs its own.
  app_.remove_window(label());
}

// Like the other list readers below, returns a copy made under the lock, which stays valid while
// other threads add entries.
std::vector<std::string> HeadlessWindow::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

std::vector<WindowEvent::Kind> HeadlessWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Turning busy off delivers what was held back. Messages keep their order among themselves, and so
// do scripts, but the order between a message and a script is not recorded. The window's mutex_ is
// needed as well because scripts_ belongs to the window.
void HeadlessWindow::set_page_busy(bool busy) {
  std::lock_guard window(mutex_);
  std::lock_guard lock(channels_->mutex);
  channels_->busy = busy;
  if (busy) return;
  for (auto& [id, text] : channels_->unrun) channels_->messages[id].push_back(std::move(text));
  for (auto& script : channels_->unrun_scripts) scripts_.push_back(std::move(script));
  channels_->unrun.clear();
  channels_->unrun_scripts.clear();
  channels_->unrun_bytes = 0;
  // The unrun total is now 0, so threads in wait_room can go on.
  channels_->room.notify_all();
}

std::size_t HeadlessWindow::unrun_bytes() const {
  std::lock_guard lock(channels_->mutex);
  return channels_->unrun_bytes;
}

std::vector<std::string> HeadlessWindow::channel_messages(std::uint32_t id) const {
  std::lock_guard lock(channels_->mutex);
  auto found = channels_->messages.find(id);
  return found == channels_->messages.end() ? std::vector<std::string>{} : found->second;
}

std::optional<Color> HeadlessWindow::background_color() const {
  std::lock_guard lock(mutex_);
  return background_;
}

std::optional<Color> HeadlessWindow::webview_background_color() const {
  std::lock_guard lock(mutex_);
  return webview_background_;
}

bool HeadlessWindow::always_on_top() const {
  std::lock_guard lock(mutex_);
  return on_top_;
}

bool HeadlessWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

std::size_t HeadlessWindow::platform_calls() const {
  std::lock_guard lock(mutex_);
  return platform_calls_;
}

std::vector<Cookie> HeadlessWindow::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

// Changes only what View::url reports: the page number stays, and open channels keep working.
void HeadlessWindow::set_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

// These stand for changes made by the user or the platform, so they skip check, leave no entry in
// calls_ and work on a destroyed window too.
#define CORVINEX_SETTER(name, type, field) \
  void HeadlessWindow::name(type value) {   \
    std::lock_guard lock(mutex_);           \
    field = value;                          \
  }
CORVINEX_SETTER(set_focused, bool, focused_)
CORVINEX_SETTER(set_visible, bool, visible_)
CORVINEX_SETTER(set_maximized, bool, maximized_)
CORVINEX_SETTER(set_minimized, bool, minimized_)
CORVINEX_SETTER(set_fullscreen, bool, fullscreen_)
CORVINEX_SETTER(set_scale_factor, double, scale_)
#undef CORVINEX_SETTER

void HeadlessWindow::set_geometry(PhysicalPosition position, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  position_ = position;
  size_ = size;
}

// The operation must be spelled exactly as it is passed to check.
void HeadlessWindow::set_failing(std::string operation, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    failing_.insert(std::move(operation));
  } else {
    failing_.erase(operation);
  }
}

Navigation HeadlessWindow::fire_navigation(const std::string& url) {
  // Stands when no handler is set, and also when the loop has ended and on_main runs nothing.
  Navigation decision = Navigation::Allow;
  app_.on_main([&] {
    if (settings_.on_navigation) decision = settings_.on_navigation(url);
  });
  return decision;
}

void HeadlessWindow::fire_new_window(const std::string& url) {
  app_.on_main([&] {
    if (settings_.on_new_window) settings_.on_new_window(url);
  });
}

bool HeadlessWindow::fire_download(DownloadEvent& event) {
  // Without an on_download handler the download is refused.
  bool allowed = false;
  app_.on_main([&] {
    // The target learns of the end first, so it is already up to date when on_download sees the
    // Finished event.
    if (event.kind == DownloadEvent::Kind::Finished && event.target) event.target->ended(event.success);
    if (settings_.on_download) allowed = settings_.on_download(event);
  });
  return allowed;
}

void HeadlessWindow::fire_page_load(PageLoad event, const std::string& url) {
  app_.on_main([&] {
    if (settings_.on_page_load) settings_.on_page_load(event, url);
  });
}

// Asks for permission, announces the start, switches the page and announces the end. A cancelled
// navigation leaves the URL, the page and its channels as they were. Unlike View::load, it adds
// nothing to loads_.
Navigation HeadlessWindow::navigate(const std::string& url) {
  Navigation decision = fire_navigation(url);
  if (decision == Navigation::Cancel) return decision;
  fire_page_load(PageLoad::Started, url);
  {
    // The new page replaces the old one when it commits, between the start and the end of its load.
    std::lock_guard lock(mutex_);
    url_ = url;
    new_page();
  }
  // Runs after the lock is released, because the handler may read the URL or open a channel, and
  // by now it finds the new page.
  fire_page_load(PageLoad::Finished, url);
  return decision;
}

// The failed load itself still ends with Finished. If the handler supplies a failure page, a
// second load of about:blank follows, which replaces the page and its channels; without one, the
// old URL and page remain.
std::optional<std::string> HeadlessWindow::fail_load(const std::string& url) {
  std::optional<std::string> page;
  app_.on_main([&] {
    if (settings_.on_load_failed) page = settings_.on_load_failed(url);
  });
  fire_page_load(PageLoad::Finished, url);
  if (!page) return page;
  fire_page_load(PageLoad::Started, "about:blank");
  {
    std::lock_guard lock(mutex_);
    failure_pages_.push_back(*page);
    url_ = "about:blank";
    new_page();
  }
  fire_page_load(PageLoad::Finished, "about:blank");
  return page;
}

std::vector<std::string> HeadlessWindow::failure_pages() const {
  std::lock_guard lock(mutex_);
  return failure_pages_;
}

// ---------------------------------------------------------------------------------------------------------
// PendingCall

bool PendingCall::answered() const {
  // A wait of zero seconds only looks at the state and does not block.
  return answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A timeout gives the "No answer" failure but leaves the call pending, so it can be waited for
// again. The future is a shared one, so a received answer can also be read more than once.
Answer PendingCall::wait(std::chrono::milliseconds timeout) const {
  if (answer_.wait_for(timeout) != std::future_status::ready) return fail("No answer");
  return answer_.get();
}

// ---------------------------------------------------------------------------------------------------------
// HeadlessApp

HeadlessApp::HeadlessApp() {
  // Only what default_menu returns. It is not the installed menu, which set_menu fills in
  // separately.
  default_menu_.items = {
      MenuItem::submenu("", "Corvinex",
                        {MenuItem::predefined_item("about", "About Corvinex"), MenuItem::separator(),
                         MenuItem::predefined_item("hide"), MenuItem::predefined_item("hide_others"),
                         MenuItem::predefined_item("show_all"), MenuItem::separator(),
                         MenuItem::predefined_item("quit")}),
      MenuItem::submenu("", "File", {MenuItem::predefined_item("close_window")}),
      MenuItem::submenu("", "Edit",
                        {MenuItem::predefined_item("undo"), MenuItem::predefined_item("redo"),
                         MenuItem::separator(), MenuItem::predefined_item("cut"),
                         MenuItem::predefined_item("copy"), MenuItem::predefined_item("paste"),
                         MenuItem::predefined_item("select_all")}),
      MenuItem::submenu("", "View", {MenuItem::predefined_item("fullscreen")}),
      MenuItem::submenu("", "Window", {MenuItem::predefined_item("minimize")}),
  };
}

HeadlessApp::~HeadlessApp() {
  // Windows hold a reference to the application; make sure none outlives it in a usable state.
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the window locks below are taken without holding the app's own.
    windows.swap(windows_);
  }
  for (auto& [label, window] : windows) {
    std::lock_guard lock(window->mutex_);
    window->destroyed_ = true;
  }
}

// As in the window's version, the caller must hold mutex_.
Result<void> HeadlessApp::check(const char* operation) const {
  if (failing_.contains(operation)) return failed(operation);
  return ok();
}

// Takes effect from the next command, because start_command copies the handler at the moment of
// dispatch.
void HeadlessApp::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void HeadlessApp::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  window_event_handler_ = std::move(handler);
}

void HeadlessApp::set_menu_event_handler(MenuEventHandler handler) {
  std::lock_guard lock(mutex_);
  menu_event_handler_ = std::move(handler);
}

void HeadlessApp::set_setup(SetupHook hook) {
  std::lock_guard lock(mutex_);
  setup_ = std::move(hook);
}

void HeadlessApp::set_local_pages(LocalPages pages) {
  std::lock_guard lock(mutex_);
  local_pages_ = std::move(pages);
}

Result<std::int32_t> HeadlessApp::run(RunEventHandler on_run_event) {
  {
    std::lock_guard lock(loop_mutex_);
    // An app runs once: a second call fails, whether the first is still going or has ended.
    if (loop_ != Loop::NotStarted) return fail("The event loop has run already");
    loop_ = Loop::Running;
    // Recorded together with the Running state, so is_main_thread does not compare against an
    // unset id.
    main_thread_ = std::this_thread::get_id();
  }
  SetupHook setup;
  {
    std::lock_guard lock(mutex_);
    run_event_handler_ = std::move(on_run_event);
    setup = setup_;
  }
  // Marks the loop as ended and empties the queue under one lock, so no task can slip in
  // afterwards. The dropped tasks are destroyed after the lock is released, as destroying what
  // they captured may run other code.
  auto end_loop = [this] {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(loop_mutex_);
      loop_ = Loop::Ended;
      dropped.swap(queue_);
    }
    loop_cv_.notify_all();
  };
  if (setup) {
    // Runs on the main thread before Ready. Events it causes through as_event are queued until the
    // loop below. If it fails, the loop counts as ended, which also releases threads in
    // wait_until_running.
    Result<void> done = setup(*this);
    if (!done) {
      end_loop();
      return fail(std::move(done).error());
    }
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  if (run_event_handler_) run_event_handler_(*this, ready);
  {
    std::lock_guard lock(loop_mutex_);
    // Set only after the Ready handler has returned, so a thread released by wait_until_running
    // finds that work done.
    ready_ = true;
  }
  loop_cv_.notify_all();

  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mutex_);
      loop_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and everything before the stop has run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without loop_mutex_, so a task may post further tasks.
    task();
    std::lock_guard lock(loop_mutex_);
    // The stop is set from within a task, by handle_exit_request. Tasks queued behind that one are
    // not run; end_loop drops them.
    if (stopping_) break;
  }
  end_loop();
  std::lock_guard lock(loop_mutex_);
  return exit_code_;
}

// Offers the exit to the handler first. If the handler prevents it, the loop simply goes on;
// otherwise the Exit event follows and the loop stops after this task. A request without a code
// makes run return 0, while exit(3) makes it return 3.
void HeadlessApp::handle_exit_request(std::optional<std::int32_t> code) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_event_handler_;
  }
  RunEvent request;
  request.kind = RunEvent::Kind::ExitRequested;
  request.code = code;
  if (handler) handler(*this, request);
  if (request.exit_prevented()) return;
  RunEvent exit;
  exit.kind = RunEvent::Kind::Exit;
  if (handler) handler(*this, exit);
  std::lock_guard lock(loop_mutex_);
  stopping_ = true;
  exit_code_ = code.value_or(0);
}

// Takes the same path as a request, so the handler can prevent this one too.
void HeadlessApp::exit(std::int32_t code) { request_exit(code); }

void HeadlessApp::request_exit(std::optional<std::int32_t> code) {
  // Queued even when called on the main thread, so the caller returns before the handler is asked.
  // A request made before run waits for the loop to start, and one made after it ended is ignored.
  post_to_main([this, code] { handle_exit_request(code); });
}

void HeadlessApp::reopen() {
  on_main([this] {
    RunEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = run_event_handler_;
    }
    RunEvent event;
    event.kind = RunEvent::Kind::Reopen;
    if (handler) handler(*this, event);
  });
}

void HeadlessApp::release_instance() {
  std::lock_guard lock(mutex_);
  instance_released_ = true;
}

bool HeadlessApp::instance_released() const {
  std::lock_guard lock(mutex_);
  return instance_released_;
}

// Tasks are accepted before run has started and wait for it. False means that the loop has ended
// and fn will not run.
bool HeadlessApp::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_ == Loop::Ended) return false;
    queue_.push_back(std::move(fn));
  }
  // The loop and wait_until_running share this condition variable, so waking a single thread could
  // wake the wrong one.
  loop_cv_.notify_all();
  return true;
}

// Queues fn only while the loop is running. Before and after that, fn runs at once on the calling
// thread, so windows can be used without an event loop.
void HeadlessApp::as_event(std::function<void()> fn) {
  {
    std::lock_guard lock(loop_mutex_);
    if (loop_ == Loop::Running) {
      queue_.push_back(std::move(fn));
      loop_cv_.notify_all();
      return;
    }
  }
  // Outside the lock, because fn may itself post tasks or ask for the main thread.
  fn();
}

bool HeadlessApp::is_main_thread() const {
  std::lock_guard lock(loop_mutex_);
  // While no loop is running, any thread counts as the main one, which lets on_main call its
  // function directly.
  return loop_ != Loop::Running || std::this_thread::get_id() == main_thread_;
}

// Runs fn on the main thread and returns when it is done, which is why callers can capture their
// locals by reference. On the main thread it calls fn directly, since waiting for its own queue
// would block for good. Once the loop has ended fn is run on the calling thread.
void HeadlessApp::on_main(const std::function<void()>& fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  // Shared because std::function needs a callable that can be copied, and a promise cannot be.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post_to_main([&fn, done] {
        fn();
        done->set_value();
      })) {
    return;
  }
  finished.wait();  // the task is dropped only when the loop ends, which breaks the promise
}

void HeadlessApp::wait_until_running() {
  std::unique_lock lock(loop_mutex_);
  // The end of the loop counts as well, so a failed setup does not leave the caller waiting.
  loop_cv_.wait(lock, [&] { return ready_ || loop_ == Loop::Ended; });
}

void HeadlessApp::flush() {
  // An empty task at the back of the queue: from another thread, this returns once the tasks
  // queued before it have run. On the main thread it waits for nothing.
  on_main([] {});
}

Result<std::shared_ptr<Window>> HeadlessApp::build_window(WindowSettings settings) {
  std::lock_guard lock(mutex_);
  TRY(check("build_window"));
  if (windows_.contains(settings.label)) return fail("A window labelled " + settings.label + " already exists");
  // A parent must be open at this moment; an empty name means that there is none.
  if (!settings.parent.empty() && !windows_.contains(settings.parent)) return fail("The parent window is gone");
  // Copied first, because the settings are moved into the window on the next line.
  std::string label = settings.label;
  auto window = std::make_shared<HeadlessWindow>(*this, std::move(settings));
  constexpr std::string_view prefix = "window:";
  for (const auto& operation : failing_) {
    // An app entry "window:show" makes show fail in windows built from now on. Existing windows
    // and those from add_window are unaffected. No window lock is needed, as no other thread knows
    // this window yet.
    if (operation.starts_with(prefix)) window->failing_.insert(operation.substr(prefix.size()));
  }
  windows_.emplace(label, window);
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> HeadlessApp::get_window(std::string_view label) const { return window(label); }

// Gives null for an unknown label, and for a destroyed window as well, since mark_destroyed takes
// it out of the map.
std::shared_ptr<HeadlessWindow> HeadlessApp::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

void HeadlessApp::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

// Skips the checks of build_window, so it works while "build_window" is set to fail. A label
// already in use now leads to the new window.
std::shared_ptr<HeadlessWindow> HeadlessApp::add_window(std::string label, std::string url) {
  WindowSettings settings;
  settings.label = std::move(label);
  settings.url = std::move(url);
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<HeadlessWindow>(*this, std::move(settings));
  windows_[window->label()] = window;
  return window;
}

PendingCall HeadlessApp::start_command(std::string_view label, std::string url, std::string command,
                                       json::Json args) {
  auto caller = window(label);
  // A command needs a calling window, so an unknown label gets one showing the given URL. For an
  // existing window the URL goes only into the invocation and leaves the window's own unchanged.
  if (!caller) caller = add_window(std::string(label), url);
  // Shared with the resolver, so the command can be answered after this method has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  PendingCall call;
  call.answer_ = promise->get_future().share();
  Invoke invoke{std::move(command), std::move(args), caller, std::move(url),
                Resolver([promise](Answer answer) { promise->set_value(std::move(answer)); })};
  on_main([&] {
    CommandHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = command_handler_;
    }
    deliver_command(invoke, handler);
  });
  // Tells a command answered by the time its dispatch returned from one that is answered later.
  call.answered_during_dispatch_ = call.answered();
  return call;
}

// Blocks the calling thread, so a command whose answer depends on a later main thread task should
// not be called this way from the main thread.
Answer HeadlessApp::call_command(std::string_view label, std::string url, std::string command, json::Json args,
                                 std::chrono::milliseconds timeout) {
  return start_command(label, std::move(url), std::move(command), std::move(args)).wait(timeout);
}

void HeadlessApp::deliver_window_event(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event) {
  // Copied once and used for both events below, so a close and the Destroyed event it leads to
  // reach the same handler.
  WindowEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = window_event_handler_;
  }
  auto deliver = [&](WindowEvent& e) {
    {
      std::lock_guard lock(window->mutex_);
      // Recorded before the handler runs, and whether or not there is one.
      window->events_.push_back(e.kind);
    }
    if (handler) handler(window, e);
  };
  // The handler gets this very object by reference, so its decision to prevent the close is
  // visible in the test below. That test also looks at destroyed(), because a handler may destroy
  // the window itself and destroy sends its own event.
  deliver(event);
  // As on the platform, a close request nobody prevented destroys the window.
  if (event.kind == WindowEvent::Kind::CloseRequested && !event.close_prevented() && !window->destroyed()) {
    // Comes before the event, so a handler told of Destroyed no longer finds the window by its
    // label.
    window->mark_destroyed();
    WindowEvent destroyed;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    deliver(destroyed);
  }
}

void HeadlessApp::fire_window_event(std::string_view label, WindowEvent event) {
  auto target = window(label);
  // An unknown label is ignored, which includes windows destroyed earlier.
  if (!target) return;
  on_main([&] { deliver_window_event(target, event); });
}

void HeadlessApp::fire_menu_event(const std::string& id) {
  on_main([&] {
    // The mark is toggled in the same locked step that copies the handler, so a handler that asks
    // menu_item_checked sees the new state.
    MenuEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = menu_event_handler_;
      // The platform toggles a check item's mark on its own when it is clicked.
      if (menu_)
        if (MenuItem* item = find_menu_item(*menu_, id); item && item->kind == MenuItem::Kind::Check)
          item->checked = !item->checked;
    }
    if (handler) handler(*this, id);
  });
}

void HeadlessApp::fire_notification_action(const std::string& action_id, std::int32_t notification_id) {
  on_main([&] {
    NotificationActionHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = notification_handler_;
    }
    if (handler) handler(action_id, notification_id);
  });
}

void HeadlessApp::fire_second_launch() {
  on_main([&] {
    std::function<void(App&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = second_launch_handler_;
    }
    if (handler) handler(*this);
  });
}

void HeadlessApp::deliver_deep_links(std::vector<std::string> urls) {
  on_main([&] {
    std::function<void(App&, std::vector<std::string>)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = deep_link_handler_;
    }
    if (handler) handler(*this, urls);
  });
}

Menu HeadlessApp::default_menu() const {
  std::lock_guard lock(mutex_);
  return default_menu_;
}

Result<void> HeadlessApp::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  TRY(check("set_menu"));
  // Replaces the whole menu, including marks set earlier.
  menu_ = std::move(menu);
  return ok();
}

Result<bool> HeadlessApp::menu_item_checked(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const MenuItem* item = menu_ ? find_menu_item(*menu_, id) : nullptr;
  // No menu, an unknown id and an item of another kind all give the same error.
  if (!item || item->kind != MenuItem::Kind::Check) return fail("No check item " + std::string(id));
  return item->checked;
}

Result<void> HeadlessApp::set_menu_item_checked(std::string_view id, bool checked) {
  std::lock_guard lock(mutex_);
  TRY(check("set_menu_item_checked"));
  MenuItem* item = menu_ ? find_menu_item(*menu_, id) : nullptr;
  if (!item || item->kind != MenuItem::Kind::Check) return fail("No check item " + std::string(id));
  item->checked = checked;
  return ok();
}

Result<void> HeadlessApp::register_action_types(std::vector<NotificationActionType> types) {
  std::lock_guard lock(mutex_);
  TRY(check("register_action_types"));
  // Later registrations are added to earlier ones, and duplicates are kept.
  action_types_.insert(action_types_.end(), types.begin(), types.end());
  return ok();
}

void HeadlessApp::set_notification_action_handler(NotificationActionHandler handler) {
  std::lock_guard lock(mutex_);
  notification_handler_ = std::move(handler);
}

Result<void> HeadlessApp::show_notification(Notification notification) {
  std::lock_guard lock(mutex_);
  TRY(check("show_notification"));
  notifications_.push_back(std::move(notification));
  return ok();
}

Result<void> HeadlessApp::remove_notifications(std::vector<std::int32_t> ids) {
  std::lock_guard lock(mutex_);
  TRY(check("remove_notifications"));
  // Only notes the ids; the entries in notifications_ stay, so both lists show the full record.
  removed_.insert(removed_.end(), ids.begin(), ids.end());
  return ok();
}

Result<void> HeadlessApp::set_badge_count(std::optional<std::int64_t> count) {
  std::lock_guard lock(mutex_);
  TRY(check("set_badge_count"));
  badge_ = count;
  return ok();
}

Result<void> HeadlessApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  TRY(check("open_url"));
  // The URL is only recorded and nothing is opened.
  opened_.push_back(url);
  return ok();
}

Result<std::filesystem::path> HeadlessApp::data_dir() const {
  std::lock_guard lock(mutex_);
  // The folder getters do not consult failing_: an unset folder is what makes them fail.
  if (!data_dir_) return fail("No data folder");
  return *data_dir_;
}

Result<std::filesystem::path> HeadlessApp::config_dir() const { return data_dir(); }

Result<std::filesystem::path> HeadlessApp::download_dir() const {
  std::lock_guard lock(mutex_);
  if (!download_dir_) return fail("No Downloads folder");
  return *download_dir_;
}

Result<std::filesystem::path> HeadlessApp::resource_dir() const {
  std::lock_guard lock(mutex_);
  if (!resource_dir_) return fail("No resource folder");
  return *resource_dir_;
}

Result<bool> HeadlessApp::login_item_enabled() const {
  std::lock_guard lock(mutex_);
  // Reading and setting share one operation name, so set_failing makes both fail together.
  TRY(check("login_item"));
  return login_item_;
}

Result<void> HeadlessApp::set_login_item(bool enabled) {
  std::lock_guard lock(mutex_);
  TRY(check("login_item"));
  login_item_ = enabled;
  return ok();
}

void HeadlessApp::keep_geometry(std::function<bool(std::string_view label)> keep) {
  std::lock_guard lock(mutex_);
  keep_geometry_ = std::move(keep);
}

bool HeadlessApp::keeps_geometry(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The callback runs with mutex_ held, unlike the event handlers, so it must not call back into
  // the app. Without a callback the answer is false.
  return keep_geometry_ && keep_geometry_(label);
}

void HeadlessApp::set_second_launch_handler(std::function<void(App& app)> on_second_launch) {
  std::lock_guard lock(mutex_);
  second_launch_handler_ = std::move(on_second_launch);
}

Result<std::vector<std::string>> HeadlessApp::start_deep_links() const {
  std::lock_guard lock(mutex_);
  TRY(check("start_deep_links"));
  // The links are not used up: a second call returns them again.
  return start_links_;
}

void HeadlessApp::set_deep_link_handler(std::function<void(App& app, std::vector<std::string> urls)> handler) {
  std::lock_guard lock(mutex_);
  deep_link_handler_ = std::move(handler);
}

std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::int32_t> HeadlessApp::removed_notifications() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

std::vector<NotificationActionType> HeadlessApp::action_types() const {
  std::lock_guard lock(mutex_);
  return action_types_;
}

std::optional<std::int64_t> HeadlessApp::badge() const {
  std::lock_guard lock(mutex_);
  return badge_;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<Menu> HeadlessApp::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

void HeadlessApp::set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

void HeadlessApp::set_download_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  download_dir_ = std::move(dir);
}

void HeadlessApp::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

void HeadlessApp::set_default_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  default_menu_ = std::move(menu);
}

void HeadlessApp::set_start_deep_links(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  start_links_ = std::move(urls);
}

// Takes an operation name as passed to check, or "window:" followed by a window operation.
// Clearing a "window:" entry does not reach windows already built, which hold their own copy.
void HeadlessApp::set_failing(std::string operation, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    failing_.insert(std::move(operation));
  } else {
    failing_.erase(operation);
  }
}

}  // namespace corvinex::shell::headless
