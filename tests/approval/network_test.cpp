// Network decisions against the stand-in service with scripted dialogs: one dialog for equal requests that
// arrive together, session memory, gates, expiry, an abandoned leader and an allow whose audit failed.
#include "approval/network.hpp"

#include <gtest/gtest.h>

#include "approval/approval_fixture.hpp"

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;
constexpr const char* kDenied = "Denied on this device";
constexpr const char* kTarget = "CONNECT example.com:443";

struct Network : ApprovalFixture {
  using Pending = runtime::Oneshot<Result<void>>::Receiver;

  Pending ask(std::string session = "s-1", std::string command = kTarget, bool with_agent = true) {
    return start(decide_network(app, std::move(session), std::move(command),
                                with_agent ? std::optional<std::string>(agent) : std::nullopt));
  }
  static Result<void> outcome(Pending& pending) {
    auto result = pending.wait_for(120s);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : fail("no answer");
  }
  // Waits until `reads` gate readings have reached the service, then a little more: a request subscribes to
  // the pending decision right after it read the gates.
  void wait_gate_reads(std::size_t reads) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (requests("GET", "/api/suite/agents/" + agent + "/gates") < reads &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
  }
  bool nothing_pending() {
    auto network = approvals->network.lock();
    return network && (*network)->pending.empty();
  }
  std::size_t allowed_count() {
    auto network = approvals->network.lock();
    return network ? (*network)->allowed.size() : 99;
  }
};

TEST_F(Network, EqualRequestsArrivingTogetherShareOneDialog) {
  for (std::int32_t answer : {1, 0}) {
    const std::string session = "s-" + std::to_string(answer);
    dialogs->hold(true);
    dialogs->answer(answer);
    auto shown_before = dialogs->shown().size();
    auto leader = ask(session);
    ASSERT_TRUE(dialogs->wait_shown(shown_before + 1));
    auto first = ask(session);
    auto second = ask(session);
    wait_gate_reads(answer == 1 ? 3 : 6);
    dialogs->hold(false);
    for (auto* pending : {&leader, &first, &second}) {
      auto result = outcome(*pending);
      EXPECT_EQ(result.ok(), answer == 1);
      if (!result.ok()) {
        EXPECT_EQ(result.error(), kDenied);
      }
    }
    EXPECT_EQ(dialogs->shown().size(), shown_before + 1);
    EXPECT_TRUE(nothing_pending());
  }
  auto lines = audit_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "allow_once networked CONNECT example.com:443", "allow_once networked CONNECT example.com:443",
                       "allow_once networked CONNECT example.com:443", "deny networked CONNECT example.com:443",
                       "deny networked CONNECT example.com:443", "deny networked CONNECT example.com:443"}));
  // Only the leader posted a card.
  EXPECT_EQ(cards->all(), (std::vector<std::string>{"agent 1 waiting", "agent 1 allowed", "agent 2 waiting",
                                                     "agent 2 denied"}));
}

TEST_F(Network, TwoSessionsAskedTogetherGetTwoDialogs) {
  // Dialogs are shown one after another: the second session's question waits behind the first one's.
  dialogs->hold(true);
  dialogs->answer(1);
  dialogs->answer(0);
  auto one = ask("s-1");
  auto two = ask("s-2");
  ASSERT_TRUE(dialogs->wait_shown(1));
  wait_gate_reads(2);
  dialogs->hold(false);
  EXPECT_NE(outcome(one).ok(), outcome(two).ok());
  EXPECT_EQ(dialogs->shown().size(), 2u);
  EXPECT_TRUE(nothing_pending());
}

TEST_F(Network, ASessionAllowIsRememberedAndAnAllowOnceIsNot) {
  dialogs->answer(1);
  auto first = ask();
  ASSERT_TRUE(outcome(first).ok());
  dialogs->answer(2);
  auto second = ask();
  ASSERT_TRUE(outcome(second).ok());
  EXPECT_EQ(dialogs->shown().size(), 2u);
  auto third = ask();
  ASSERT_TRUE(outcome(third).ok());
  EXPECT_EQ(dialogs->shown().size(), 2u);
  EXPECT_EQ(audit_lines().back(), "session_remembered networked CONNECT example.com:443");
  // Another destination in the session is asked.
  dialogs->answer(0);
  auto other = ask("s-1", "CONNECT example.org:443");
  EXPECT_FALSE(outcome(other).ok());
  EXPECT_EQ(dialogs->shown().size(), 3u);
}

