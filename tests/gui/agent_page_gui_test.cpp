// The Local Agent page itself in the real WebKitGTK window: served from the compiled page table under its own
// policy, its script and style sheet load, it asks for its cards, agents and sessions through the real
// bridge, a chat push draws a panel, and only a real click (xdotool) acts while a script-made click does
// nothing.
#include <cstdlib>

#include "gui_fixture.hpp"
#include "x_windows.hpp"

namespace corvinex::testing {
namespace {

class AgentPageGui : public GuiTest {
 protected:
  bool handle(const shell::Invoke& invoke) override {
    reports_.call(invoke);
    const auto& command = invoke.command;
    if (command == "agent_status")
      invoke.resolver.resolve(
          json::Json::array({{{"vendor", "claude"}, {"name", "Claude"}, {"state", "not_connected"}}}));
    else if (command == "list_agent_profiles" || command == "list_sessions" || command == "select_scope")
      invoke.resolver.resolve(json::Json::array());
    else if (command == "onboard")
      invoke.resolver.resolve("/home/u/Corvinex");
    else if (command == "list_initiatives")
      invoke.resolver.resolve({{"initiatives", json::Json::array()}, {"can_create", false}});
    else if (command == "report")
      invoke.resolver.resolve(nullptr);
    else
      return false;
    return true;
  }

  std::size_t count(const std::string& command) {
    std::size_t n = 0;
    for (const auto& call : reports_.calls()) n += call.command == command;
    return n;
  }

  // Evaluates `value` in the page (a promise is awaited) and reports it under `what`.
  std::optional<json::Json> read(shell::Window& window, const std::string& what, const std::string& value) {
    auto script = "Promise.resolve(" + value +
                  ").then((value) => window.__corvinexShell.invoke('report', {what: '" + what + "', value}))";
    if (!window.webview().evaluate_script(script).ok()) return std::nullopt;
    return reports_.wait(what, std::chrono::seconds(60));
  }
};

TEST_F(AgentPageGui, LoadsUnderItsPolicyAndActsOnRealClicksOnly) {
  grant({"report", "agent_status", "list_agent_profiles", "list_sessions", "onboard", "list_initiatives",
         "select_scope"},
        "agent");
  auto compiled = context_.pages;
  app_->set_local_pages([compiled](std::string_view path) -> Result<shell::LocalPage> {
    auto page = TRY(compiled.serve(path));
    return shell::LocalPage{page.bytes, page.content_type};
  });
  run([&] {
    shell::WindowSettings settings;
    settings.label = "agent";
    settings.title = "agent page under test";
    settings.url = shell::local_page_url("/agent.html");
    settings.inner_size = shell::LogicalSize{780, 620};
    auto window = this->window(settings);
    ASSERT_TRUE(window);

    // The page's own script ran: it asked for what it shows at load.
    ASSERT_TRUE(eventually(
        [&] { return count("agent_status") && count("list_agent_profiles") && count("list_sessions"); },
        std::chrono::seconds(60)));
    auto view = read(*window, "view", R"(new Promise((done) => {
      const poll = () => document.querySelector("#cards .card-status") ? done() : setTimeout(poll, 50);
      poll();
    }).then(() => ({
      background: getComputedStyle(document.body).backgroundColor,
      card: document.querySelector("#cards .card-status") && document.querySelector("#cards .card-status").textContent,
      renderChat: typeof window.renderChat })))");
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["background"], "rgb(17, 17, 19)") << view->dump();  // the style sheet applied
    EXPECT_EQ((*view)["card"], "Not connected");
    EXPECT_EQ((*view)["renderChat"], "function");

    // A push as the application sends it, with a line separator escaped in the script text.
    ASSERT_TRUE(window->webview()
                    .evaluate_script(
                        R"(window.renderChat?.({"session":"session-1","update":)"
                        R"({"initiative":"Launch\u2028<b>now</b>","kind":"started","vendor":"Claude"}}))")
                    .ok());
    auto heading = read(*window, "heading", R"(document.querySelector(".chat h3").textContent)");
    ASSERT_TRUE(heading);
    EXPECT_EQ(*heading, "Launch\u2028<b>now</b>");

    // A script-made click on "Set up ~/Corvinex" does nothing; a real click there onboards.
    // Positions are read only after two frames: the page may not have drawn its first frame yet (a cold or
    // busy machine), and that frame still owes it the scroll that reveals the chat field focused above.
    auto where = read(*window, "where", R"((async () => {
      window.__drawn = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      await window.__drawn();
      const button = document.querySelector("#onboard");
      button.scrollIntoView({ block: "center" });
      button.click();
      await window.__drawn();
      window.__pointer = null;
      document.addEventListener("mousemove",
        (e) => (window.__pointer = [e.clientX, e.clientY, button.contains(e.target)]), true);
      const box = button.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    })())");
    ASSERT_TRUE(where && where->size() == 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("onboard"), 0u);
    // The web view need not sit at the X window's corner (decorations, borders): a first move shows where the
    // pointer lands in the page, and the click goes where the button is.
    int x = (*where)[0].get<int>(), y = (*where)[1].get<int>();
    auto page_window = await_window(named("agent page under test"));
    ASSERT_TRUE(page_window) << page_window.seen;
    ASSERT_TRUE(activate(page_window.id));
    std::string move = "xdotool mousemove --window " + page_window.id + " --sync " + std::to_string(x) + " " +
                       std::to_string(y) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(move.c_str()), 0) << move;
    // How far the pointer is from the button's centre, read once the page has drawn what the move changed.
    auto landed = read(*window, "landed", R"(new Promise((done) => {
      const poll = () => {
        if (!window.__pointer) return setTimeout(poll, 50);
        window.__drawn().then(() => {
          const box = document.querySelector("#onboard").getBoundingClientRect();
          const off = [Math.round(box.left + box.width / 2 - window.__pointer[0]),
                       Math.round(box.top + box.height / 2 - window.__pointer[1])];
          if (off[0] || off[1]) window.__pointer = null;  // the move by that offset sets it again
          done(off);
        });
      };
      poll();
    }))");
    ASSERT_TRUE(landed && landed->size() == 2);
    int dx = (*landed)[0].get<int>(), dy = (*landed)[1].get<int>();
    if (dx || dy) {
      std::string by =
          "xdotool mousemove_relative --sync -- " + std::to_string(dx) + " " + std::to_string(dy);
      EXPECT_EQ(std::system(by.c_str()), 0) << by;
    }
    // The press goes only once the page has taken the motion over the button.
    auto over = read(*window, "over", R"(new Promise((done) => {
      const poll = () => (window.__pointer ? done(window.__pointer[2]) : setTimeout(poll, 50));
      poll();
    }))");
    ASSERT_TRUE(over);
    ASSERT_EQ(*over, true) << "the pointer is not over the button";
    std::string click = "xdotool mousedown 1 && sleep 0.1 && xdotool mouseup 1";
    EXPECT_EQ(std::system(click.c_str()), 0) << click;
    EXPECT_TRUE(eventually([&] { return count("onboard") == 1 && count("list_initiatives") == 1; },
                           std::chrono::seconds(60)));
    auto status = read(*window, "status", R"(document.querySelector("#status").textContent)");
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "Your agents can use /home/u/Corvinex.");

    // Nothing the page did broke its policy: a refused load would have been reported to the console as an
    // error, and the page would not have run at all.
    for (const auto& call : reports_.calls()) EXPECT_EQ(call.url, "corvinex://localhost/agent.html");
  });
}

}  // namespace
}  // namespace corvinex::testing
