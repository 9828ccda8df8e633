/*
 * Calls the agent session commands by name with JSON arguments, the way a page does: the headless
 * app checks the caller against the permission list, the dispatcher picks the handler, and its
 * task runs on the runtime. The tests put real /bin/sh children straight into the shared session
 * registry, then judge answers and timing.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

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
  // The lambda reads rt through this whenever a task arrives. Members are destroyed in reverse
  // order, so the dispatcher must stay declared after the runtime.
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

  // Registers a running child without going through the start command. The default script swallows
  // its input, so writes to it succeed.
  void add_session(const std::string& id, const std::string& script = "exec cat > /dev/null") {
    proc::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stdin_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child.ok());
    Session session;
    // The pipe is taken out first, because the next statement moves the child away.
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
  // The array form fills the request by position: session, columns, rows.
  EXPECT_EQ(app.call_command("agent", page, "resize", {{"request", {"session-1", 80, 24}}}).error(),
            "PTY resize requires P1.2 terminal transport");
  EXPECT_FALSE(app.call_command("agent", page, "resize", {{"request", {"session-1", 70000, 24}}}).ok());
  EXPECT_EQ(json::dump(*app.call_command("agent", page, "list_sessions", json::Json::object())).substr(0, 24),
            R"([{"session":"session-1",)");
  // The first kill removes the session from the registry, so the same call again finds nothing.
  EXPECT_EQ(app.call_command("agent", page, "kill", {{"request", {{"session_id", "session-1"}}}})->dump(), "null");
  EXPECT_EQ(app.call_command("agent", page, "kill", {{"request", {{"session_id", "session-1"}}}}).error(),
            "Unknown session");
  EXPECT_EQ(json::dump(*app.call_command("agent", page, "select_scope", {{"request", {{"scope", nullptr}}}})), "[]");
  // Another window on the same page is refused by the permission list before any handler runs.
  EXPECT_EQ(app.call_command("agent-2", page, "list_sessions", json::Json::object()).error(),
            "Command list_sessions not allowed by ACL");
}

TEST_F(CommandsTest, WritesToACliThatNeverReadsLeaveTheBlockingPoolFree) {
  using namespace std::chrono_literals;
  // Longer than a probe below may take. A write holding a pool thread would keep it until about 3
  // s, while the first probe starts at 0.3 s and gives up at 2.3 s, so a blocked pool shows as a
  // failure.
  sessions->input_timeout = 3s;
  add_session("session-1", "exec sleep 1000");  // never reads
  const auto started = std::chrono::steady_clock::now();
  std::vector<shell::headless::PendingCall> writes;
  // 16 inputs of 8000 bytes are 128000 bytes, about twice what a Linux pipe holds by default, so
  // some fit and the rest must wait.
  for (int i = 0; i < 16; ++i)
    writes.push_back(
        app.start_command("agent", page, "write_input",
                          {{"request", {{"session_id", "session-1"}, {"input", std::string(8000, 'x')}}}}));
  // With the pipe full, the writes wait; the runtime's eight pool threads still serve other work at once.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    const auto asked = std::chrono::steady_clock::now();
    // The runtime and the promise are parameters, not captures: the lambda object dies at the end
    // of this statement, while parameters are kept in the coroutine's own frame.
    rt->spawn([](std::shared_ptr<runtime::Runtime> rt,
                 std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
      auto nothing = [] {};
      co_await rt->spawn_blocking(std::move(nothing));
      done->set_value();
    }(rt, done));
    ASSERT_EQ(ran.wait_for(2s), std::future_status::ready) << "the pool is held by the waiting writes";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  }
  // Every write answers by the input timeout: those the pipe took succeed, the rest fail together.
  int taken = 0;
  for (auto& write : writes) {
    auto answer = write.wait(10s);
    if (answer.ok()) {
      ++taken;
    } else {
      EXPECT_TRUE(answer.error() == "Session input failed" || answer.error() == "Session input closed")
          << answer.error();
    }
  }
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 16);
  // The waits must overlap. If each write left over waited its own 3 s in turn, two of them would
  // already pass this 5 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s + 2s);
}

}  // namespace
}  // namespace corvinex::agent
