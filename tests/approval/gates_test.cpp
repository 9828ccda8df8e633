// Action approval against the stand-in service with scripted dialogs: gate modes, the "Always allow" save,
// late answers, session and scope memory, and audit failures.
#include "approval/gates.hpp"

#include <gtest/gtest.h>

#include "approval/approval_fixture.hpp"
#include "approval/dialogs.hpp"

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;
// The one refusal text. A denied gate, a refused dialog, a late answer and a stopped save all
// return it, so tests tell these apart by the first word of the audit line.
constexpr const char* kDenied = "Denied on this device";

struct Gates : ApprovalFixture {
  std::vector<FolderGrant> grants() const { return {FolderGrant{granted, GrantMode::ReadWrite}}; }

  // Not a coroutine: it hands back the awaitable of authorize, so nothing runs until await or
  // start drives it. Leaving `who` empty means the fixture's agent, so a call without an agent id
  // cannot be made through here.
  asio::awaitable<Result<void>> decide(std::string command, std::string session = "s-1",
                                       ScopeTag scope = std::nullopt, std::optional<std::string> who = {}) {
    return authorize(app, session, std::move(scope), "Launch", std::move(command), granted, grants(),
                     who ? who : std::optional<std::string>(agent));
  }
  // Waits for the decision, so the dialog's answer has to be queued before this is called. A test
  // that acts while the dialog is open uses start(decide(...)) instead.
  Result<void> run(std::string command, std::string session = "s-1", ScopeTag scope = std::nullopt) {
    return await(decide(std::move(command), std::move(session), std::move(scope)));
  }
  std::string gates_path_of_agent() const { return "/api/suite/agents/" + agent + "/gates"; }
};

// The rows share one service, dialog script and audit file, so each is checked by what it adds. A
// denied gate ends the matter without a dialog, while an allowing gate still asks when the command
// is not eligible, as "rm -rf build; ls" shows, or when it reaches out of the grant or at secrets.
TEST_F(Gates, GateModesDecideWithOrWithoutADialog) {
  struct Case {
    const char* why;
    const char* effective;  // the destructive gate's mode in force
    const char* command;
    // 0 refuses, 1 allows once, 2 allows for the session and 3, used further down, is "Always
    // allow".
    std::int32_t answer;  // what the dialog answers when it is shown
    bool dialog;
    bool offer;
    const char* decision;
  };
  const Case cases[] = {
      {"safe", "deny", "ls -la", 0, false, false, "auto_allow"},
      {"allowed gate, eligible", "allow", "rm -rf build", 0, false, false, "always_remembered"},
      {"allowed gate, not eligible", "allow", "rm -rf build; ls", 1, true, false, "allow_once"},
      {"denied gate", "deny", "rm -rf build", 1, false, false, "deny"},
      {"asking gate, eligible", "ask", "rm -rf build", 1, true, true, "allow_once"},
      {"asking gate, not eligible", "ask", "sudo rm x", 2, true, false, "allow_session"},
      {"asking gate, refused", "ask", "rm -rf dist", 0, true, true, "deny"},
      {"out of grant", "allow", "cat /etc/hosts", 1, true, false, "allow_once"},
      {"secrets", "allow", "cat .env", 1, true, false, "allow_once"},
  };
  // shown() keeps the dialogs of earlier rows too, so this holds the total before the current row.
  std::size_t shown = 0;
  for (const auto& c : cases) {
    set_gate("desktop.action.destructive", "effective", c.effective);
    // Answers are taken in the order queued. One queued for a row without a dialog would be left
    // over and answer a later row.
    if (c.dialog) dialogs->answer(c.answer);
    // A session per row keeps the allow_session of "sudo rm x" from covering the rows after it.
    auto result = run(c.command, std::string("s-") + c.why);
    bool allowed = std::string(c.decision) != "deny";
    EXPECT_EQ(result.ok(), allowed) << c.why;
    if (!allowed && !result.ok()) {
      EXPECT_EQ(result.error(), kDenied) << c.why;
    }
    auto seen = dialogs->shown();
    EXPECT_EQ(seen.size(), shown + (c.dialog ? 1 : 0)) << c.why;
    if (c.dialog && seen.size() > shown) {
      EXPECT_EQ(seen.back().offer_always, c.offer) << c.why;
    }
    shown = seen.size();
    ASSERT_FALSE(audit_lines().empty());
    // A line reads decision, class, command: "deny destructive rm -rf build" cut at the first
    // space leaves "deny".
    EXPECT_EQ(audit_lines().back().substr(0, audit_lines().back().find(' ')), c.decision) << c.why;
  }
}

