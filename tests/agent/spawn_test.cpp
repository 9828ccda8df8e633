// Starting agent sessions in the headless shell against the stand-in service, with the real sandboxed launch
// (bubblewrap) of the stand-in headless CLI, the real approvals with scripted dialogs, and the real
// dispatcher; and the end of a session's output with plain processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "agent/agent.hpp"
#include "support/session_app.hpp"

namespace corvinex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives a start request through the launch and checks the answer, the registry records and the
// pushes to the page together. A test puts a proposal into the registry, calls start, and collects
// the pending answer with a time limit. To act in the middle of a start, a test holds the scripted
// dialog, waits until it is shown, changes the registry or the scope, and releases it. The
// registry behind sessions->inner is shared with the code under test, so it is reached through its
// lock. The last test leaves the fixture aside and feeds plain shell processes to reap_at_eof.
struct SpawnFixture : ::testing::Test, testing::SessionApp {
  void propose_for(const std::string& id, Vendor vendor = Vendor::Claude) { propose(id, vendor); }
  // The defaults fit a pending Claude proposal in the Scratch scope, so a test names just the
  // argument it wants to differ.
  static json::Json request(const std::string& proposal, const Scope& scope = kScratch, std::string agent = kAgent,
                            std::string vendor = "claude") {
    return spawn_request(proposal, scope, agent, vendor);
  }
  // The lock is held until the return. An unknown id throws from at() rather than reading as a
  // status, and anything but Pending reads as STARTED.
  std::string status_of(const std::string& proposal) {
    auto inner = sessions->inner.lock();
    return (*inner)->proposals.at(proposal).status == ProposalStatus::Pending ? "PENDING" : "STARTED";
  }
  // A running total for kAgent since the service began, so callers compare two readings.
  std::size_t agent_requests() { return service.count("GET", "/api/suite/agents/" + kAgent); }
  static bool comes_true(const std::function<bool()>& condition) { return testing::holds_within(condition); }
};

// Each input waits for the chat to show that the step before it is done. Without those waits the
// two inputs could overlap, and the exact order expected below would not be fixed.
TEST_F(SpawnFixture, AStartRunsTheSandboxedCliAndPushesItsChatInOrder) {
  propose_for("p1");
  auto answer = start(request("p1")).wait(180s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "session-1");
  EXPECT_EQ(status_of("p1"), "STARTED");
  ASSERT_TRUE(chat_has("session-1", "event:text"));
  // The launch folder lives as long as the session: one here, none once the CLI has ended.
  EXPECT_EQ(launch_folders(), 1u);

  ASSERT_TRUE(call("write_input", {{"request", {{"session_id", "session-1"}, {"input", "tools"}}}}).ok());
  ASSERT_TRUE(chat_has("session-1", "event:turn_end"));
  ASSERT_TRUE(call("write_input", {{"request", {{"session_id", "session-1"}, {"input", "exit 3"}}}}).ok());
  ASSERT_TRUE(chat_has("session-1", "ended:3"));

  // Proposals first (already showing the start), then the session's updates exactly as written.
  auto all = pushes();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].function, "window.renderProposals");
  EXPECT_EQ(all[0].data[0]["status"], "STARTED");
  EXPECT_EQ(chat_of("session-1"),
            (std::vector<std::string>{"started", "event:text", "event:text", "event:tool_call", "event:tool_result",
                                      "event:denied", "event:turn_end", "ended:3"}));
  // chat_of shortens an update to a label such as "started", so the fields of that update are
  // compared here in full.
  for (const auto& push : all) {
    if (push.function == "window.renderChat" && push.data["update"]["kind"] == "started") {
      EXPECT_EQ(push.data["update"], json::Json({{"initiative", "Scratch"}, {"kind", "started"}, {"vendor", "Claude"}}));
    }
  }
  // Waited for, because the folder may still be there when the page hears of the end.
  EXPECT_TRUE(comes_true([this] { return launch_folders() == 0; }));
  EXPECT_TRUE(call("list_sessions")->empty());
}