TEST_F(Network, TheNetworkedGateDecidesWithoutADialog) {
  struct Case {
    const char* effective;
    bool allowed;
    const char* line;
  };
  const Case cases[] = {{"allow", true, "always_remembered"}, {"deny", false, "deny"}};
  for (const auto& c : cases) {
    set_gate("desktop.action.networked", "effective", c.effective);
    for (int i = 0; i < 2; ++i) {
      auto pending = ask();
      EXPECT_EQ(outcome(pending).ok(), c.allowed) << c.effective;
      EXPECT_EQ(audit_lines().back(), std::string(c.line) + " networked CONNECT example.com:443");
    }
  }
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_EQ(allowed_count(), 0u);
}

TEST_F(Network, AGateThatCannotBeReadRefusesEveryDestination) {
  service.script("GET", "/api/suite/agents/" + agent + "/gates", testing::FakeService::Answer::json(500, {}));
  auto pending = ask();
  EXPECT_EQ(outcome(pending).error(), kDenied);
  EXPECT_TRUE(dialogs->shown().empty());
  // Without an agent id there is no gate to read: the user is asked.
  dialogs->answer(1);
  auto without_agent = ask("s-1", kTarget, false);
  EXPECT_TRUE(outcome(without_agent).ok());
}

TEST_F(Network, AnUnansweredLeaderExpiresWithItsFollowers) {
  approvals->answer_limit = 5s;
  dialogs->hold(true);
  auto leader = ask();
  ASSERT_TRUE(dialogs->wait_shown(1));
  auto follower = ask();
  wait_gate_reads(2);
  for (auto* pending : {&leader, &follower}) EXPECT_EQ(outcome(*pending).error(), kDenied);
  EXPECT_EQ(audit_lines(), (std::vector<std::string>{"deny_expired networked CONNECT example.com:443",
                                                     "deny_expired networked CONNECT example.com:443"}));
  EXPECT_EQ(cards->all(), (std::vector<std::string>{"agent 1 waiting", "agent 1 denied"}));
  EXPECT_TRUE(nothing_pending());
}

TEST_F(Network, AnAbandonedLeaderReleasesItsFollowersAtOnce) {
  dialogs->hold(true);
  // The leader's task is dropped after a few seconds while its dialog is still up.
  auto leader = start(runtime::with_deadline(decide_network(app, "s-1", kTarget, agent), 6s));
  ASSERT_TRUE(dialogs->wait_shown(1));
  auto follower = ask();
  wait_gate_reads(2);
  auto gave_up = leader.wait_for(60s);
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_FALSE(gave_up->has_value());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(follower).error(), kDenied);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(audit_lines(), (std::vector<std::string>{"deny_error networked CONNECT example.com:443"}));
  EXPECT_EQ(cards->all(), (std::vector<std::string>{"agent 1 waiting", "agent 1 denied"}));
  EXPECT_TRUE(nothing_pending());
}

TEST_F(Network, ASessionAllowWhoseAuditFailedIsRememberedNowhere) {
  // The leader's line cannot be written; the followers' can, because the test clears the way as soon as the
  // leader has settled its card, which it does after its audit and before its followers hear the decision.
  std::filesystem::create_directories(audit_path());
  cards->on_settled = [this] { std::filesystem::remove(audit_path()); };
  dialogs->hold(true);
  dialogs->answer(2);
  auto leader = ask();
  ASSERT_TRUE(dialogs->wait_shown(1));
  auto first = ask();
  auto second = ask();
  wait_gate_reads(3);
  dialogs->hold(false);
  EXPECT_EQ(outcome(leader).error(), "Invalid audit file");
  EXPECT_EQ(outcome(first).error(), kDenied);
  EXPECT_EQ(outcome(second).error(), kDenied);
  EXPECT_EQ(audit_lines(), (std::vector<std::string>{"deny_error networked CONNECT example.com:443",
                                                     "deny_error networked CONNECT example.com:443"}));
  EXPECT_EQ(allowed_count(), 0u);
  EXPECT_EQ(cards->all().back(), "agent 1 denied");
  // The next request is asked again.
  cards->on_settled = nullptr;
  dialogs->answer(0);
  auto again = ask();
  EXPECT_FALSE(outcome(again).ok());
  EXPECT_EQ(dialogs->shown().size(), 2u);
}

TEST_F(Network, APoisonedLockRefusesWithAnError) {
  try {
    auto held = approvals->network.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto pending = ask();
  EXPECT_EQ(outcome(pending).error(), kDenied);
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_EQ(audit_lines(), (std::vector<std::string>{"deny_error networked CONNECT example.com:443"}));
}

}  // namespace
}  // namespace corvinex::approval