TEST_F(Gates, TheDialogShowsEscapedAgentTextAndTheAlwaysSentence) {
  dialogs->answer(0);
  EXPECT_FALSE(run("rm -rf build\nAction: ls").ok());
  auto seen = dialogs->shown();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_FALSE(seen[0].texts.empty());
  const std::string& detail = seen[0].texts[0];
  // rfind with position 0 is a starts-with test. The line feed must appear as a backslash and an
  // n; shown raw, the command could put a second "Action:" line into the dialog.
  EXPECT_EQ(detail.rfind("Initiative: Launch\nSession: s-1\nAction: rm -rf build\\nAction: ls\n\n", 0), 0u)
      << detail;
  // The line feed makes the command not eligible, so no standing allow is offered.
  EXPECT_EQ(detail.find("Always allow"), std::string::npos);

  dialogs->answer(0);
  EXPECT_FALSE(run("rm -rf build").ok());
  EXPECT_NE(dialogs->shown().back().texts[0].find(
                "\n\nAlways allow saves approval for future destructive actions for this Corvinex agent."),
            std::string::npos);
}

TEST_F(Gates, AlwaysAllowIsOfferedOnlyForAnEditableUnlockedAskingRow) {
  struct Case {
    const char* why;
    std::function<void()> change;
    bool offer;
  };
  // The changes are not undone between rows, so "editable" has to come first.
  const Case cases[] = {
      {"editable", [] {}, true},
      {"locked", [this] { set_gate("desktop.action.destructive", "locked", true); }, false},
      {"cannot edit", [this] { service.edit([](auto& data) { data.agents[0].can_edit = false; }); }, false},
      {"no row",
       [this] {
         service.edit([](auto& data) {
           auto& gates = data.agents[0].gates;
           gates.erase(gates.begin());
         });
       },
       false},
  };
  for (const auto& c : cases) {
    c.change();
    // Refusing stores nothing. A session or standing allow given here would let the next row pass
    // without a dialog.
    dialogs->answer(0);
    EXPECT_FALSE(run("rm -rf build").ok());
    EXPECT_EQ(dialogs->shown().back().offer_always, c.offer) << c.why;
  }
}

TEST_F(Gates, AnAgentThatCannotBeCheckedIsRefusedForGatedActionsOnly) {
  std::string upper = agent;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* why;
    std::string who;
  };
  const Case cases[] = {{"upper-case id", upper}, {"unknown agent", service.new_id()}};
  std::size_t shown = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(await(decide("rm -rf build", "s-1", std::nullopt, c.who)).error(), kDenied) << c.why;
    EXPECT_EQ(dialogs->shown().size(), shown) << c.why;
    // Classes without a gate are still asked.
    dialogs->answer(1);
    // The answer has to be "allow once": both rows use s-1, and a session allow from the first
    // would cover the second.
    EXPECT_TRUE(await(decide("cat /etc/hosts", "s-1", std::nullopt, c.who)).ok()) << c.why;
    EXPECT_EQ(dialogs->shown().size(), ++shown) << c.why;
  }
  EXPECT_EQ(audit_lines()[0], "deny destructive rm -rf build");
  // The upper-case id never reached the service.
  EXPECT_EQ(requests("GET", "/api/suite/agents/" + upper), 0u);
}

