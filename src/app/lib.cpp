/*
 * Wires the units together and routes the application's events to them. assemble registers the
 * shared state and installs the hooks; the shell later runs setup_app, which adds the permission
 * records and the menu before it opens "main", then starts timers, deep links, the updater and the
 * inbox. From then on menu choices, window events, run events and links arrive here and are passed
 * to the unit that owns the work. The functions find each other's data through the application's
 * state objects, above all the service origin, so assemble has to come before the rest.
 */
#include "app/lib.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "agent/agent.hpp"
#include "app/autostart.hpp"
#include "app/updater.hpp"
#include "approval/approval.hpp"
#include "approval/cards.hpp"
#include "approval/dialogs.hpp"
#include "approval/grant_commands.hpp"
#include "approval/network.hpp"
#include "approval/terminal_gate.hpp"
#include "base/log.hpp"
#include "base/startup_trace.hpp"
#include "cli/cli_path.hpp"
#include "commands/dispatch.hpp"
#include "connect/cards.hpp"
#include "connect/claude_trust.hpp"
#include "connect/neighbours.hpp"
#include "connect/sign_in.hpp"
#include "host/auth.hpp"
#include "host/host.hpp"
#include "host/inbox.hpp"
#include "host/notify.hpp"
#include "host/suite.hpp"
#include "host/timer.hpp"
#include "launch/launch.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/credential.hpp"
#include "sandbox/footprint.hpp"
#include "service/initiative_list.hpp"
#include "terminal/terminal_pump.hpp"
#include "terminal/terminals.hpp"
#include "workspace/initiative_prepare.hpp"

