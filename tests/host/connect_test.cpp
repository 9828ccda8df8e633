// Integration connect against the stand-in service in a headless application whose event loop runs, with
// the scripted dialogs answering the confirmation.
#include <gtest/gtest.h>

#include "approval/dialogs.hpp"
#include "host/auth.hpp"
#include "support/host_app.hpp"
#include "support/scripted_dialogs.hpp"

namespace corvinex::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

// Each test drives one running app: arm_connect puts a challenge in the main window's cookie,
// begin() sends it to the browser, and link() plays the deep link coming back. Results are read
// from the window's loads, the scripted dialogs and the requests the service recorded.
struct ConnectTest : ::testing::Test, testing::HostApp {
  std::shared_ptr<Connecting> connecting;
  std::shared_ptr<testing::ScriptedDialogs> dialogs = testing::install_scripted_dialogs();
  std::thread loop;
  // Read on every entropy call, so a test can switch failure on and off between two starts.
  bool entropy_fails = false;

  ConnectTest() {
    PostLimits limits;
    limits.idle = 5s;
    limits.total = 10s;
    connecting = std::make_shared<Connecting>(
        system_clock(),
        [this](std::span<std::uint8_t, 32> out) { return !entropy_fails && system_entropy(out); }, limits);
    app.manage(connecting);
    // The state is managed and the dialogs are installed before this thread starts, so the loop
    // never runs without them. The constructor then waits for the loop, because the tests need it
    // running from their first line.
    loop = std::thread([this] { (void)app.run([](shell::App&, shell::RunEvent&) {}); });
    app.wait_until_running();
  }
  // The loop must be told to exit before the join, or the join would never return; destroying a
  // thread that is still joinable would terminate the program.
  ~ConnectTest() override {
    app.exit(0);
    loop.join();
  }

  const std::string start = "/api/suite/integrations/desktop?ticket=t1";
  // Gives the challenge waiting for the next start, or nullopt when none is armed.
  std::optional<std::string> armed_cookie() {
    for (const auto& c : main->cookies())
      if (c.name == "pintel_connect_challenge") return c.value;
    return std::nullopt;
  }
  // Starts an attempt; gives the challenge the browser was sent.
  std::string begin() {
    const auto before = app.opened_urls().size();
    start_connect_in_browser(app, origin, *url::Url::parse(service.origin() + start));
    EXPECT_EQ(app.opened_urls().size(), before + 1);
    // The start path already has a query, so the challenge is expected as a further parameter at
    // the very end; whatever follows the prefix is returned.
    const std::string prefix = service.origin() + start + "&desktop=";
    const std::string opened = app.opened_urls().back();
    EXPECT_TRUE(opened.starts_with(prefix)) << opened;
    return opened.substr(prefix.size());
  }
  void link(const std::string& code, std::optional<std::string> attempt) {
    finish_connect(app, origin, nav::ConnectReturn{code, std::move(attempt)});
  }
  // Compares only the latest load. Consecutive waits in a test therefore expect different paths,
  // otherwise an earlier landing would satisfy the later wait.
  bool landed(const std::string& path) {
    return testing::comes_true([&] { return !main->loads().empty() && main->loads().back() == service.origin() + path; });
  }
  // Lists the decision of each confirm request in the order received, including those the service
  // answered with an error.
  std::vector<std::string> decisions() {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (r.path == "/api/suite/integrations/desktop/confirm")
        out.push_back(json::parse_strict(r.body).value()["decision"].get<std::string>());
    return out;
  }
};

TEST_F(ConnectTest, EachStartOpensTheChallengeArmedBeforeIt) {
  // One explicit arming is enough for a whole test, since each start arms the challenge for the
  // next one.
  ASSERT_TRUE(arm_connect(app, origin).ok());
  const auto first_cookie = armed_cookie();
  ASSERT_TRUE(first_cookie);
  const std::string first = begin();
  EXPECT_EQ(first, *first_cookie);
  const auto second_cookie = armed_cookie();
  EXPECT_NE(second_cookie, first_cookie);
  EXPECT_EQ(begin(), *second_cookie);

  // An arming that fails leaves nothing armed: the next start opens no browser but arms again.
  entropy_fails = true;
  // This start still opens the browser with the challenge armed earlier; it is the arming after it
  // that fails.
  begin();
  const auto before = app.opened_urls().size();
  start_connect_in_browser(app, origin, *url::Url::parse(service.origin() + start));
  EXPECT_EQ(app.opened_urls().size(), before);
  entropy_fails = false;
  // Nothing is armed yet, so again no browser opens, but entropy works now and the begin() below
  // finds a challenge.
  start_connect_in_browser(app, origin, *url::Url::parse(service.origin() + start));
  EXPECT_EQ(app.opened_urls().size(), before);
  begin();
}

TEST_F(ConnectTest, ARedirectAnswerLandsAndTheLinkIsThenSpent) {
  ASSERT_TRUE(arm_connect(app, origin).ok());
  const std::string attempt = begin();
  service.edit([](FakeService::Data& data) { data.connect_finish["c1"] = {{"redirectTo", "/settings/connections?connect=done"}}; });
  link("c1", attempt);
  ASSERT_TRUE(landed("/settings/connections?connect=done"));
  auto finish = service.requests().back();
  EXPECT_EQ(finish.header("Cookie"), "corvinex_session=signed-in");
  // 32 bytes, the size the entropy callback fills, take 43 characters in unpadded base64: 256 bits
  // at 6 per character, rounded up.
  EXPECT_EQ(json::parse_strict(finish.body).value()["verifier"].get<std::string>().size(), 43u);
  const auto posts = service.count("POST", "/api/suite/integrations/desktop/finish");
  link("c1", attempt);  // the attempt is done
  // A request that must not happen cannot be waited for, so the test allows time for a wrong one
  // to arrive before comparing the counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.count("POST", "/api/suite/integrations/desktop/finish"), posts);
}