TEST_F(Gates, AnUnreachableServiceRefusesGatedActions) {
  shell::headless::HeadlessApp other;
  other.set_data_dir(home / "data");
  other.manage(rt);
  other.manage(approvals);
  {
    // A service that is gone by the time the action is decided: nothing answers on its port.
    testing::FakeService closing;
    other.manage(std::make_shared<nav::Origin>(closing.origin_url()));
    auto main = other.add_window("main", closing.origin() + "/home");
    ASSERT_TRUE(main->webview().set_cookie(closing.session_cookie()).ok());
  }
  auto refused =
      await(authorize(other, "s-1", std::nullopt, "Launch", "rm -rf build", granted, grants(), agent));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kDenied);
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_EQ(audit_lines().back(), "deny destructive rm -rf build");
}

TEST_F(Gates, AlwaysAllowSendsOnePutAndTheNextActionIsCovered) {
  dialogs->answer(3);
  ASSERT_TRUE(run("rm -rf build").ok());
  ASSERT_EQ(requests("PUT", gates_path_of_agent()), 1u);
  auto put = service.requests();
  // `sent` points into `put`, so the list is held in a variable. The count asserted above makes
  // sure that a PUT is found.
  auto sent = std::find_if(put.begin(), put.end(), [](const auto& r) { return r.method == "PUT"; });
  // The other rows travel with the changed one and keep their modes, null included. The body is
  // compared as text, so the order of the keys counts too.
  EXPECT_EQ(sent->body,
            R"({"mode":{"desktop.action.destructive":"allow","desktop.action.networked":null,"desktop.other":"deny"}})");
  EXPECT_EQ(audit_lines().back(), "allow_always destructive rm -rf build");
  // Saved on the service: the next eligible action of the class runs without a dialog, in any session.
  ASSERT_TRUE(run("rm -rf dist", "s-2").ok());
  EXPECT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(audit_lines().back(), "always_remembered destructive rm -rf dist");
}

TEST_F(Gates, ARowLockedWhileTheDialogWasOpenStopsTheSave) {
  dialogs->hold(true);
  dialogs->answer(3);
  auto pending = start(decide("rm -rf build"));
  ASSERT_TRUE(dialogs->wait_shown(1));
  // The lock comes after the dialog is up. Set earlier, it would remove the offer instead of
  // testing the save.
  set_gate("desktop.action.destructive", "locked", true);
  dialogs->hold(false);
  auto result = pending.wait_for(60s);
  ASSERT_TRUE(result.has_value());
  // The stopped save turns the answer into a refusal, not into an allow for this once. The audit
  // word deny_error tells it from a refusal by the user.
  EXPECT_EQ(result->error(), kDenied);
  EXPECT_EQ(requests("PUT", gates_path_of_agent()), 0u);
  EXPECT_EQ(audit_lines().back(), "deny_error destructive rm -rf build");
}

TEST_F(Gates, LateAnswersAreExpiredWhateverTheButton) {
  approvals->answer_limit = 1s;
  for (std::int32_t answer : {1, 2, 3}) {
    dialogs->hold(true);
    dialogs->answer(answer);
    auto pending = start(decide("rm -rf build", "late-" + std::to_string(answer)));
    // The answers 1, 2 and 3 double as the number of dialogs shown so far, since each round opens
    // one.
    ASSERT_TRUE(dialogs->wait_shown(static_cast<std::size_t>(answer)));
    std::this_thread::sleep_for(1500ms);
    dialogs->hold(false);
    app.flush();  // the late dialog has closed
    auto result = pending.wait_for(60s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error(), kDenied) << answer;
    EXPECT_EQ(audit_lines().back(), "deny_expired destructive rm -rf build") << answer;
  }
  EXPECT_EQ(requests("PUT", gates_path_of_agent()), 0u);
  // Nothing was remembered for the session either.
  dialogs->answer(0);
  // Session late-2 is the one whose late answer was the session allow. Being asked again, in the
  // fourth dialog, shows that it was not kept.
  EXPECT_FALSE(run("rm -rf build", "late-2").ok());
  EXPECT_EQ(dialogs->shown().size(), 4u);
}