// The request counts show where a start stops. An unusable proposal or agent is refused with no
// lookup of the owned agent, while the Codex start passes those checks, looks the agent up once
// and is refused after that.
TEST_F(SpawnFixture, RefusalsBeforeTheLaunchSayWhyAndAskTheServiceOnlyWhenTheyMust) {
  propose_for("started");
  (*sessions->inner.lock())->proposals["started"].status = ProposalStatus::Started;
  propose_for("claude");
  propose_for("codex", Vendor::Codex);
  // An agent the service knows but for which no key can be issued gets the same refusal as the
  // upper-case id.
  service.edit([](testing::FakeService::Data& data) {
    testing::FakeService::Agent other;
    other.record = {{"id", "99999999-5d2f-4a6b-8c7d-9e0f1a2b3c4d"}, {"name", "Lent"}};
    other.can_issue_key = false;
    data.agents.push_back(other);
  });
  const std::string codex_message =
      "Codex sessions are disabled: the app-server approval transport is not integrated; unguarded tools cannot start";
  struct Case {
    json::Json args;
    std::string message;
    // Covers kAgent alone: a lookup of the lent agent would not show in this number.
    std::size_t agent_requests;  // of the owned agent
  };
  std::vector<Case> cases = {
      {request("started"), "Proposal is not pending for this vendor", 0},
      {request("claude", kScratch, kAgent, "codex"), "Proposal is not pending for this vendor", 0},
      {request("missing"), "Unknown proposal", 0},
      {request("claude", kScratch, "0B9A4C1E-5D2F-4A6B-8C7D-9E0F1A2B3C4D"), "Choose an agent you own in this workspace", 0},
      {request("claude", kScratch, "99999999-5d2f-4a6b-8c7d-9e0f1a2b3c4d"), "Choose an agent you own in this workspace", 0},
      {request("codex", kScratch, kAgent, "codex"), codex_message, 1},
  };
  for (const auto& c : cases) {
    // The cases share one service, so the difference is what belongs to this case.
    auto before = agent_requests();
    auto answer = start(c.args).wait(120s);
    ASSERT_FALSE(answer.ok()) << c.args.dump();
    EXPECT_EQ(answer.error(), c.message) << c.args.dump();
    EXPECT_EQ(agent_requests() - before, c.agent_requests) << c.args.dump();
  }
  EXPECT_FALSE(fs::exists(real_home / "Corvinex/Projects/scratch/.tovra"));  // the Codex start prepared nothing
  EXPECT_EQ(status_of("claude"), "PENDING");
  // All the refusals came before the user was asked anything.
  EXPECT_TRUE(dialogs->shown().empty());
}

// The limit counts registry records, so eight records without a process are enough to make p9 the
// ninth.
TEST_F(SpawnFixture, TheNinthSessionIsAuthorisedThenRefusedAndLeavesNothingBehind) {
  for (int i = 1; i <= 8; ++i) {
    Session held;
    held.proposal_id = "held-" + std::to_string(i);
    // The same scope as the start below, so that start joins these sessions instead of switching
    // away from them. Their ids run from session-101 to session-108, clear of the low numbers that
    // real starts get.
    held.scope = kScratch;
    (*sessions->inner.lock())->sessions.emplace("session-" + std::to_string(100 + i), std::move(held));
  }
  (*sessions->inner.lock())->current = kScratch;
  propose_for("p9");
  auto answer = start(request("p9")).wait(180s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Session limit reached");
  EXPECT_EQ(dialogs->shown().size(), 1u);  // it did reach the authorisation
  EXPECT_EQ(launch_folders(), 0u);
  // Still pending, so the proposal can be started again once there is room.
  EXPECT_EQ(status_of("p9"), "PENDING");
  EXPECT_EQ(call("list_sessions")->size(), 8u);
}

TEST_F(SpawnFixture, AScopeSwitchDuringTheDialogCancelsTheStart) {
  propose_for("p1");
  // Held before the start is sent; otherwise the dialog could be answered before the scope
  // changes.
  dialogs->hold(true);
  auto pending = start(request("p1"));
  // Once the dialog is shown, the start is past its first checks, so the refusal below comes from
  // a check made after the answer.
  ASSERT_TRUE(dialogs->wait_shown(1));
  // The scripted dialog holds the headless main thread, where a native one would keep serving the page, so
  // the page's command runs here.
  ASSERT_TRUE(select_scope(*page, app, *sessions, SelectRequest{kTopic}).ok());
  dialogs->hold(false);
  auto answer = pending.wait(180s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "The initiative changed before the session started");
  EXPECT_EQ(launch_folders(), 0u);
  EXPECT_EQ(status_of("p1"), "PENDING");
}

TEST_F(SpawnFixture, AFailedStartElsewhereKeepsRunningSessionsAndASuccessfulOneEndsThem) {
  propose_for("a");
  ASSERT_EQ(*start(request("a")).wait(180s), "session-1");
  // The first text proves that session-1 is really running before another start is tried.
  ASSERT_TRUE(chat_has("session-1", "event:text"));

  // A start in the other scope that fails inside the registration: its proposal was taken meanwhile.
  propose_for("b1");
  dialogs->hold(true);
  auto pending = start(request("b1", kTopic));
  ASSERT_TRUE(dialogs->wait_shown(1));
  (*sessions->inner.lock())->proposals["b1"].status = ProposalStatus::Started;
  dialogs->hold(false);
  auto failed = pending.wait(180s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Proposal is not pending for this vendor");
  auto rows = call("list_sessions");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["session"], "session-1");

  propose_for("b2");
  // The number follows directly on session-1: the failed start of b1 used none up.
  ASSERT_EQ(*start(request("b2", kTopic)).wait(180s), "session-2");
  rows = call("list_sessions");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["session"], "session-2");
  EXPECT_EQ((*rows)[0]["initiative"], "Topic");
  // Gives a late "ended" update time to arrive; counting at once could pass too early. A session
  // ended by a change of scope sends none.
  std::this_thread::sleep_for(500ms);
  auto chat = chat_of("session-1");
  EXPECT_EQ(std::count_if(chat.begin(), chat.end(), [](const std::string& e) { return e.starts_with("ended"); }), 0);
}

