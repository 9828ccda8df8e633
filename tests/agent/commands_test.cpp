#include <gtest/gtest.h>
#include <signal.h>

#include "agent/agent.hpp"
#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"

namespace corvinex::agent {
namespace {

// The session commands behind the real dispatcher and permission list, with tasks on a real runtime.
struct CommandsTest : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app;
  nav::Origin origin = nav::origin_from(std::nullopt);
  dispatch::Dispatcher dispatcher{origin, [this](asio::awaitable<void> task) { rt->spawn(std::move(task)); }};
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  const std::string page = shell::local_page_url("/agent.html");

  CommandsTest() {
    ::signal(SIGPIPE, SIG_IGN);
    app.manage(rt);
    app.manage(sessions);
    app.set_authority(dispatch::authority());
    app.set_command_handler([this](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app, invoke); });
    EXPECT_TRUE(register_commands(dispatcher).ok());
    EXPECT_FALSE(register_commands(dispatcher).ok());  // a second handler is refused
  }

  void add_session(const std::string& id) {
    proc::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "exec cat > /dev/null"};
    command.stdin_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child.ok());
    Session session;
    session.input = std::make_shared<SessionInput>(std::move(child->stdin_pipe()));
    session.child = std::make_unique<proc::Child>(std::move(*child));
    (*sessions->inner.lock())->sessions.emplace(id, std::move(session));
  }
};

TEST_F(CommandsTest, RoutesRequestsAndRefusesOtherWindows) {
  add_session("session-1");
  auto written = app.call_command("agent", page, "write_input",
                                  {{"request", {{"session_id", "session-1"}, {"input", "hello"}}}});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(written->is_null());
  EXPECT_EQ(app.call_command("agent", page, "resize", {{"request", {"session-1", 80, 24}}}).error(),
            "PTY resize requires P1.2 terminal transport");
  EXPECT_FALSE(app.call_command("agent", page, "resize", {{"request", {"session-1", 70000, 24}}}).ok());
  EXPECT_EQ(json::dump(*app.call_command("agent", page, "list_sessions", json::Json::object())).substr(0, 24),
            R"([{"session":"session-1",)");
  EXPECT_EQ(app.call_command("agent", page, "kill", {{"request", {{"session_id", "session-1"}}}})->dump(), "null");
  EXPECT_EQ(app.call_command("agent", page, "kill", {{"request", {{"session_id", "session-1"}}}}).error(),
            "Unknown session");
  EXPECT_EQ(json::dump(*app.call_command("agent", page, "select_scope", {{"request", {{"scope", nullptr}}}})), "[]");
  // Another window on the same page is refused by the permission list before any handler runs.
  EXPECT_EQ(app.call_command("agent-2", page, "list_sessions", json::Json::object()).error(),
            "Command list_sessions not allowed by ACL");
}

}  // namespace
}  // namespace corvinex::agent
