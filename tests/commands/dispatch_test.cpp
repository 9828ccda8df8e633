/*
 * Tests the path of a command from a window to its handler: name lookup, arguments, caller rule,
 * state and request record, then the handler and its answer. The CallerRules tests call
 * check_caller directly with tables of windows and pages. The Fixture tests send calls through a
 * headless shell into a Dispatcher, whose task handlers run on a separate asio thread, so their
 * answers arrive after dispatch has returned. The last test counts the command table itself, which
 * decides what may be registered and how.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "shell/headless/headless.hpp"

namespace corvinex::dispatch {
namespace {

using shell::headless::HeadlessApp;

const nav::Origin kOrigin = nav::builtin_origin();

// ---- The caller rules over every window kind and kind of page.

TEST(CallerRules, EveryRuleOverEveryWindowAndPage) {
  // Covers each label the rules know and near misses such as "agent-2", which must not pass as the
  // agent window.
  const std::vector<std::string> windows = {"main", "suite-3", "preview-1", "embed-main-notes",
                                            "timer", "agent", "agent-2"};
  struct Page {
    const char* name;
    std::optional<std::string> url;
  };
  // The name keys the allowed sets below. The last two pages have no usable origin: one has no URL
  // at all, the other has text that does not parse.
  const std::vector<Page> pages = {
      {"service", "https://corvinex.io/home?ws=1"},
      {"app-host", "https://app.corvinex.io/inbox"},
      {"timer-page", "https://corvinex.io/task/timer-popout?task=T1"},
      {"other-site", "https://example.com/home"},
      {"local", "corvinex://localhost/agent.html"},
      {"unreadable", std::nullopt},
      {"unparsable", "not a url"},
  };
  struct Expect {
    Rule rule;
    const char* command;
    const char* refusal;
    // Every window and page pair not listed here must be refused, so a pair that becomes allowed
    // has to be added.
    std::set<std::pair<std::string, std::string>> allowed;  // (window, page)
  };
  // Terminal differs from MainApp only in refusing the app host. The two MainApp rows accept the
  // same callers but answer different texts, so the refusal depends on the command name as well as
  // on the rule.
  const std::vector<Expect> expectations = {
      {Rule::LocalAgent, "kill", "Local agent window required", {{"agent", "local"}}},
      {Rule::SuiteHost,
       "desktop_open_window",
       "Corvinex app window required",
       {{"main", "service"},
        {"main", "app-host"},
        {"main", "timer-page"},
        {"suite-3", "service"},
        {"suite-3", "app-host"},
        {"suite-3", "timer-page"}}},
      {Rule::Terminal, "terminal_list", "Main app origin required", {{"main", "service"}, {"main", "timer-page"}}},
      {Rule::MainApp,
       "desktop_autostart",
       "Main app origin required",
       {{"main", "service"}, {"main", "app-host"}, {"main", "timer-page"}}},
      {Rule::MainApp,
       "desktop_timer_popout",
       "Not allowed from this window",
       {{"main", "service"}, {"main", "app-host"}, {"main", "timer-page"}}},
      {Rule::TimerWindow, "desktop_timer_on_top", "Not allowed from this window", {{"timer", "timer-page"}}},
  };
  for (const auto& expect : expectations) {
    for (const auto& window : windows) {
      for (const auto& page : pages) {
        auto result = check_caller(expect.rule, expect.command, window, page.url, kOrigin);
        std::string where = std::string(expect.command) + " from " + window + " on " + page.name;
        // An unusable URL is reported before the rule's own refusal: even "suite-3" calling a
        // LocalAgent command gets "Cannot verify origin" on the unparsable page, not "Local agent
        // window required".
        if (expect.allowed.contains({window, page.name})) {
          EXPECT_TRUE(result.ok()) << where << ": " << result.error();
        } else if (!page.url || std::string_view(page.name) == "unparsable") {
          ASSERT_FALSE(result.ok()) << where;
          EXPECT_EQ(result.error(), "Cannot verify origin") << where;
        } else {
          ASSERT_FALSE(result.ok()) << where;
          EXPECT_EQ(result.error(), expect.refusal) << where;
        }
      }
    }
  }
}

// A suite label needs at least one digit and nothing but digits after the hyphen; leading zeros
// and twelve digits pass, so the number need not fit 32 bits. Local pages must match the exact
// path, where a query or fragment does no harm but a trailing slash or a port does. Terminal looks
// at scheme, host and port, so port 444 fails while a user name passes; TimerWindow refuses the
// user name.
TEST(CallerRules, LabelsAndPagesAtTheEdges) {
  struct Case {
    Rule rule;
    const char* label;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {Rule::SuiteHost, "suite-0", "https://corvinex.io/", true},
      {Rule::SuiteHost, "suite-007", "https://corvinex.io/", true},
      {Rule::SuiteHost, "suite-123456789012", "https://corvinex.io/", true},
      {Rule::SuiteHost, "suite-", "https://corvinex.io/", false},
      {Rule::SuiteHost, "suite-1a", "https://corvinex.io/", false},
      {Rule::SuiteHost, "Suite-1", "https://corvinex.io/", false},
      {Rule::SuiteHost, "main", "https://user:pw@corvinex.io/home", false},
      {Rule::SuiteHost, "main", "http://corvinex.io/home", false},
      {Rule::Terminal, "main", "https://corvinex.io:444/home", false},
      {Rule::Terminal, "main", "https://user@corvinex.io/home", true},
      {Rule::LocalAgent, "agent", "corvinex://localhost/agent.html?x=1#y", true},
      {Rule::LocalAgent, "agent", "corvinex://localhost/agent.html/", false},
      {Rule::LocalAgent, "agent", "corvinex://localhost/index.html", false},
      {Rule::LocalAgent, "agent", "corvinex://localhost:80/agent.html", false},
      {Rule::LocalAgent, "agent", "corvinex://u:p@localhost/agent.html", false},
      {Rule::LocalAgent, "agent", "corvinex://localhost.example/agent.html", false},
      {Rule::LocalAgent, "agent", "https://corvinex.io/agent.html", false},
      {Rule::LocalAgent, "agents", "corvinex://localhost/agent.html", false},
      {Rule::TimerWindow, "timer", "https://corvinex.io/task/timer-popout", true},
      {Rule::TimerWindow, "timer", "https://www.corvinex.io/task/timer-popout?x", true},
      {Rule::TimerWindow, "timer", "https://corvinex.io/task/timer-popout/x", false},
      {Rule::TimerWindow, "timer", "https://u@corvinex.io/task/timer-popout", false},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared here, so the made-up command name does not matter; refusal texts
    // are covered by the table above.
    EXPECT_EQ(check_caller(c.rule, "any", c.label, std::string(c.url), kOrigin).ok(), c.allowed)
        << c.label << " " << c.url;
  }
}

// ---- The dispatcher in front of a headless shell, tasks on an asio loop of the test's own.

class Loop {
 public:
  // The work guard keeps run() from returning while no task is queued; without it the thread could
  // end before the first command arrives.
  Loop() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  // stop() makes run() return even if a task is still waiting, for example on a timer that never
  // expires. The join must come before the members are destroyed, since the thread uses context_
  // until then.
  ~Loop() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  // Tasks run on this loop's thread, not on the one that dispatches, so handlers and test code
  // share data across threads. The returned function holds a pointer to this Loop and must not be
  // called after it is gone.
  Dispatcher::Spawn spawn() {
    return [this](asio::awaitable<void> task) { asio::co_spawn(context_, std::move(task), asio::detached); };
  }
  asio::io_context& context() { return context_; }

 private:
  // Order matters: the guard is made from the context, and the thread comes last because it starts
  // running the context as soon as it is constructed.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Members are destroyed in reverse order, so the dispatcher and the shell go first and the loop's
// thread is joined last.
struct Fixture : ::testing::Test {
  Loop loop;  // declared first: outlives the dispatcher's tasks
  HeadlessApp app;
  Dispatcher dispatcher{kOrigin, loop.spawn()};

  Fixture() {
    // The permission records are not under test here: one record admits every command on every page used.
    app.set_authority(authority());
    // With the shell's permission check admitting everything used here, a refusal seen in these
    // tests comes from the dispatcher, not from a missing permission.
    json::Json record = {{"identifier", "everything"}, {"windows", {"*"}}, {"local", true}};
    for (const auto& command : commands()) {
      // Builds the identifier the permission list uses: desktop_timer_on_top becomes
      // allow-desktop-timer-on-top.
      std::string name = "allow-" + std::string(command.name);
      std::replace(name.begin(), name.end(), '_', '-');
      // The first push_back turns the missing "permissions" entry into an array.
      record["permissions"].push_back(name);
    }
    record["remote"]["urls"] = nav::remote_urls(kOrigin, {"/*"});
    EXPECT_TRUE(app.add_capability(record.dump()).ok());
    // The handler looks up the dispatcher member at call time, so tests can register commands
    // after this constructor has run.
    app.set_command_handler([this](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app, invoke); });
  }

  // Sends a call and returns its answer. A window is created once per label and reused, and its
  // own URL is set to the call's URL each time, so that both agree. Tests that need the two to
  // differ call the app directly.
  shell::Answer call(const std::string& label, const std::string& url, const std::string& command,
                     json::Json args) {
    auto window = app.window(label);
    if (!window) window = app.add_window(label, url);
    window->set_url(url);
    return app.call_command(label, url, command, std::move(args));
  }
};

// The reader given for "kill" accepts anything, so only the name can decide the outcome; an empty
// state name with a null check asks for no state.
TEST_F(Fixture, NamesMatchExactlyOrTheShellRefusesThem) {
  ASSERT_TRUE(dispatcher.handle_now("kill", [](Call&) { return shell::Answer(json::Ordered("killed")); },
                                    {"", nullptr, [](const json::Json&) { return std::optional<std::any>(0); }})
                  .ok());
  for (const char* name : {"Kill", "kill ", " kill", "KILL", "kil", "list", "kill\n", "plugin:kill"}) {
    // Goes to the dispatcher directly instead of through the shell, so a false result shows that
    // the dispatcher itself did not take the name. The resolver drops any answer.
    shell::Invoke invoke{name, json::Json::object(), app.add_window("agent", "corvinex://localhost/agent.html"),
                         "corvinex://localhost/agent.html", shell::Resolver([](shell::Answer) {})};
    EXPECT_FALSE(dispatcher.dispatch_command(app, invoke)) << name;
  }
  // A known command whose handler is not built yet is unknown as well.
  auto unbuilt = call("main", "https://corvinex.io/home", "terminal_list", json::Json::object());
  ASSERT_FALSE(unbuilt.ok());
  // The permission record admits terminal_list, hence "not found" and not the ACL refusal.
  EXPECT_EQ(unbuilt.error(), "Command terminal_list not found");

  auto known = call("agent", "corvinex://localhost/agent.html", "kill", {{"request", {{"session_id", "s"}}}});
  ASSERT_TRUE(known.ok()) << known.error();
}

// The handler echoes what u16 returned, so the rows show both ends of the range: 0 and 65535 pass,
// while -1, 70000, the float 80.0 and the string "80" do not.
TEST_F(Fixture, ArgumentsAreReadBeforeTheCallerRule) {
  ASSERT_TRUE(dispatcher
                  .handle_now("terminal_resize",
                              [](Call& c) {
                                return shell::Answer(json::Ordered{{"cols", c.args.u16("cols")},
                                                                   {"rows", c.args.u16("rows")}});
                              })
                  .ok());
  struct Case {
    const char* label;
    json::Json args;
    // Either the dumped JSON of a success or the error text of a refusal.
    const char* answer;
  };
  // Arguments are checked in the order id, cols, rows, so a null in place of the whole object is
  // blamed on id. The two "suite-1" rows prove the order of checks: with bad cols that window gets
  // the argument error, and only with good arguments the caller refusal.
  const Case cases[] = {
      {"main", {{"id", "t"}, {"cols", 500}, {"rows", 65535}}, R"({"cols":500,"rows":65535})"},
      {"main", {{"id", "t"}, {"cols", 0}, {"rows", 0}}, R"({"cols":0,"rows":0})"},
      {"main", {{"id", "t"}, {"cols", 70000}, {"rows", 24}}, "Invalid argument cols for command terminal_resize"},
      {"suite-1", {{"id", "t"}, {"cols", 70000}, {"rows", 24}}, "Invalid argument cols for command terminal_resize"},
      {"main", {{"id", "t"}, {"cols", -1}, {"rows", 24}}, "Invalid argument cols for command terminal_resize"},
      {"main", {{"id", "t"}, {"cols", 80.0}, {"rows", 24}}, "Invalid argument cols for command terminal_resize"},
      {"main", {{"id", "t"}, {"cols", "80"}, {"rows", 24}}, "Invalid argument cols for command terminal_resize"},
      {"main", {{"id", "t"}, {"cols", 80}}, "Invalid argument rows for command terminal_resize"},
      {"main", {{"id", 7}, {"cols", 80}, {"rows", 24}}, "Invalid argument id for command terminal_resize"},
      {"main", json::Json(nullptr), "Invalid argument id for command terminal_resize"},
      {"suite-1", {{"id", "t"}, {"cols", 80}, {"rows", 24}}, "Main app origin required"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.label, "https://corvinex.io/home", "terminal_resize", c.args);
    EXPECT_EQ(answer ? json::dump(*answer) : answer.error(), c.answer) << c.args.dump();
  }
}

TEST_F(Fixture, OptionalArgumentsAreAbsentWhenNullOrMissing) {
  ASSERT_TRUE(dispatcher
                  .handle_now("desktop_timer_on_top",
                              [](Call& c) {
                                // Answering "absent" keeps a missing flag apart from one that is
                                // false.
                                auto on_top = c.args.optional_flag("onTop");
                                return shell::Answer(on_top ? json::Ordered(*on_top) : json::Ordered("absent"));
                              })
                  .ok());
  struct Case {
    json::Json args;
    const char* answer;
  };
  // The name must be spelled "onTop"; "on_top" is an unknown key and is ignored, so the flag
  // counts as absent. A null value is absent too, but null in place of the arguments object is an
  // error. Neither 1 nor "true" stands in for a boolean.
  const Case cases[] = {
      {json::Json::object(), R"("absent")"},
      {{{"onTop", nullptr}}, R"("absent")"},
      {{{"on_top", true}}, R"("absent")"},
      {{{"onTop", true}}, "true"},
      {{{"onTop", false}}, "false"},
      {{{"onTop", "true"}}, "Invalid argument onTop for command desktop_timer_on_top"},
      {{{"onTop", 1}}, "Invalid argument onTop for command desktop_timer_on_top"},
      // Arguments that are not an object are malformed, not all absent.
      {json::Json::array(), "Invalid argument onTop for command desktop_timer_on_top"},
      {"x", "Invalid argument onTop for command desktop_timer_on_top"},
      {json::Json(nullptr), "Invalid argument onTop for command desktop_timer_on_top"},
  };
  for (const auto& c : cases) {
    auto answer = call("timer", "https://corvinex.io/task/timer-popout?task=1", "desktop_timer_on_top", c.args);
    EXPECT_EQ(answer ? json::dump(*answer) : answer.error(), c.answer) << c.args.dump();
  }
}

TEST_F(Fixture, TaskCommandsAnswerAfterTheDispatcherReturned) {
  // The timer never expires by itself, so the handler stays suspended until the test cancels it.
  // That makes the two unanswered checks below certain instead of a matter of timing.
  auto gate = std::make_shared<asio::steady_timer>(loop.context(), asio::steady_timer::time_point::max());
  ASSERT_TRUE(dispatcher
                  .handle_task("terminal_open",
                               [gate](Call c) -> asio::awaitable<shell::Answer> {
                                 asio::error_code ignored;
                                 // Cancelling completes the wait with an error, which would be
                                 // thrown into the coroutine if it were not redirected.
                                 co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                                 // Sent before the answer, so the message can be checked as soon
                                 // as wait() returns.
                                 c.args.channel("output").send(R"({"t":"appr"})");
                                 co_return shell::Answer(json::Ordered{{"cols", c.args.u16("cols")},
                                                                       {"grant", c.args.optional_text("grant")
                                                                                     .value_or("none")}});
                               })
                  .ok());
  auto main = app.add_window("main", "https://corvinex.io/home");
  // Returns without waiting for the answer, unlike call_command, which is needed to look at the
  // call while its task is suspended.
  auto pending = app.start_command("main", "https://corvinex.io/home", "terminal_open",
                                   {{"vendor", "claude"}, {"cols", 80}, {"rows", 24}, {"output", "__CHANNEL__:9"}});
  EXPECT_FALSE(pending.answered_during_dispatch());
  EXPECT_FALSE(pending.answered());
  // Cancelled on the loop's thread because a timer object must not be used from two threads at
  // once.
  asio::post(loop.context(), [gate] { gate->cancel(); });
  auto answer = pending.wait();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The grant was left out of the arguments, so the handler's fallback "none" shows that it was
  // read as absent.
  EXPECT_EQ(json::dump(*answer), R"({"cols":80,"grant":"none"})");
  EXPECT_EQ(main->channel_messages(9), (std::vector<std::string>{R"({"t":"appr"})"}));

  // The task reads the arguments and applies the rule; its rejections arrive later too.
  auto bad = app.call_command("main", "https://corvinex.io/home", "terminal_open",
                              {{"vendor", "gemini"}, {"cols", 80}, {"rows", 24}, {"output", "__CHANNEL__:9"}});
  // These refused calls must end before the handler: the gate still has no expiry and is not
  // cancelled again, so a call that reached it would hang the test.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid argument vendor for command terminal_open");
  // The plain number 9 is not a channel; the argument must be the marked string that carries the
  // number.
  auto no_channel = app.call_command("main", "https://corvinex.io/home", "terminal_open",
                                     {{"vendor", "codex"}, {"cols", 80}, {"rows", 24}, {"output", 9}});
  ASSERT_FALSE(no_channel.ok());
  EXPECT_EQ(no_channel.error(), "Invalid argument output for command terminal_open");
  // The call still names a good page, but the window's own URL can no longer be read. The refusal
  // shows that the caller rule goes by the window and not by the URL passed with the call.
  main->set_url(std::nullopt);
  auto unreadable = app.call_command("main", "https://corvinex.io/home", "terminal_open",
                                     {{"vendor", "codex"}, {"cols", 80}, {"rows", 24}, {"output", "__CHANNEL__:1"}});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Cannot verify origin");
}

TEST_F(Fixture, ATaskStartedAfterThePageMovedOnSendsToTheCallingPageOnly) {
  // Tasks are held until the test starts them, as a busy runtime would hold them.
  std::vector<asio::awaitable<void>> held;
  // This spawn function only stores the task, which lets the test navigate between dispatch and
  // start without depending on timing.
  Dispatcher late{kOrigin, [&](asio::awaitable<void> task) { held.push_back(std::move(task)); }};
  // Replaces the fixture's handler, so calls in this test reach this dispatcher and its held
  // tasks.
  app.set_command_handler([&](const shell::Invoke& invoke) { return late.dispatch_command(app, invoke); });
  std::promise<bool> sent;
  ASSERT_TRUE(late.handle_task("terminal_open",
                               [&sent](Call c) -> asio::awaitable<shell::Answer> {
                                 // Hands the result of send() from the loop's thread to the test.
                                 // It is set before the answer, so reading it after wait() does
                                 // not block.
                                 sent.set_value(c.args.channel("output").send(R"({"t":"late"})"));
                                 co_return shell::Answer(json::Ordered(nullptr));
                               })
                  .ok());
  auto main = app.add_window("main", "https://corvinex.io/home");
  auto pending = app.start_command("main", "https://corvinex.io/home", "terminal_open",
                                   {{"vendor", "claude"}, {"cols", 80}, {"rows", 24}, {"output", "__CHANNEL__:9"}});
  // One call makes one task, still unstarted; the check also guards the use of held.front() below.
  ASSERT_EQ(held.size(), 1u);
  // The window shows another page of the origin, which has its own channel 9, before the task runs.
  ASSERT_EQ(main->navigate("https://corvinex.io/other"), shell::Navigation::Allow);
  asio::co_spawn(loop.context(), std::move(held.front()), asio::detached);
  // The command itself still succeeds; only its channel is cut off by the navigation.
  ASSERT_TRUE(pending.wait().ok());
  // The channel belongs to the page that made the call. send() must report false, and nothing may
  // turn up under the same number on the new page.
  EXPECT_FALSE(sent.get_future().get());
  EXPECT_TRUE(main->channel_messages(9).empty());
}

// Empty on purpose: only whether an object of this type is managed by the app matters.
struct Sessions {};

// Reads the request as a record with exactly one field. As the cases below show, an object with
// session_id and an array holding just its value both work, while an extra field or a missing one
// fails. The dispatcher replaces the text "bad" with its own argument error.
Result<std::string> read_kill(const json::Json& value) {
  auto fields = json::record(value, {"session_id"});
  if (!fields || !(*fields)[0]->is_string()) return fail("bad");
  return (*fields)[0]->get<std::string>();
}

TEST_F(Fixture, StateAndRequestRecordsAreCheckedBeforeTheHandler) {
  // Counts handler runs, so a refused call that still reached the handler would show.
  int ran = 0;
  ASSERT_TRUE(dispatcher
                  .handle_now("kill",
                              [&](Call& c) {
                                ++ran;
                                // The type asked for must be the one read_kill produces, since the
                                // request was already converted before the handler runs.
                                return shell::Answer(json::Ordered(c.args.request<std::string>()));
                              },
                              {"Sessions", has_state<Sessions>(), request_reader(&read_kill)})
                  .ok());
  const std::string page = "corvinex://localhost/agent.html";
  // The request is valid and the caller is right, so the missing state is the only reason left for
  // a refusal.
  auto missing = call("agent", page, "kill", {{"request", {{"session_id", "session-1"}}}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "State Sessions is not available for command kill");

  // From here on the state check passes, for this app and the rest of the test.
  app.manage(std::make_shared<Sessions>());
  struct Case {
    json::Json args;
    const char* answer;
  };
  const Case cases[] = {
      {{{"request", {{"session_id", "session-1"}}}}, R"("session-1")"},
      {{{"request", {"session-2"}}}, R"("session-2")"},
      {{{"request", json::Json::object()}}, "Invalid argument request for command kill"},
      {{{"request", {{"session_id", "s"}, {"extra", 1}}}}, "Invalid argument request for command kill"},
      {json::Json::object(), "Invalid argument request for command kill"},
      {{{"request", nullptr}}, "Invalid argument request for command kill"},
  };
  for (const auto& c : cases) {
    auto answer = call("agent", page, "kill", c.args);
    EXPECT_EQ(answer ? json::dump(*answer) : answer.error(), c.answer) << c.args.dump();
  }
  // State and request are both in order here, which leaves the caller rule as the cause.
  auto wrong_window = call("main", "https://corvinex.io/home", "kill", {{"request", {"s"}}});
  ASSERT_FALSE(wrong_window.ok());
  EXPECT_EQ(wrong_window.error(), "Local agent window required");
  // Two of the cases are valid; the other calls were stopped earlier.
  EXPECT_EQ(ran, 2);
}

// The table fixes whether a command is answered now or by a task, and registering it the other way
// fails.
TEST_F(Fixture, RegistrationFollowsTheTable) {
  auto now = [](Call&) { return shell::Answer(json::Ordered()); };
  auto task = [](Call) -> asio::awaitable<shell::Answer> { co_return shell::Answer(json::Ordered()); };
  EXPECT_FALSE(dispatcher.handle_now("no_such_command", now).ok());
  EXPECT_FALSE(dispatcher.handle_now("terminal_open", now).ok());   // answered by a task
  EXPECT_FALSE(dispatcher.handle_task("terminal_list", task).ok());  // answered now
  EXPECT_FALSE(dispatcher.handle_now("kill", now).ok());             // takes a request: needs its reader
  // The failed attempt to register terminal_list as a task left no trace, so the right kind of
  // handler still fits.
  EXPECT_TRUE(dispatcher.handle_now("terminal_list", now).ok());
  EXPECT_FALSE(dispatcher.handle_now("terminal_list", now).ok());  // one handler a command
}

// Adding, removing or moving a command changes these counts, and the permission counts in the ACL
// tests with them.
TEST(CommandTable, FortyOneCommandsEighteenAnsweredNow) {
  int now = 0, task = 0;
  std::map<Rule, int> rules;
  std::set<std::string_view> names;
  for (const auto& command : commands()) {
    (command.answered == Answered::Now ? now : task)++;
    rules[command.rule]++;
    names.insert(command.name);
    // Compares addresses: find() must return the table's own entry, not a copy, which also fails
    // if two entries share a name.
    EXPECT_EQ(find(command.name), &command);
    for (const auto& argument : command.arguments) {
      if (argument.form == Form::Request) {
        // Whole-record requests are reserved for the agent window's commands.
        EXPECT_EQ(command.rule, Rule::LocalAgent) << command.name;
      }
    }
  }
  // A duplicate name would shrink the set but not the counters, so 41 names against 18 + 23
  // answers rules duplicates out. The rule counts add up to the same number: 21 + 9 + 8 + 2 + 1.
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(now, 18);
  EXPECT_EQ(task, 23);
  EXPECT_EQ(rules[Rule::LocalAgent], 21);
  EXPECT_EQ(rules[Rule::SuiteHost], 9);
  EXPECT_EQ(rules[Rule::Terminal], 8);
  EXPECT_EQ(rules[Rule::MainApp], 2);
  EXPECT_EQ(rules[Rule::TimerWindow], 1);
}

}  // namespace
}  // namespace corvinex::dispatch