namespace corvinex::lib {

namespace {

namespace fs = std::filesystem;

// What start-up keeps for the hooks it installs: the service origin and the dispatcher behind the stamp.
const nav::Origin& origin_of(shell::App& app) { return app.state<nav::Origin>(); }

// Null when no runtime is registered; on_menu then skips the work it would have spawned.
runtime::Runtime* runtime_of(shell::App& app) { return app.try_state<runtime::Runtime>(); }

// The window a menu action or a navigation link acts on: the focused suite window, else "main" raised.
std::shared_ptr<shell::Window> acting_window(shell::App& app) {
  // A focused window is returned as it is, without being raised. The result is null when there is
  // neither a focused suite window nor "main", so callers must check it.
  if (auto focused = host::focused_suite(app)) return focused;
  auto main = app.get_window("main");
  if (main) host::raise(*main);
  return main;
}

// The neighbours Connect reaches through start-up: the sandbox's CLI check and probe launches and the Claude
// CLI's own credential, added to the entries that are built already.
connect::Neighbours connect_neighbours() {
  connect::Neighbours neighbours = connect::default_neighbours();
  neighbours.cli_runnable = [](const fs::path& cli, const std::string& path_var,
                               const std::vector<fs::path>& writable) {
    return sandbox::cli_runnable(cli, path_var, writable);
  };
  neighbours.claude_credential = []() { return sandbox::claude_credential(); };
  neighbours.probe_launch = [](shell::App& app, Vendor vendor, const fs::path& cli, std::string_view label,
                               const connect::Secret* token,
                               const std::optional<fs::path>& claude_folder) -> Result<connect::ProbeLaunch> {
    const std::string session = TRY(sandbox::probe_session(label, vendor));
    // The token's text is copied into an object that the launch takes over. Without a token the
    // optional stays empty.
    std::optional<sandbox::OAuthToken> copy;
    if (token) copy.emplace(token->text());
    sandbox::ProxyStarter proxy = [](shell::App& app, const std::string& session, const fs::path& folder,
                                     const std::vector<FolderGrant>& grants,
                                     const std::optional<std::string>& agent) {
      return approval::network_proxy(app, session, folder, grants, agent);
    };
    auto launch = TRY(sandbox::launch_with_auth_config(app, vendor, cli, session, {}, false, std::move(copy),
                                                       std::nullopt, claude_folder, std::nullopt, proxy));
    connect::ProbeLaunch probe;
    // The command is taken out first, because the next line moves the whole launch away. What
    // remains of it lives in `resources`, so whatever the launch owns lasts as long as a copy of
    // that pointer does.
    probe.command = std::move(launch.command);
    probe.resources = std::make_shared<sandbox::Launch>(std::move(launch));
    return probe;
  };
  return neighbours;
}

// The approval cards of the units that show them.
approval::Cards approval_cards() {
  approval::Cards cards;
  // What is called a session here reaches the agent unit as the proposal id that it looks its
  // sessions up by.
  cards.agent_card = [](shell::App& app, std::string_view session, std::string_view command) {
    return agent::approval_card(app, session, command);
  };
  cards.agent_settled = [](shell::App& app, std::string_view session, std::uint64_t card, std::string_view command,
                           bool allowed) { agent::approval_settled(app, session, card, command, allowed); };
  cards.terminal_card = [](shell::App& app, std::string_view session) {
    return terminal::approval_card(app, session);
  };
  cards.terminal_settled = [](shell::App& app, std::string_view session, std::string_view card, bool allowed) {
    terminal::approval_settled(app, session, card, allowed);
  };
  return cards;
}

// Registers a state object and notes its name in one step, so the list assemble returns cannot
// drift from the order of registration.
template <typename T>
void keep(shell::App& app, std::vector<std::string>& names, std::string name, std::shared_ptr<T> state) {
  app.manage(std::move(state));
  names.push_back(std::move(name));
}

void handle_menu_event(shell::App& app, const std::string& id) { on_menu(app, id); }

Result<void> add_records(shell::App& app, const nav::Origin& origin) {
  TRY(terminal::register_capability(app, origin));
  return ok();
}

// Every command the units have, each registered once on the dispatcher.
Result<void> register_commands(dispatch::Dispatcher& dispatcher, runtime::Runtime& runtime) {
  // The first group that fails ends the registration: the groups before it stay registered and
  // those after it are not reached.
  TRY(agent::register_commands(dispatcher));
  TRY(initiative::register_commands(dispatcher, runtime));
  TRY(approval::register_grant_commands(dispatcher));
  TRY(connect::register_commands(dispatcher));
  TRY(claude_trust::register_commands(dispatcher));
  TRY(terminal::register_commands(dispatcher));
  TRY(host::register_commands(dispatcher));
  TRY(timer::register_commands(dispatcher));
  TRY(register_autostart(dispatcher));
  return ok();
}

}  // namespace

std::vector<std::string> assemble(shell::App& app, const nav::Origin& origin,
                                  std::shared_ptr<runtime::Runtime> runtime) {
  // The hook holds the application by reference, so the application must outlive the runtime's use
  // of it.
  runtime->set_main_hook([&app](std::function<void()> work) { return app.post_to_main(std::move(work)); });
  app.manage(runtime);
  // The spawn hook holds a plain pointer to the runtime and does not keep it alive; the share
  // given to app.manage above does.
  auto dispatcher = std::make_shared<dispatch::Dispatcher>(
      origin, [runtime = runtime.get()](asio::awaitable<void> task) { runtime->spawn(std::move(task)); });
  app.manage(dispatcher);
  app.set_authority(dispatch::authority());
  app.manage(std::make_shared<connect::Neighbours>(connect_neighbours()));
  app.manage(std::make_shared<shell::ChildPath>(shell::ChildPath{connect::path_outside_now}));
  app.manage(std::make_shared<approval::GateNeighbours>(approval::desktop_gate_neighbours()));
  app.manage(std::make_shared<approval::Cards>(approval_cards()));

  // Only "main" and the timer pop-out come back where they were.
  app.keep_geometry([](std::string_view label) { return label == "main" || label == "timer"; });
  // The second launch brings "main" forward; its deep links arrive through the deep-link listener.
  app.set_second_launch_handler([](shell::App& app) {
    if (auto main = app.get_window("main")) host::raise(*main);
  });

  // Only objects that pass through keep are named here. Those managed above, such as the runtime
  // and the dispatcher, are not in the returned list.
  std::vector<std::string> names;
  keep(app, names, "Sessions", std::make_shared<agent::Sessions>());
  keep(app, names, "Terminals", std::make_shared<terminal::Terminals>());
  keep(app, names, "Approvals", std::make_shared<approval::Approvals>());
  keep(app, names, "Connections", std::make_shared<connect::Connections>());
  keep(app, names, "Initiatives", std::make_shared<initiative::Initiatives>());

  // The dispatcher is handed over by reference, and the share managed above keeps it alive after
  // this function returns. Its commands are registered further down, before the event loop runs.
  app.set_command_handler(terminal::stamped(app, *dispatcher));

  // origin_of reads this object, so it must be registered before setup_app, a menu choice or a
  // deep link asks for it.
  keep(app, names, "Origin", std::make_shared<nav::Origin>(origin));
  keep(app, names, "NativeFullscreen", std::make_shared<host::NativeFullscreen>());
  keep(app, names, "host::Host", std::make_shared<host::Host>());
  keep(app, names, "host::SuiteOpener",
       std::make_shared<host::SuiteOpener>(host::SuiteOpener{host::open_suite_window}));
  keep(app, names, "auth::Pending", std::make_shared<auth::Pending>());
  keep(app, names, "auth::Connecting", std::make_shared<auth::Connecting>());
  keep(app, names, "inbox::Poke", std::make_shared<inbox::Poke>());
  keep(app, names, "notify::Notices", std::make_shared<notify::Notices>());
  keep(app, names, "terminal::Attention",
       std::make_shared<terminal::Attention>(terminal::Attention{notify_attention}));
  keep(app, names, "updater::Updates", std::make_shared<updater::Updates>());

  // A failure is only logged: the program still starts, with the commands registered up to that
  // point.
  if (auto registered = register_commands(*dispatcher, *runtime); !registered)
    log::diag("page commands incomplete: " + registered.error());

  app.set_menu_event_handler(handle_menu_event);
  app.set_window_event_handler([&app](const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
    handle_window_event(app, window, event);
  });
  app.set_setup(setup_app);
  return names;
}

// Describes one permission for the window "main" on the service's own URLs, and none for local
// pages.
std::string autostart_record(const nav::Origin& origin) {
  json::Ordered record;
  record["identifier"] = std::string(kAutostartRecord);
  record["local"] = false;
  record["windows"] = {"main"};
  record["remote"] = json::Ordered{{"urls", nav::remote_urls(origin, {"/*"})}};
  record["permissions"] = {"allow-desktop-autostart"};
  return json::dump(record);
}

Result<void> setup_app(shell::App& app) {
  const nav::Origin origin = origin_of(app);
  TRY(add_records(app, origin));
  startup_trace::mark("terminal record");
  // The inner TRY passes on a failure to build the menu, the outer one a failure to install it.
  TRY(app.set_menu(TRY(build_menu(app))));
  startup_trace::mark("menu");
  // The records are added before "main" is opened, so that they are in place when its first page
  // loads.
  TRY(app.add_capability(autostart_record(origin)));
  TRY(app.add_capability(host::capability(origin)));
  for (const auto& record : timer::capabilities(origin)) TRY(app.add_capability(record));
  startup_trace::mark("records");

  // Without a configuration folder the path stays empty, and the store is still created and
  // managed.
  std::optional<fs::path> prefs;
  if (auto config = app.config_dir()) prefs = *config / timer::kFileName;
  app.manage(timer::Store::load(std::move(prefs)));
  startup_trace::mark("timer store");
  notify::init(app);
  startup_trace::mark("notifications");

  auto home = url::Url::parse("/home", &origin);
  if (!home) return fail("Cannot resolve /home");
  // Timers, connect and deep links come after this step. A link handled earlier could find no
  // window to act on and would be lost.
  TRY(host::open_window(app, "main", *home));
  startup_trace::mark("main window, first load");
  timer::restore(app, origin);
  (void)auth::arm_connect(app, origin);
  startup_trace::mark("connect armed");

  // Links the program was started with are handled once here; the handler set next takes those
  // that arrive while it runs.
  if (auto links = app.start_deep_links(); links && !links->empty()) open_deep_links(app, *links);
  app.set_deep_link_handler([](shell::App& app, std::vector<std::string> urls) { open_deep_links(app, urls); });

  updater::start(app);
  startup_trace::mark("updater");

  connect::refresh(app, Vendor::Claude);
  inbox::start(app, origin, agent::propose);
  startup_trace::mark("setup done");
  return ok();
}

void handle_run_event(shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    // A request that carries no status counts as 0.
    case shell::RunEvent::Kind::ExitRequested:
      // An install in progress holds the quit back and carries it out itself when it ends.
      if (updater::exit_requested(app, event.code.value_or(0))) event.prevent_exit();
      break;
    case shell::RunEvent::Kind::Exit:
      // A question left open would hold the program in its dialog's loop until someone answered it: every one
      // is answered "deny", as the user's "Deny" would be, and nothing asks any more.
      approval::end_dialogs(app);
      terminal::close_all(app, true);
      // Queued preference writes land before the process ends or a new version starts.
      if (auto* store = app.try_state<timer::Store>()) store->wait_idle();
      updater::exit(app);
      break;
    case shell::RunEvent::Kind::Reopen:
      if (auto main = app.get_window("main")) host::raise(*main);
      break;
    default:
      break;
  }
}

