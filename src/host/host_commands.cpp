// Plain windows and the suite pages' commands that open a suite window, a preview or an outside link.
#include "commands/dispatch.hpp"
#include "host/host.hpp"
#include "host/media_install.hpp"

namespace corvinex::host {

namespace {

// Runs the commands that pages of the suite send to the desktop host: opening windows, opening
// outside links and managing embeds. Each command first passes guard(), then checks its arguments,
// and only then acts on a window. The two commands that open a window answer with its label, and
// the others answer with null through null_task. Previews and embeds share plain_window, which
// limits where their page may navigate. register_commands ties the command names to these bodies.
const json::Ordered kNull = json::Ordered(nullptr);

shell::Answer label_answer(Result<std::string> label) {
  if (!label) return fail(std::move(label).error());
  return json::Ordered(std::move(label).value());
}

Result<std::string> open_window_command(dispatch::Call& call) {
  const nav::Origin origin = TRY(guard(*call.window, call.origin));
  // The path is resolved against the guarded origin, so open_suite receives an address that
  // app_url has already accepted.
  const url::Url url = TRY(app_url(origin, call.args.text("path")));
  return open_suite(*call.app, url);
}

Result<std::string> open_preview_command(dispatch::Call& call) {
  const nav::Origin origin = TRY(guard(*call.window, call.origin));
  const url::Url url = TRY(web_url(origin, call.args.text("url")));
  // The label is taken only after the address has passed, so a refused preview uses up no number.
  // A "preview-" label also matches neither window pattern in capability().
  std::string label = next_label(*call.app, "preview");
  const std::string title = clean_title(call.args.optional_text("title"), url);
  // The lambda may capture by reference because plain_window calls it before returning and does
  // not keep it.
  auto preview = plain_window(*call.app, origin, label, url, [&](shell::WindowSettings& settings) {
    settings.title = title;
    settings.inner_size = shell::LogicalSize{1100, 800};
    settings.min_inner_size = shell::LogicalSize{400, 300};
  });
  if (!preview) return fail(std::move(preview).error());
  (void)preview.value()->set_focus();
  return label;
}

Result<void> open_external_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  // For a mailto link this is already the address with its attachment fields removed.
  const url::Url url = TRY(external_url(call.args.text("url")));
  if (!call.app->open_url(url.href())) return fail("The link could not be opened");
  return ok();
}

Rect rect_of(const dispatch::Call& call) {
  return Rect{call.args.number("x"), call.args.number("y"), call.args.number("width"), call.args.number("height")};
}

Result<void> embed_mount_command(dispatch::Call& call) {
  const nav::Origin origin = TRY(guard(*call.window, call.origin));
  const std::string& id = call.args.text("id");
  // The id becomes part of a window label, so its length and characters are checked before any
  // label is built from it.
  TRY(check_embed_id(id));
  const url::Url url = TRY(web_url(origin, call.args.text("url")));
  const Rect rect = rect_of(call);
  // Checked before mounting because placement arithmetic and the stored record both use these
  // numbers. NaN, infinities, negative sizes and magnitudes above 16384 are refused.
  TRY(check_bounds(rect));
  return mount(*call.window, *call.app, origin, id, url, rect);
}

Result<void> embed_bounds_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  const std::string& id = call.args.text("id");
  TRY(check_embed_id(id));
  const Rect rect = rect_of(call);
  TRY(check_bounds(rect));
  const bool visible = call.args.flag("visible");
  // The label is built from the calling window's own label, so equal ids in two suite windows name
  // different embeds.
  const std::string label = embed_label(call.window->label(), id);
  std::shared_ptr<shell::Window> embed = call.app->get_window(label);
  if (!embed) return fail("No such embed");
  if (Host* host = call.app->try_state<Host>()) {
    // The record is updated before the window moves, so a later follow() places the embed with the
    // new rectangle and wish. The lock ends with this block, and place() runs without it, as
    // page-load reports take the same mutex.
    std::lock_guard lock(host->embeds_mutex);
    auto found = host->embeds.find(label);
    if (found != host->embeds.end()) {
      found->second.rect = rect;
      found->second.visible = visible;
    }
  }
  // Besides moving the embed, this hides it when visible is false or when less than one unit of
  // width or height remains inside the owner.
  return place(*call.window, *embed, rect, visible);
}

