// The timer pop-out window: building, opening, raising, reopening at start, its hooks and its commands.
#include "commands/dispatch.hpp"
#include "host/media_install.hpp"
#include "host/suite.hpp"
#include "host/timer.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::timer {

namespace {

// The path must match exactly, while query and fragment are free, so changing ids stay on the
// timer page. An address with a user name or password does not count.
bool on_timer_page(const nav::Origin& origin, const url::Url& url) {
  return nav::is_app_url(origin, url) && url.pathname() == kPagePath && url.username().empty() &&
         url.password().empty();
}

Store* store_of(shell::App& app) { return app.try_state<Store>(); }

}  // namespace

void raise(shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void to_main(shell::App& app, const url::Url& url) {
  std::shared_ptr<shell::Window> main = app.get_window("main");
  // Without a main window the link is dropped.
  if (!main) return;
  raise(*main);
  // The address is copied as text and the window pointer shared, because the posted load runs
  // after the caller's `url` may be gone.
  const std::string target = url.href();
  (void)app.post_to_main([main, target] { (void)main->webview().load(target); });
}

Result<std::shared_ptr<shell::Window>> build(shell::App& app, const nav::Origin& origin, const url::Url& url,
                                             bool on_top) {
  shell::WindowSettings settings;
  settings.label = std::string(kLabel);
  settings.url = "about:blank";
  settings.title = "Corvinex timer";
  settings.inner_size = shell::LogicalSize{280, 120};
  settings.min_inner_size = shell::LogicalSize{220, 96};
  settings.resizable = true;
  settings.maximizable = false;
  settings.always_on_top = on_top;
  settings.user_agent = std::string(host::kSuiteUserAgent);
  settings.drag_drop_handler = false;
  // The origin is captured by value, since the hooks outlive this call; `app` is a reference and
  // must outlive the window.
  settings.on_navigation = [&app, origin](const std::string& target) {
    // The window's own first page; cancelling it would stop the window before the real load.
    if (target == "about:blank") return shell::Navigation::Allow;
    const std::optional<url::Url> parsed = url::Url::parse(target);
    if (parsed && on_timer_page(origin, *parsed)) return shell::Navigation::Allow;
    // Another page of the service moves to the main window, a foreign or unreadable address goes
    // nowhere, and in both cases the pop-out stays on its page.
    if (parsed && nav::is_app_url(origin, *parsed)) to_main(app, *parsed);
    return shell::Navigation::Cancel;
  };
  settings.on_new_window = [&app, origin](const std::string& target) {
    // There is no test for the timer page here: even its own address, asked for as a new window,
    // opens in "main".
    const std::optional<url::Url> parsed = url::Url::parse(target);
    if (parsed && nav::is_app_url(origin, *parsed)) to_main(app, *parsed);
  };
  settings.on_download = [](shell::DownloadEvent&) { return false; };
  std::shared_ptr<shell::Window> window = TRY(app.build_window(std::move(settings)));
  // Media permission has to be in place before the timer page loads, which is why the window was
  // built blank.
  TRY(media::install(*window, origin));
  TRY(window->webview().load(url.href()));
  return window;
}

Result<void> open(shell::App& app, const nav::Origin& origin, const std::optional<std::string>& task,
                  const std::optional<std::string>& ws) {
  const std::optional<std::string> plain_task = plain_or_none(task);
  const std::optional<std::string> plain_ws = plain_or_none(ws);
  // A workspace counts only together with a task. With "a1" and "w1" stored, opening without a
  // task keeps both, even if a workspace is given; opening "b2" alone stores "b2" and clears the
  // workspace.
  auto change = [&](Prefs& prefs) {
    prefs.open = true;
    if (plain_task) {
      prefs.task = plain_task;
      prefs.ws = plain_ws;
    }
  };
  Prefs prefs;
  if (Store* store = store_of(app)) {
    prefs = store->update(change);
  } else {
    // Without a store the change is applied to the defaults, so the pop-out still opens but is not
    // remembered.
    change(prefs);
  }
  const url::Url page = page_url(origin, prefs.task, prefs.ws);
  std::shared_ptr<shell::Window> window = app.get_window(kLabel);
  if (!window) {
    TRY(build(app, origin, page, prefs.on_top));
    return ok();
  }
  const Result<std::string> shown = window->webview().url();
  // Loading only on a different address keeps a running page from restarting when the window is
  // merely brought forward. An address that cannot be read counts as different.
  if (!shown || shown.value() != page.href()) TRY(window->webview().load(page.href()));
  raise(*window);
  return ok();
}

void restore(shell::App& app, const nav::Origin& origin) {
  Store* store = store_of(app);
  if (!store) return;
  const Prefs prefs = store->get();
  if (!prefs.open) return;
  // A failure is only reported and `open` stays set, so the next start tries again.
  if (!build(app, origin, page_url(origin, prefs.task, prefs.ws), prefs.on_top)) {
    std::fputs("Timer pop-out could not reopen\n", stderr);
  }
}

void close_requested(shell::App& app) {
  Store* store = store_of(app);
  runtime::Runtime* runtime = app.try_state<runtime::Runtime>();
  if (!store) return;
  auto closed = [](Prefs& prefs) { prefs.open = false; };
  // With a runtime the write is queued, so closing the window does not wait for the disk; without
  // one it is written at once.
  if (runtime) {
    store->update_later(closed, *runtime);
  } else {
    store->update(closed);
  }
}

namespace {

// Without "onTop" this only reads the stored value and needs no window; with it, the window must
// exist.
shell::Answer on_top_command(dispatch::Call& call) {
  shell::App& app = *call.app;
  Store* store = store_of(app);
  if (!store) return fail(dispatch::missing_state(call.command, "timer::Store"));
  const std::optional<bool> wanted = call.args.optional_flag("onTop");
  if (!wanted) return json::Ordered(store->get().on_top);
  std::shared_ptr<shell::Window> window = app.get_window(kLabel);
  if (!window) return fail("The timer window is gone");
  // The window is changed first and the preference only after that succeeded, so the file never
  // records a state the window refused.
  Result<void> set = window->set_always_on_top(*wanted);
  if (!set) return fail(std::move(set).error());
  // The value is copied into the closure, so the change does not depend on `wanted`.
  auto change = [value = *wanted](Prefs& prefs) { prefs.on_top = value; };
  runtime::Runtime* runtime = app.try_state<runtime::Runtime>();
  const Prefs prefs = runtime ? store->update_later(change, *runtime) : store->update(change);
  return json::Ordered(prefs.on_top);
}

}  // namespace

Result<void> register_commands(dispatch::Dispatcher& dispatcher) {
  // The call is taken by value so that the coroutine's frame owns it for as long as the task runs.
  TRY(dispatcher.handle_task("desktop_timer_popout", [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
    Result<void> opened = open(*call.app, call.origin, call.args.optional_text("task"), call.args.optional_text("ws"));
    if (!opened) co_return fail(std::move(opened).error());
    co_return json::Ordered(nullptr);
  }));
  TRY(dispatcher.handle_now("desktop_timer_on_top", on_top_command));
  return ok();
}

}  // namespace corvinex::timer