void open_deep_links(shell::App& app, const std::vector<std::string>& urls) {
  const nav::Origin origin = origin_of(app);
  std::vector<url::Url> links;
  // Text that does not parse as a URL is left out silently.
  for (const auto& text : urls)
    if (auto link = url::Url::parse(text)) links.push_back(std::move(*link));

  // The whole delivery is searched first, so a sign-in link wins wherever it stands in the list.
  bool sign_in = false;
  for (const auto& link : links)
    if (link.scheme() == "pintel" && link.host() == "auth") sign_in = true;
  if (sign_in) {
    // The first link that yields a code finishes the sign-in. If none does, the delivery ends here
    // and its other links are not followed.
    for (const auto& link : links) {
      if (auto code = nav::auth_code(link)) {
        auth::finish(app, origin, *code);
        return;
      }
    }
    return;
  }
  for (const auto& link : links) {
    if (auto back = nav::connect_return(link)) {
      auth::finish_connect(app, origin, *back);
      return;
    }
  }
  // Walks backwards so that the last usable link wins: of three links where the third has no
  // target, the second is opened and the first is never looked at.
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    auto target = nav::deep_link_target(origin, *link);
    if (!target) continue;
    auto window = acting_window(app);
    if (!window) return;
    host::raise(*window);
    // A link given at start meets "main" still loading its first page, which would drop the route.
    host::after_first_page(app, window->label(), [window, origin, target = *target] {
      (void)nav::client_navigate(window->webview(), origin, target);
    });
    return;
  }
}