TEST_F(Gates, SessionAllowsStayInTheirSessionAndScope) {
  using initiative::Scope;
  using initiative::ScopeKind;
  const Scope first{ScopeKind::Initiative, "11111111-2222-4333-8444-555555555555"};
  const Scope second{ScopeKind::Project, "scratch"};
  dialogs->answer(2);
  ASSERT_TRUE(run("curl https://example.com").ok());
  dialogs->answer(2);
  ASSERT_TRUE(run("Start Claude", "s-1", first).ok());
  ASSERT_EQ(dialogs->shown().size(), 2u);

  EXPECT_TRUE(run("curl https://example.com").ok());
  EXPECT_TRUE(run("Start Claude", "s-1", first).ok());
  EXPECT_EQ(dialogs->shown().size(), 2u);
  auto lines = audit_lines();
  EXPECT_EQ(lines[2], "session_remembered networked curl https://example.com");
  EXPECT_EQ(lines[3], "session_remembered destructive Start Claude");

  // Another session, another scope, and the same session after it was forgotten are asked again.
  for (int i = 0; i < 3; ++i) dialogs->answer(0);
  EXPECT_FALSE(run("curl https://example.com", "s-2").ok());
  EXPECT_FALSE(run("Start Claude", "s-1", second).ok());
  // Drops the session's memory, so the command allowed at the start is asked about again. The
  // three refusals bring the dialogs from 2 to 5.
  approvals->forget("s-1");
  EXPECT_FALSE(run("curl https://example.com").ok());
  EXPECT_EQ(dialogs->shown().size(), 5u);
}

TEST_F(Gates, AGateInDenyModeOverridesASessionAllow) {
  dialogs->answer(2);
  ASSERT_TRUE(run("rm -rf build").ok());
  set_gate("desktop.action.destructive", "effective", "deny");
  // The gate has to win over the session memory; the other way round, the remembered allow would
  // let this run.
  EXPECT_EQ(run("rm -rf build").error(), kDenied);
  EXPECT_EQ(dialogs->shown().size(), 1u);
}

TEST_F(Gates, AnUnwritableAuditRefusesTheAllowAndSettlesTheCardsDenied) {
  std::filesystem::create_directories(audit_path());
  dialogs->answer(2);
  auto result = run("rm -rf build");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Invalid audit file");
  // Both cards were already open when the audit failed, so both must be closed as denied. Left
  // alone, they would go on showing an action that waits.
  EXPECT_EQ(cards->all(), (std::vector<std::string>{"agent 1 waiting", "terminal 2 pending", "agent 1 denied",
                                                     "terminal 2 denied"}));
  // The allow whose line failed is not remembered.
  std::filesystem::remove(audit_path());
  dialogs->answer(1);
  EXPECT_TRUE(run("rm -rf build").ok());
  EXPECT_EQ(dialogs->shown().size(), 2u);
  // The two kinds of card share one numbering: the first run used 1 and 2, this one 3 and 4.
  EXPECT_EQ(cards->all().back(), "terminal 4 allowed");
}

TEST_F(Gates, APoisonedSessionLockRefusesBeforeAnythingIsAsked) {
  try {
    // The guard is destroyed while the exception unwinds, which is what marks the lock poisoned,
    // so it has to live inside the try block.
    auto held = approvals->session_actions.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto result = run("rm -rf build");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Approval state unavailable");
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_TRUE(audit_lines().empty());
  // A safe action does not need the lock.
  EXPECT_TRUE(run("ls").ok());
}

}  // namespace
}  // namespace corvinex::approval