TEST_F(ConnectTest, TheConfirmationIsAskedAndItsAnswerSent) {
  ASSERT_TRUE(arm_connect(app, origin).ok());
  service.edit([](FakeService::Data& data) {
    // The provider carries outer spaces and a right-to-left override, which could reorder the text
    // shown; the dialog is expected to say plain "Git".
    data.connect_finish["yes"] = {{"confirm", {{"pending", "p1"}, {"provider", " Git\u202e "}, {"account", "me@example.com"}}}};
    data.connect_finish["no"] = {{"confirm", {{"pending", "p2"}, {"provider", "Git"}, {"account", "other"}}}};
  });
  dialogs->answer(1);
  link("yes", begin());
  ASSERT_TRUE(landed("/settings/connections?connect=connected"));
  ASSERT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(dialogs->shown()[0].kind, "confirm_connect");
  EXPECT_EQ(dialogs->shown()[0].texts, std::vector<std::string>{"Connect Git account me@example.com to Corvinex?"});

  dialogs->answer(0);  // the dialog's Cancel
  link("no", begin());
  ASSERT_TRUE(landed("/settings/connections?connect=cancelled"));
  EXPECT_EQ(decisions(), (std::vector<std::string>{"connect", "cancel"}));
}

TEST_F(ConnectTest, AnExpiredPromptSendsCancel) {
  // The short limit and the held dialog are set before the link arrives, so the prompt runs out
  // unanswered.
  approval::set_dialog_limit(app, 500ms);
  dialogs->hold(true);
  ASSERT_TRUE(arm_connect(app, origin).ok());
  service.edit([](FakeService::Data& data) {
    data.connect_finish["late"] = {{"confirm", {{"pending", "p"}, {"provider", "Git"}, {"account", "me"}}}};
  });
  link("late", begin());
  ASSERT_TRUE(landed("/settings/connections?connect=cancelled"));
  EXPECT_EQ(decisions(), std::vector<std::string>{"cancel"});
  dialogs->hold(false);
}

TEST_F(ConnectTest, AFailedReportIsResentWithoutAskingAndAConflictEndsTheAttempt) {
  ASSERT_TRUE(arm_connect(app, origin).ok());
  service.edit([](FakeService::Data& data) {
    data.connect_finish["c"] = {{"confirm", {{"pending", "p"}, {"provider", "Git"}, {"account", "me"}}}};
  });
  const std::string attempt = begin();
  dialogs->answer(1);
  // Only one confirm gets the 503; the repeat is answered normally.
  service.script_once("POST", "/api/suite/integrations/desktop/confirm", FakeService::Answer::json(503, {{"e", 1}}));
  link("c", attempt);
  ASSERT_TRUE(landed("/settings/connections?connect=failed"));
  link("c", attempt);  // the same link again: "connect" once more, without a second dialog
  ASSERT_TRUE(landed("/settings/connections?connect=connected"));
  EXPECT_EQ(dialogs->shown().size(), 1u);
  // Both posts count: the one answered 503 and the resend.
  EXPECT_EQ(decisions(), (std::vector<std::string>{"connect", "connect"}));

  const std::string other = begin();
  dialogs->answer(1);
  // A 409 lands on the same failure page as the 503, so only repeating the link shows the
  // difference: this attempt is gone.
  service.script_once("POST", "/api/suite/integrations/desktop/confirm", FakeService::Answer::json(409, {{"e", 1}}));
  link("c", other);
  ASSERT_TRUE(landed("/settings/connections?connect=failed"));
  const auto finishes = service.count("POST", "/api/suite/integrations/desktop/finish");
  link("c", other);  // removed by the 409: nothing happens
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.count("POST", "/api/suite/integrations/desktop/finish"), finishes);
}

TEST_F(ConnectTest, LinksWithoutCodeOrAttempt) {
  ASSERT_TRUE(arm_connect(app, origin).ok());
  // Without a code the window is only brought to the front, and that must have happened by the
  // time the call returns.
  finish_connect(app, origin, nav::ConnectReturn{std::nullopt, std::string(43, 'A')});
  auto calls = main->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_focus"), calls.end());
  EXPECT_TRUE(main->loads().empty());

  // The challenge armed above does not count as an attempt; only a start makes one live.
  link("c", std::nullopt);  // no attempt live: the failure page
  ASSERT_TRUE(landed("/settings/connections?connect=failed"));
  service.edit([](FakeService::Data& data) { data.connect_finish["one"] = {{"redirectTo", "/one"}}; });
  begin();
  link("one", std::nullopt);  // exactly one live: that one
  ASSERT_TRUE(landed("/one"));
  link("x", std::string(43, 'Z'));  // an unknown attempt: ignored
  std::this_thread::sleep_for(300ms);
  // The last load is still the one from the finished attempt, so the unknown one did not even
  // bring up the failure page.
  EXPECT_EQ(main->loads().back(), service.origin() + "/one");
}

}  // namespace
}  // namespace corvinex::auth