// Gives up quietly when the window is gone or its address cannot be read, since the notification
// needs a page to lead back to.
void notify_attention(shell::App& app, const std::string& label, const std::string& headline,
                      const std::string& body) {
  auto window = app.get_window(label);
  if (!window) return;
  auto shown = window->webview().url();
  if (!shown) return;
  auto url = url::Url::parse(*shown);
  if (!url) return;
  notify::show(app, label, *url, std::nullopt, headline, body);
}

void handle_window_event(shell::App& app, const std::shared_ptr<shell::Window>& window, shell::WindowEvent& event) {
  // The check mark follows changes made outside the program (desktop settings) whenever a window is entered.
  if (event.kind == shell::WindowEvent::Kind::Focused && event.focused) (void)autostart::sync(app);
  host::handle_window_event(app, window, event);
}

// ---- The application menu

Result<shell::Menu> build_menu(shell::App& app) {
  using shell::MenuItem;
  shell::Menu menu = app.default_menu();
  auto login = app.login_item_enabled();
  // A login item that cannot be read shows as unchecked and does not stop the menu from being
  // built.
  const bool checked = login.ok() && *login;
  MenuItem autostart = MenuItem::check(std::string(autostart::kMenuId), "Open at Login", checked);
  MenuItem updates = MenuItem::item("updates", "Check for Updates…");

  if (!menu.items.empty() && menu.items.front().kind == MenuItem::Kind::Submenu) {
    auto& items = menu.items.front().items;
    // The new items go behind the first entry, or to the front of an empty submenu: A, B becomes
    // A, updates, separator, login item, B.
    auto at = items.begin() + (items.empty() ? 0 : 1);
    items.insert(at, {updates, MenuItem::separator(), autostart});
  }

  MenuItem new_window = MenuItem::item("new_window", "New Window", "CmdOrCtrl+N");
  auto file = std::find_if(menu.items.begin(), menu.items.end(), [](const MenuItem& item) {
    return item.kind == MenuItem::Kind::Submenu && item.title == "File";
  });
  if (file != menu.items.end()) {
    file->items.insert(file->items.begin(), new_window);
  } else {
    // A missing File menu is placed second, or first when the menu bar is empty.
    auto at = menu.items.begin() + (menu.items.empty() ? 0 : 1);
    menu.items.insert(at, MenuItem::submenu("file", "File", {new_window}));
  }

  // The front submenu is fetched again, because inserting File may have moved the elements of the
  // menu. Its closing predefined item gives way to one with the id "quit", so that the choice
  // reaches on_menu and goes through the updater. If the last item is of another kind, nothing is
  // replaced.
  if (!menu.items.empty() && menu.items.front().kind == MenuItem::Kind::Submenu) {
    auto& items = menu.items.front().items;
    if (!items.empty() && items.back().kind == MenuItem::Kind::Predefined) {
      items.pop_back();
      items.push_back(MenuItem::item("quit", "Quit Corvinex", "CmdOrCtrl+Q"));
    }
  }

  std::vector<MenuItem> go{MenuItem::item("back", "Back", "CmdOrCtrl+["),
                           MenuItem::item("forward", "Forward", "CmdOrCtrl+]"),
                           MenuItem::item("reload", "Reload", "CmdOrCtrl+R"), MenuItem::separator()};
  // Ids count from 0 and shortcuts from 1: Home is "app:0" with Alt+1, and People is "app:7" with
  // Alt+8. A tenth row would ask for a key named "10".
  for (std::size_t n = 0; n < kGoTable.size(); ++n)
    go.push_back(MenuItem::item("app:" + std::to_string(n), std::string(kGoTable[n].title),
                                "CmdOrCtrl+Alt+" + std::to_string(n + 1)));
  go.push_back(MenuItem::item("agent", "Local Agent"));
  menu.items.push_back(MenuItem::submenu("go", "Go", std::move(go)));
  return menu;
}

