// The Local Agent window in the real WebKitGTK shell: opened by agent::open, its page served from the local
// page table, commands answered through the real bridge, a sandboxed stand-in session's chat reaching the
// page, a screenshot of the window, and a start that races a burst of in-call list_sessions.
#include <array>
#include <future>

#include "agent/agent.hpp"
#include "connect/cards.hpp"
#include "connect/sign_in.hpp"
#include "gui_fixture.hpp"
#include "window_shot.hpp"
#include "support/session_app.hpp"

namespace corvinex::testing {
namespace {

// A small page in the place of the Local Agent page: it reports what the bridge answers and every chat push,
// through a command that only this test grants.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; background: rgb(32, 96, 64); }</style></head>
<body><script>
const shell = window.__corvinexShell;
const report = (what, value) => shell.invoke("report", { what, value });
window.renderChat = (push) => {
  const u = push.update;
  const detail = u.kind === "event" ? u.event.kind : u.kind === "ended" ? String(u.code) : "";
  report("chat:" + push.session + ":" + u.kind + ":" + detail, u);
};
window.renderProposals = (list) => report("proposals", list);
addEventListener("load", () => {
  shell.invoke("agent_status").then((cards) => report("status", cards), (e) => report("status", "error " + e));
});
window.startAndBurst = (request, count) => {
  const start = shell.invoke("spawn_session", { request });
  const burst = [];
  for (let i = 0; i < count; i++) burst.push(shell.invoke("list_sessions"));
  Promise.allSettled([start, ...burst]).then((all) => report("race", all.map((r) => r.status === "fulfilled" ? r.status : String(r.reason))));
};
</script></body></html>)HTML";

class AgentWindow : public GuiTest {
 protected:
  void serve_everything(SessionApp& world) {
    world.serve(*app_);
    app_->manage(std::make_shared<connect::Connections>());
    EXPECT_TRUE(connect::register_commands(*world.dispatcher).ok());
    // The dispatcher's table grants the Local Agent commands; "report" is this test's own.
    std::vector<std::pair<std::string, shell::acl::Grant>> grants;
    for (const auto& command : {"report", "agent_status", "spawn_session", "list_sessions", "write_input", "kill"})
      grants.push_back({command, shell::acl::Grant{{"agent"}, {}, true, {}}});
    app_->set_authority(std::make_shared<shell::acl::Authority>(std::vector<shell::acl::Permission>{}, grants));
    app_->set_command_handler([this, &world](const shell::Invoke& invoke) {
      if (invoke.command == "report") {
        reports_.call(invoke);
        invoke.resolver.resolve(nullptr);
        return true;
      }
      return world.dispatcher->dispatch_command(*app_, invoke);
    });
    app_->set_local_pages([](std::string_view path) -> Result<shell::LocalPage> {
      if (path == "/agent.html") return shell::LocalPage{kPage, "text/html"};
      return fail("Not found");
    });
  }

