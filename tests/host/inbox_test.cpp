// The inbox poll against the stand-in service, with shortened timers, in a headless application.
#include "host/inbox.hpp"

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "support/host_app.hpp"

namespace corvinex::inbox {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// Drives the inbox poll in a headless application, with the answers, the waits and the size limit
// under the test's control. A test sets the notes the service will return, calls start, and then
// waits on the service's request count, the badge, the proposals or the posted notifications. The
// poll reads the managed Limits, so a test that needs other timing changes them before start. The
// poll runs alongside the test, so a check that something did not happen comes after a further
// poll or a fixed sleep.
struct InboxTest : ::testing::Test, testing::HostApp {
  std::shared_ptr<Poke> poke = std::make_shared<Poke>();
  std::shared_ptr<agent::Sessions> sessions = std::make_shared<agent::Sessions>();
  std::shared_ptr<Limits> limits = std::make_shared<Limits>();

  InboxTest() {
    limits->first_wait = 300ms;
    limits->later_wait = 600ms;
    limits->min_gap = 300ms;
    limits->idle = 1s;
    limits->total = 3s;
    limits->body = 64 * 1024;
    app.manage(poke);
    app.manage(sessions);
    app.manage(limits);
  }

  // The href and readAt keys are present in both cases, as null when there is no link or the note
  // is unread; a time in readAt marks a read note.
  static json::Json note(const std::string& id, std::optional<std::string> href = std::nullopt,
                         bool read = false) {
    json::Json n{{"id", id}, {"title", "Title " + id}, {"body", "Body " + id}};
    n["href"] = href ? json::Json(*href) : json::Json(nullptr);
    n["readAt"] = read ? json::Json("2026-01-01T00:00:00Z") : json::Json(nullptr);
    return n;
  }
  void set_notes(json::Json notes, std::int64_t waiting = 0) {
    service.edit([&](FakeService::Data& data) {
      data.notes = std::move(notes);
      data.waiting = waiting;
    });
  }
  std::size_t polls() const { return service.count("GET", "/api/suite/inbox"); }
  bool wait_polls(std::size_t n) {
    return testing::comes_true([&] { return polls() >= n; });
  }
  std::vector<std::string> proposals() {
    std::vector<std::string> ids;
    // Copies the ids out, so the caller keeps no hold on the sessions. When lock gives nothing the
    // result is empty, the same as having no proposals.
    if (auto inner = sessions->inner.lock())
      for (const auto& [id, proposal] : (*inner)->proposals) ids.push_back(id);
    return ids;
  }
};

TEST_F(InboxTest, FirstAnswerIsABaselineAndLaterNotesAreProposedAndNotified) {
  set_notes({note("n1"), note("n2"), note("n3"), note("r1", std::nullopt, true)}, 2);
  start(app, origin, agent::propose);
  ASSERT_TRUE(wait_polls(1));
  // The badge follows the service's waiting count: it is 2 here, although three unread notes are
  // listed.
  ASSERT_TRUE(testing::comes_true([&] { return app.badge() == 2; }));
  EXPECT_TRUE(proposals().empty());
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_EQ(service.requests().back().header("Cookie"), "corvinex_session=signed-in");
  EXPECT_EQ(service.requests().back().target, "/api/suite/inbox?limit=20");

  // n1 to n3 were in the first answer, so n4 is the one id the poll has not seen.
  set_notes({note("n4"), note("n1"), note("n2"), note("n3")}, 0);
  ASSERT_TRUE(testing::comes_true([&] { return !app.notifications().empty(); }));
  EXPECT_EQ(proposals(), std::vector<std::string>{"n4"});
  EXPECT_EQ(app.notifications()[0].title, "Title n4");
  EXPECT_EQ(app.notifications()[0].body, "Body n4");
  EXPECT_FALSE(app.badge());  // 0 removes it

  // A click on it opens "/inbox" of the service (the note has no link).
  main->set_url("https://elsewhere.example/");
  notify::init(app);
  app.fire_notification_action("tap", app.notifications()[0].id);
  ASSERT_FALSE(main->loads().empty());
  EXPECT_EQ(main->loads().back(), service.origin() + "/inbox");
}

TEST_F(InboxTest, ManyNewNotesAndTheFocusedMainWindow) {
  set_notes(json::Json::array());
  start(app, origin, agent::propose);
  ASSERT_TRUE(wait_polls(1));
  json::Json many = json::Json::array();
  for (int i = 0; i < 40; ++i) many.push_back(note("m" + std::to_string(i)));
  set_notes(many);
  ASSERT_TRUE(testing::comes_true([&] { return proposals().size() >= 32; }));
  ASSERT_TRUE(testing::comes_true([&] { return app.notifications().size() >= 3; }));
  // One more poll gets the same 40 notes after the caps of 32 proposals and 3 notifications are
  // reached, so leftovers handed out by a later poll would show here.
  const auto seen_polls = polls();
  ASSERT_TRUE(wait_polls(seen_polls + 1));
  EXPECT_EQ(proposals().size(), 32u);
  EXPECT_EQ(app.notifications().size(), 3u);

  // While "main" has focus nothing is posted, now or later, though the note is proposed.
  main->set_focused(true);
  many.push_back(note("focused"));
  set_notes(many);
  ASSERT_TRUE(testing::comes_true([&] {
    auto p = proposals();
    return std::find(p.begin(), p.end(), "focused") != p.end();
  }));
  // Focus is taken away before the next poll, which gives a merely postponed notification its
  // chance to appear.
  main->set_focused(false);
  ASSERT_TRUE(wait_polls(polls() + 1));
  EXPECT_EQ(app.notifications().size(), 3u);
}

TEST_F(InboxTest, SignedOutDropsTheBadgeAndTheBaseline) {
  set_notes({note("a")}, 5);
  start(app, origin, agent::propose);
  ASSERT_TRUE(testing::comes_true([&] { return app.badge() == 5; }));
  // This script stays in force until clear_scripts, so repeated polls keep getting the 401.
  service.script("GET", "/api/suite/inbox", FakeService::Answer::json(401, json::Json{{"error", "unauthorized"}}));
  ASSERT_TRUE(testing::comes_true([&] { return !app.badge(); }));
  service.clear_scripts();
  set_notes({note("a"), note("b")}, 1);
  ASSERT_TRUE(testing::comes_true([&] { return app.badge() == 1; }));
  ASSERT_TRUE(wait_polls(polls() + 1));
  // The answer after the 401 is a new baseline: "b" is neither proposed nor notified.
  EXPECT_TRUE(proposals().empty());
  EXPECT_TRUE(app.notifications().empty());
}

TEST_F(InboxTest, PokesAreFoldedAndPollsStayApart) {
  // With waits of 60 s, a second poll within this test can come from a poke and not from the
  // timer.
  limits->first_wait = 60s;
  limits->later_wait = 60s;
  limits->min_gap = 2s;
  set_notes(json::Json::array());
  start(app, origin, agent::propose);
  const auto begun = std::chrono::steady_clock::now();
  // Ten pokes over about one second all fall inside the 2 s gap after the first poll, so they must
  // end as one further poll.
  for (int i = 0; i < 10; ++i) {
    poke->raise();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wait_polls(2));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 2s);
  // Longer than the gap, so a second poll left over from the pokes would show as a third request.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(polls(), 2u);
}

TEST_F(InboxTest, AStallOrAnOversizedBodyEndsOnlyThatPoll) {
  set_notes(json::Json::array());
  FakeService::Answer stalled = FakeService::Answer::json(200, json::Json{{"counts", {{"waiting", 9}}}});
  // 10 s is beyond both the 1 s idle limit and the 3 s total limit.
  stalled.stall_before_status = 10s;
  service.script_once("GET", "/api/suite/inbox", stalled);
  // The pad alone is 102400 bytes, against a body limit of 65536.
  FakeService::Answer huge = FakeService::Answer::json(200, json::Json{{"counts", {{"waiting", 8}}}, {"pad", std::string(100 * 1024, 'p')}});
  service.script_once("GET", "/api/suite/inbox", huge);
  start(app, origin, agent::propose);
  // The third answer is the service's own, with "waiting" 4.
  set_notes(json::Json::array(), 4);
  ASSERT_TRUE(testing::comes_true([&] { return polls() >= 3 && app.badge() == 4; }, 60s));
  EXPECT_NE(app.badge(), 9);
}

}  // namespace
}  // namespace corvinex::inbox
