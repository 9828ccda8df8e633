// The Local Agent window in the headless shell: one window however often it is opened, its hooks, the chat
// scripts of the four update kinds, and approval cards routed to the sessions of a proposal.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "cli/transcript.hpp"
#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/padded_commands.hpp"

namespace corvinex::agent {
namespace {

// Checks what reaches the Local Agent page, using the calls and scripts that the headless window
// records. The fixture gives the app a session registry and an origin before a test opens the
// window. An approval card goes from a proposal id through the registry to the matching session
// ids, and from there to one script per session. Chat updates name their session directly. Both
// are pushed just when the window labelled "agent" shows its own page.
const Scope kScratch{initiative::ScopeKind::Project, "scratch"};

class WindowTest : public ::testing::Test {
 protected:
  // The app gets the same registry object that the fixture keeps, so records a test adds later are
  // seen by the code under test.
  void SetUp() override {
    app_.manage(sessions_);
    // A different address from the agent page, which lets the navigation test show that even the
    // service's own pages are refused.
    app_.manage(std::make_shared<nav::Origin>(*url::Url::parse("https://app.example.test/")));
  }

  // A registry record without a process: enough for routing cards by proposal.
  void add_session(const std::string& id, const std::string& proposal) {
    Session session;
    session.proposal_id = proposal;
    session.scope = kScratch;
    (*sessions_->inner.lock())->sessions.emplace(id, std::move(session));
  }

  // Without a window the list is empty, so a test fails on its count and not on a null pointer.
  std::vector<std::string> scripts() {
    auto window = app_.window("agent");
    return window ? window->scripts() : std::vector<std::string>{};
  }