// Of the five rows in the first case two remain. The control character is dropped from "Builder",
// and the name 5 is no string, so the id stands in for it. The upper-case id, the row without an
// id and the plain string are left out.
TEST_F(SpawnFixture, AgentProfilesAreListedByTheirUsableIds) {
  struct Case {
    json::Json body;
    std::string answer;  // the rows' JSON, or the message
  };
  std::vector<Case> cases = {
      {{{"profiles",
         {{{"id", kAgent}, {"name", "Builder\u0007"}},
          {{"id", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}, {"name", 5}},
          {{"id", "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"}, {"name", "Upper"}},
          {{"name", "No id"}},
          "not an object"}}},
       R"([{"id":"0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d","name":"Builder"},)"
       R"({"id":"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f","name":"1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}])"},
      {{{"profiles", json::Json::array()}}, "[]"},
      {{{"other", 1}}, "Unexpected answer from Corvinex"},
      {{{"profiles", "none"}}, "Unexpected answer from Corvinex"},
  };
  for (const auto& c : cases) {
    service.script("GET", "/api/suite/agents/profiles", testing::FakeService::Answer::json(200, c.body));
    auto answer = call("list_agent_profiles");
    // Rows and refusals are compared as one text, so a case that succeeds where it should fail
    // shows its rows.
    EXPECT_EQ(answer.ok() ? json::dump(*answer) : answer.error(), c.answer) << c.body.dump();
  }
  service.script("GET", "/api/suite/agents/profiles", testing::FakeService::Answer::json(403, json::Json::object()));
  EXPECT_EQ(call("list_agent_profiles").error(), "Your Corvinex account can't do that here");
}

// The end of a session's output, with plain processes: how the exit shows and how long a lingering CLI gets.
TEST(ReapAtEof, GivesTheExitCodeOrNullAfterAboutTwoSeconds) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string script;
    // Empty both for a process ended by a signal and for one still running when the wait is over.
    std::optional<std::int32_t> code;
    // Such a script closes its output and sleeps on, so the end of the output comes long before
    // the end of the process.
    bool lingers;
  };
  std::vector<Case> cases = {
      {"exit 3", 3, false},
      {"exit 0", 0, false},
      {"kill -TERM $$", std::nullopt, false},
      {"exec >&-; exec sleep 600", std::nullopt, true},
  };
  for (const auto& c : cases) {
    Sessions sessions;
    proc::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", c.script};
    command.stdout_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child.ok());
    // Taken out before the child moves into the session, since the test reads the output itself.
    Fd output = std::move(child->stdout_pipe());
    Session session;
    session.proposal_id = "p";
    session.child = std::make_unique<proc::Child>(std::move(*child));
    (*sessions.inner.lock())->sessions.emplace("session-1", std::move(session));
    char byte;
    while (::read(output.get(), &byte, 1) > 0) {
    }  // the end of the output
    auto began = std::chrono::steady_clock::now();
    auto ended = reap_at_eof(sessions, "session-1");
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ended) << c.script;
    EXPECT_EQ(ended->first, "p");
    EXPECT_EQ(ended->second, c.code) << c.script;
    // The bound is a little under two seconds to leave room for timing; the other scripts have no
    // time check.
    if (c.lingers) {
      EXPECT_GE(took, 1800ms) << c.script;
    }
    EXPECT_TRUE((*sessions.inner.lock())->sessions.empty());
    EXPECT_EQ(reap_at_eof(sessions, "session-1"), std::nullopt);  // gone: nothing to report
  }
}

}  // namespace
}  // namespace corvinex::agent