// Reads back the ids build_menu writes: "app:3" gives 3, the Chat row, and "app:+2" gives 2, while
// "app:" and "app:8" give nothing.
std::optional<std::size_t> go_index(std::string_view id) {
  if (!id.starts_with("app:")) return std::nullopt;
  std::string_view rest = id.substr(4);
  // std::from_chars accepts no plus sign, so one is removed here. A second one is left in place
  // and makes the parse fail.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The end check turns away trailing text such as "3x", and a number too large for 64 bits sets
  // the error.
  if (error != std::errc() || end != rest.data() + rest.size() || rest.front() == '-') return std::nullopt;
  if (value >= kGoTable.size()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

namespace {

// "/home" on the service origin, with the source window's plain "ws" parameter when it shows an app URL.
url::Url new_window_url(shell::App& app, const nav::Origin& origin) {
  // Dereferenced without a check because setup_app parses the same address and returns an error
  // when that fails.
  url::Url home = *url::Url::parse("/home", &origin);
  // Unlike acting_window, this only reads from the window and does not raise "main".
  auto source = host::focused_suite(app);
  if (!source) source = app.get_window("main");
  if (!source) return home;
  auto shown = source->webview().url();
  if (!shown) return home;
  auto url = url::Url::parse(*shown);
  if (!url || !nav::is_app_url(origin, *url) || !url->query()) return home;
  // Only the first "ws" counts: "?x=1&ws=abc&ws=def" leads to "/home?ws=abc" if plain_id accepts
  // "abc". If it does not, "def" is not tried and the plain "/home" is used.
  for (const auto& [name, value] : url::form_parse(*url->query())) {
    if (name != "ws") continue;
    if (timer::plain_id(value)) home.append_query_pair("ws", value);
    break;
  }
  return home;
}

}  // namespace

// An id that matches no branch, including an "app:" id outside the table, does nothing.
void on_menu(shell::App& app, const std::string& id) {
  const nav::Origin origin = origin_of(app);
  if (id == "quit") {
    updater::quit(app);
  } else if (id == "updates") {
    updater::check_now(app);
  } else if (id == "autostart") {
    // The new value is the opposite of the login item as just read, not of the check mark, which
    // may be out of date. When the read fails nothing is changed, and the mark the click flipped
    // is put back.
    if (auto state = autostart::sync(app)) {
      (void)autostart::set(app, !*state);
    } else {
      autostart::restore_menu(app);
    }
  } else if (id == "new_window") {
    url::Url url = new_window_url(app, origin);
    // The application and the URL are passed as parameters because a coroutine copies its
    // parameters into its own frame. Captures would stay in the temporary lambda, which is gone
    // before a suspended task resumes.
    if (auto* runtime = runtime_of(app))
      runtime->spawn([](shell::App* app, url::Url url) -> asio::awaitable<void> {
        (void)host::open_suite(*app, url);
        co_return;
      }(&app, std::move(url)));
  } else if (id == "back" || id == "forward" || id == "reload") {
    auto window = acting_window(app);
    if (!window) return;
    const char* script = id == "back" ? "history.back()" : id == "forward" ? "history.forward()" : "location.reload()";
    (void)window->webview().evaluate_script(script);
  } else if (id == "agent") {
    // Windows are never built from inside the menu hook.
    if (auto* runtime = runtime_of(app))
      runtime->spawn([](shell::App* app) -> asio::awaitable<void> {
        (void)agent::open(*app);
        co_return;
      }(&app));
  } else if (auto index = go_index(id)) {
    auto window = acting_window(app);
    if (!window) return;
    // go_index has already kept the index below the table's size, so the row exists.
    auto url = url::Url::parse(kGoTable[*index].path, &origin);
    if (url) (void)nav::client_navigate(window->webview(), origin, *url);
  }
}

Result<void> register_autostart(dispatch::Dispatcher& dispatcher) {
  return dispatcher.handle_now("desktop_autostart", [](dispatch::Call& call) -> shell::Answer {
    // With the flag the login item is set; without it the state is only read and mirrored. Both
    // ways answer with the state read back as a plain boolean.
    auto enabled = call.args.optional_flag("enabled");
    auto state = enabled ? autostart::set(*call.app, *enabled) : autostart::sync(*call.app);
    if (!state) return fail(std::move(state).error());
    return json::Ordered(*state);
  });
}

void raise_open_file_limit() {
  rlimit limit{};
  // Also stops when the soft limit has already reached the hard one, as there is nothing left to
  // raise.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // Only the soft limit changes, which needs no privilege: 1,024 with a hard limit of 4,096
  // becomes 4,096.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace corvinex::lib