Result<void> embed_navigate_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  const std::string& id = call.args.text("id");
  TRY(check_embed_id(id));
  const std::string& action = call.args.text("action");
  std::string script;
  // The action only selects one of three fixed scripts, so text from the caller never becomes part
  // of what is evaluated.
  if (action == "back") {
    script = "history.back()";
  } else if (action == "forward") {
    script = "history.forward()";
  } else if (action == "reload") {
    script = "location.reload()";
  } else {
    return fail("Invalid embed action");
  }
  const std::string label = embed_label(call.window->label(), id);
  std::shared_ptr<shell::Window> embed = call.app->get_window(label);
  if (!embed) return fail("No such embed");
  // Back and forward may leave the page the host asked for, so the record is marked and the next
  // mount loads its address again, even if it looks unchanged. A reload stays on the same page and
  // keeps the record.
  if (action != "reload") left_asked_page(*call.app, label);
  return embed->webview().evaluate_script(script);
}

Result<void> embed_close_command(dispatch::Call& call) {
  TRY(guard(*call.window, call.origin));
  const std::string& id = call.args.text("id");
  TRY(check_embed_id(id));
  // An id with no embed behind it is no error: destroy() skips what it does not find, and the
  // answer is still null.
  destroy(*call.app, embed_label(call.window->label(), id));
  return ok();
}

// A command answered with null once its body succeeds.
dispatch::TaskHandler null_task(Result<void> (*body)(dispatch::Call&)) {
  // The call is taken by value and so lives in the coroutine frame, which keeps the reference
  // given to the body valid while it runs.
  return [body](dispatch::Call call) -> asio::awaitable<shell::Answer> {
    Result<void> done = body(call);
    if (!done) co_return fail(std::move(done).error());
    co_return kNull;
  };
}

}  // namespace

// Builds the window blank, prepares it and only then loads the address. Both the preview command
// and the embed builder depend on this order.
Result<std::shared_ptr<shell::Window>> plain_window(shell::App& app, const nav::Origin& origin,
                                                    const std::string& label, const url::Url& url,
                                                    const Customize& customize) {
  shell::WindowSettings settings;
  settings.label = label;
  settings.url = "about:blank";
  settings.drag_drop_handler = false;
  // Applies to later navigations as well as the first load, with the same web_url rule the
  // commands use. The blank start page needs its own exception because web_url refuses it. The
  // origin is copied, as the handler outlives this call.
  settings.on_navigation = [origin](const std::string& target) {
    if (target == "about:blank" || web_url(origin, target)) return shell::Navigation::Allow;
    return shell::Navigation::Cancel;
  };
  // A page's request for a new window creates none here: an acceptable web or mail link goes to
  // the system's opener, and other targets are dropped.
  settings.on_new_window = [&app](const std::string& target) {
    if (auto outside = external_url(target)) (void)app.open_url(outside.value().href());
  };
  settings.on_download = [](shell::DownloadEvent&) { return false; };
  settings.user_agent = std::string(kPlainUserAgent);
  // Runs after the defaults, so a caller can add to them or replace them. Embeds use this to set
  // their parent and page-load handler.
  if (customize) customize(settings);
  std::shared_ptr<shell::Window> window = TRY(app.build_window(std::move(settings)));
  // Must come before the load below, so that the media setup is in place when the first real page
  // arrives.
  TRY(media::install(*window, origin));
  TRY(window->webview().load(url.href()));
  return window;
}

// Stops at the first name that cannot be registered and returns that error. Names registered
// before it are not withdrawn here.
Result<void> register_commands(dispatch::Dispatcher& dispatcher) {
  TRY(dispatcher.handle_task("desktop_open_window", [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
    co_return label_answer(open_window_command(call));
  }));
  TRY(dispatcher.handle_task("desktop_open_preview", [](dispatch::Call call) -> asio::awaitable<shell::Answer> {
    co_return label_answer(open_preview_command(call));
  }));
  TRY(dispatcher.handle_task("desktop_open_external", null_task(open_external_command)));
  TRY(dispatcher.handle_task("desktop_embed_mount", null_task(embed_mount_command)));
  TRY(dispatcher.handle_task("desktop_embed_bounds", null_task(embed_bounds_command)));
  TRY(dispatcher.handle_task("desktop_embed_navigate", null_task(embed_navigate_command)));
  TRY(dispatcher.handle_task("desktop_embed_close", null_task(embed_close_command)));
  return ok();
}

}  // namespace corvinex::host