  // The service calls take the signed-in user's cookie from the main window, here a hidden one.
  bool open_signed_in_main(SessionApp& world) {
    shell::WindowSettings main;
    main.label = "main";
    main.url = world.service.origin() + "/home";
    main.visible = false;
    auto main_window = window(main);
    if (!main_window) return false;
    return main_window->webview().set_cookie(world.service.session_cookie()).ok();
  }
};

TEST_F(AgentWindow, ASessionsChatReachesThePageThroughTheRealWindow) {
  SessionApp world;
  serve_everything(world);
  world.propose("p1");
  world.propose("p2");
  run([&] {
    ASSERT_TRUE(open_signed_in_main(world));

    ASSERT_TRUE(agent::open(*app_).ok());
    ASSERT_TRUE(agent::open(*app_).ok());  // the second open only shows and focuses
    EXPECT_EQ(app_->windows().size(), 2u);
    auto window = app_->get_window("agent");
    ASSERT_TRUE(window);

    auto status = reports_.wait("status", std::chrono::seconds(60));
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->is_array()) << status->dump();
    EXPECT_EQ((*status)[0]["vendor"], "claude");
    ASSERT_TRUE(reports_.wait("proposals"));  // the page-load hook published them

    // A start from the page, with a burst of in-call list_sessions racing it: every call is answered.
    auto request = SessionApp::spawn_request("p1");
    ASSERT_TRUE(window->webview()
                    .evaluate_script("window.startAndBurst(" + request["request"].dump() + ", 200)")
                    .ok());
    auto race = reports_.wait("race", std::chrono::seconds(120));
    ASSERT_TRUE(race) << "the start or the burst hung";
    for (const auto& outcome : *race) EXPECT_EQ(outcome, "fulfilled") << race->dump();
    ASSERT_TRUE(reports_.wait("chat:session-1:started:", std::chrono::seconds(60)));
    ASSERT_TRUE(reports_.wait("chat:session-1:event:text", std::chrono::seconds(60)));

    // The session's events in the page, then its end with the CLI's status.
    ASSERT_TRUE(window->webview()
                    .evaluate_script(R"(window.__corvinexShell.invoke("write_input", {request: )"
                                     R"({session_id: "session-1", input: "exit 3"}}))")
                    .ok());
    ASSERT_TRUE(reports_.wait("chat:session-1:ended:3", std::chrono::seconds(60)));

    // A screenshot of the real window: the page's green fills it.
    auto path = std::filesystem::path(CORVINEX_BUILD_DIR) / "agent-window.png";
    std::array<int, 3> centre{};
    EXPECT_TRUE(eventually([&] {
      auto shot = window_shot(window->webview(), path);
      if (!shot) return false;
      centre = *shot;
      return centre == std::array<int, 3>{32, 96, 64};
    }));
    EXPECT_TRUE(std::filesystem::exists(path));

    // Navigating elsewhere is cancelled: the page stays the Local Agent page.
    ASSERT_TRUE(window->webview().evaluate_script("location.href = 'corvinex://localhost/index.html'").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(window->webview().url().value_or(""), "corvinex://localhost/agent.html");
  });
}

// The shipped Local Agent page from the compiled page table: its bridge answers, and a session started
// beside it gets a chat panel that shows the CLI's events.
TEST_F(AgentWindow, TheShippedPageShowsASessionsEventsInItsPanel) {
  SessionApp world;
  serve_everything(world);
  app_->set_local_pages([pages = context_.pages](std::string_view path) -> Result<shell::LocalPage> {
    auto page = TRY(pages.serve(path));
    return shell::LocalPage{page.bytes, page.content_type};
  });
  world.propose("p1");
  run([&] {
    ASSERT_TRUE(open_signed_in_main(world));
    ASSERT_TRUE(agent::open(*app_).ok());
    auto page = app_->get_window("agent");
    ASSERT_TRUE(page);
    ASSERT_TRUE(eventually([&] { return page->webview().url().value_or("") == "corvinex://localhost/agent.html"; }));

    auto ask = [&](const std::string& what, const std::string& expression) {
      return page->webview().evaluate_script("Promise.resolve().then(() => " + expression +
                                             ").then((v) => window.__corvinexShell.invoke('report', {what: '" + what +
                                             "', value: v}), (e) => window.__corvinexShell.invoke('report', {what: '" +
                                             what + "', value: 'error ' + e}))");
    };
    // The page's own script has run once its chat function is there.
    ASSERT_TRUE(eventually([&] {
      (void)ask("ready", "typeof window.renderChat");
      auto ready = reports_.wait("ready", std::chrono::seconds(2));
      return ready && *ready == "function";
    }));
    ASSERT_TRUE(ask("status", "window.__corvinexShell.invoke('agent_status')").ok());
    auto status = reports_.wait("status", std::chrono::seconds(60));
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->is_array()) << status->dump();

    auto request = SessionApp::spawn_request("p1");
    ASSERT_TRUE(ask("spawned", "window.__corvinexShell.invoke('spawn_session', " + request.dump() + ")").ok());
    auto spawned = reports_.wait("spawned", std::chrono::seconds(120));
    ASSERT_TRUE(spawned);
    ASSERT_EQ(*spawned, "session-1");
    ASSERT_TRUE(page->webview()
                    .evaluate_script(R"(window.__corvinexShell.invoke("write_input", {request: )"
                                     R"({session_id: "session-1", input: "tools"}}))")
                    .ok());
    // The panel's log holds the CLI's first text and the tool call's detail once they have been pushed.
    int round = 0;
    std::string text;
    EXPECT_TRUE(eventually(
        [&] {
          const std::string what = "panel-" + std::to_string(++round);
          (void)ask(what, "[...document.querySelectorAll('section.chat')].map((s) => s.textContent).join('|')");
          auto shown = reports_.wait(what, std::chrono::seconds(5));
          text = shown && shown->is_string() ? shown->get<std::string>() : "";
          return text.find("ready") != std::string::npos && text.find("ls -la") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << text;
    auto path = std::filesystem::path(CORVINEX_BUILD_DIR) / "agent-page.png";
    EXPECT_TRUE(window_shot(page->webview(), path).has_value());
    EXPECT_TRUE(std::filesystem::exists(path));
  });
}

}  // namespace
}  // namespace corvinex::testing