  shell::headless::HeadlessApp app_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
};

TEST_F(WindowTest, OpeningTwiceShowsAndFocusesTheOneWindow) {
  ASSERT_TRUE(open(app_).ok());
  auto window = app_.window("agent");
  ASSERT_TRUE(window);
  const auto& settings = window->settings();
  EXPECT_EQ(settings.url, "corvinex://localhost/agent.html");
  EXPECT_EQ(settings.title, "Corvinex \u00b7 Local Agent");
  EXPECT_EQ(settings.inner_size, (shell::LogicalSize{780, 620}));
  EXPECT_EQ(window->platform_calls(), 1u);  // the media-capture handling

  ASSERT_TRUE(open(app_).ok());
  EXPECT_EQ(app_.windows().size(), 1u);
  // The same object, not a new window under the old label.
  EXPECT_EQ(app_.window("agent"), window);
  auto calls = window->calls();
  // Guards the step back from the end below. Just the last two calls are compared, because the
  // first opening left calls of its own.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(window->loads().size(), 0u);  // the page is not reloaded
}

// The query and the fragment do not matter, but the path, the scheme and the port do: the last
// address differs from the allowed one by its port alone.
TEST_F(WindowTest, NavigationStaysOnThePageAndNewWindowsOpenNothing) {
  ASSERT_TRUE(open(app_).ok());
  auto window = app_.window("agent");
  for (auto [url, allowed] : {std::pair{"corvinex://localhost/agent.html", true},
                              std::pair{"corvinex://localhost/agent.html?x#y", true},
                              std::pair{"corvinex://localhost/index.html", false},
                              std::pair{"https://app.example.test/home", false},
                              std::pair{"corvinex://localhost:1/agent.html", false}}) {
    EXPECT_EQ(window->fire_navigation(url) == shell::Navigation::Allow, allowed) << url;
  }
  window->fire_new_window("https://elsewhere.test/");
  EXPECT_EQ(app_.windows().size(), 1u);
}

// Both the start and the end of a load push the list, hence the same script twice. The vendor and
// status in it are the defaults of a Proposal given just an id and a title.
TEST_F(WindowTest, EveryPageLoadPublishesTheProposals) {
  ASSERT_TRUE(open(app_).ok());
  auto window = app_.window("agent");
  (*sessions_->inner.lock())->proposals.emplace("n1", Proposal{"n1", "Title"});
  window->fire_page_load(shell::PageLoad::Started, "corvinex://localhost/agent.html");
  window->fire_page_load(shell::PageLoad::Finished, "corvinex://localhost/agent.html");
  // The ?. makes the script do nothing while the page has not defined the function yet, as can
  // happen at the start of a load.
  const std::string push =
      R"(window.renderProposals?.([{"id":"n1","title":"Title","vendor":"codex","status":"PENDING"}]))";
  EXPECT_EQ(scripts(), (std::vector<std::string>{push, push}));
}

// The scripts are compared as whole text, so the order of the keys counts too. An end without a
// code is written as null and stays distinct from the code -1.
TEST_F(WindowTest, ChatScriptsOfTheFourKindsAreExact) {
  // A real line separator here. The expected script is a raw literal, so it holds the six
  // characters of the escape instead.
  transcript::ChatEvent text{transcript::TextEvent{"line\u2028end"}};
  struct Case {
    ChatUpdate update;
    std::string script;
  };
  std::vector<Case> cases = {
      {{ChatUpdate::Started{"Scratch", "Claude"}},
       R"(window.renderChat?.({"session":"session-1","update":{"initiative":"Scratch","kind":"started","vendor":"Claude"}}))"},
      {{ChatUpdate::Event{text}},
       R"(window.renderChat?.({"session":"session-1","update":{"event":{"kind":"text","text":"line\u2028end"},"kind":"event"}}))"},
      {{ChatUpdate::Approval{7, "rm -rf \u2029 x", "waiting"}},
       R"(window.renderChat?.({"session":"session-1","update":{"action":"rm -rf \u2029 x","card":7,"kind":"approval","state":"waiting"}}))"},
      {{ChatUpdate::Ended{3}},
       R"(window.renderChat?.({"session":"session-1","update":{"code":3,"kind":"ended"}}))"},
      {{ChatUpdate::Ended{std::nullopt}},
       R"(window.renderChat?.({"session":"session-1","update":{"code":null,"kind":"ended"}}))"},
      {{ChatUpdate::Ended{-1}},
       R"(window.renderChat?.({"session":"session-1","update":{"code":-1,"kind":"ended"}}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_script("session-1", c.update), c.script);
  // Text that is not UTF-8 cannot be written as JSON: no script.
  EXPECT_EQ(chat_script("session-1", {ChatUpdate::Started{"\xff", "Claude"}}), std::nullopt);
}

TEST_F(WindowTest, CardsGoToEverySessionOfTheProposalAndUnmatchedOnesUseNoNumber) {
  ASSERT_TRUE(open(app_).ok());
  add_session("session-2", "p");
  add_session("session-10", "p");
  add_session("session-3", "other");
  // The counter belongs to the process, not to the fixture. The value 1 holds as long as no
  // earlier test in the same process has taken a card.
  const auto first = NEXT_CARD().load();
  EXPECT_EQ(first, 1u);  // the first card of the run
  EXPECT_EQ(approval_card(app_, "nobody", "ls"), std::nullopt);
  EXPECT_EQ(NEXT_CARD().load(), first);
  // The ids are in text order, so "session-10" comes before "session-2".
  EXPECT_EQ(sessions_for(app_, "p"), (std::vector<std::string>{"session-10", "session-2"}));

  auto card = approval_card(app_, "p", std::string("curl \x01x"));
  ASSERT_EQ(card, first);
  approval_settled(app_, "p", 41, "curl", false);  // a card the page never saw is passed on as it is
  auto pushed = scripts();
  // Two sessions times two updates: entries 0 and 1 are the waiting card for session-10 and
  // session-2, entries 2 and 3 the settled one.
  ASSERT_EQ(pushed.size(), 4u);
  EXPECT_NE(pushed[0].find(R"("session":"session-10","update":{"action":"curl \\u{1}x",)"
                           R"("card":1,"kind":"approval","state":"waiting"})"),
            std::string::npos)
      << pushed[0];
  EXPECT_NE(pushed[1].find(R"("session":"session-2")"), std::string::npos);
  EXPECT_NE(pushed[3].find(R"("card":41,"kind":"approval","state":"denied")"), std::string::npos) << pushed[3];
}

// The approval card shows the action as the question does: padding cannot push its end out of the card.
TEST_F(WindowTest, ApprovalCardsShowWhatComesAfterThePadding) {
  ASSERT_TRUE(open(app_).ok());
  add_session("session-1", "p");
  // The commands share one window and one session, so the scripts pile up and the last two belong
  // to the current command.
  for (const auto& padded : testing::padded_commands(false)) {
    SCOPED_TRACE(padded.name);
    auto card = approval_card(app_, "p", padded.command);
    ASSERT_TRUE(card);
    approval_settled(app_, "p", *card, padded.command, false);
    auto pushed = scripts();
    ASSERT_GE(pushed.size(), 2u);
    const std::string action = *json::encode(json::Json(transcript::card_action(padded.command)));
    // The expected text comes from card_action itself, so this line is what proves that the end of
    // the command stays visible. The added quote closes the JSON string.
    EXPECT_TRUE(action.ends_with(padded.after + "\"")) << action;
    for (const auto& script : {pushed[pushed.size() - 2], pushed.back()})
      EXPECT_NE(script.find(R"("action":)" + action + ","), std::string::npos) << script.substr(0, 300);
  }
}

// A push needs a window with the right label and a known address that is the agent page. The steps
// lack the window, then the page, then the address, until the last one has them all.
TEST_F(WindowTest, PushesAreDroppedWithoutTheWindowOnItsPage) {
  add_session("session-1", "p");
  chat(app_, "session-1", {ChatUpdate::Ended{0}});  // no window: nothing, and no failure
  auto stranger = app_.add_window("agent", "corvinex://localhost/index.html");
  chat(app_, "session-1", {ChatUpdate::Ended{0}});
  EXPECT_TRUE(stranger->scripts().empty());
  stranger->set_url(std::nullopt);
  chat(app_, "session-1", {ChatUpdate::Ended{0}});
  EXPECT_TRUE(stranger->scripts().empty());
  stranger->set_url("corvinex://localhost/agent.html");
  chat(app_, "session-1", {ChatUpdate::Ended{0}});
  // Exactly one: the updates dropped before are not kept and sent later.
  EXPECT_EQ(stranger->scripts().size(), 1u);
}

}  // namespace
}  // namespace corvinex::agent
