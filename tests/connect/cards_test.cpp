// The Connect cards in a headless application: events and run numbers, the harness wish, pushes into the
// agent window, agent_status and checks against the stand-in CLI.
#include <fcntl.h>
#include <sys/stat.h>

#include "connect/lookup.hpp"
#include "connect_fixture.hpp"

namespace corvinex::connect {
namespace {

using CardsTest = ConnectFixture;
using E = Event;

TEST_F(CardsTest, FreshStatusAnswersBothCardsAndPushesExactly) {
  home.env().set("SHELL", "/bin/sh");  // nothing installed: the refreshes find no CLI
  auto window = app.add_window("agent", page);
  auto answer = call("agent_status");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(json::dump(*answer), R"([{"vendor":"claude","name":"Claude","state":"not_connected"},)"
                                 R"({"vendor":"codex","name":"Codex","state":"not_connected"}])");
  ASSERT_TRUE(connections->wait_idle(std::chrono::seconds(60)));
  ASSERT_TRUE(wait_card(Vendor::Codex, "not_installed"));
  for (const auto& script : window->scripts()) {
    EXPECT_TRUE(script.starts_with("window.renderCards?.([{\"vendor\":\"claude\"")) << script;
    EXPECT_TRUE(script.ends_with("}])")) << script;
  }
  auto inner = connections->inner.lock();
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(window->scripts().back(), "window.renderCards?.(" + json::dump(cards(**inner)) + ")");
}

TEST_F(CardsTest, OtherWindowsAreRefusedAndStartNoCheck) {
  auto other = app.add_window("agent", shell::local_page_url("/index.html"));
  EXPECT_EQ(agent_status(*other, app, *connections).error(), "Local agent window required");
  EXPECT_TRUE(connections->wait_idle(std::chrono::milliseconds(0)));
  EXPECT_TRUE(other->scripts().empty());
}

TEST_F(CardsTest, RunNumbersDropStaleEventsAndTheHarnessFollowsClaude) {
  auto window = app.add_window("agent", page);
  struct Step {
    Vendor vendor;
    std::optional<std::uint64_t> run;
    Event event;
    bool applied;
    std::string state;  // the card's JSON state afterwards
  };
  const Step steps[] = {
      {Vendor::Claude, std::nullopt, {E::KeySaved{}}, true, R"("connected","via":"api_key")"},
      {Vendor::Claude, std::nullopt, {E::Connect{}}, true, R"("signing_in","url":null)"},  // run 1
      {Vendor::Claude, 0, {E::SignInUrl{"https://claude.ai/old"}}, false, R"("url":null)"},
      {Vendor::Claude, std::nullopt, {E::Checked{true, true, false}}, false, R"("url":null)"},
      {Vendor::Claude, 1, {E::SignInUrl{"https://claude.ai/a"}}, true, R"("url":"https://claude.ai/a")"},
      {Vendor::Claude, 1, {E::SignInUrl{"https://claude.ai/b"}}, false, R"("url":"https://claude.ai/a")"},
      {Vendor::Claude, std::nullopt, {E::Cancel{}}, true, R"("not_connected")"},   // run 2
      {Vendor::Claude, std::nullopt, {E::Cancel{}}, false, R"("not_connected")"},  // run stays 2
      {Vendor::Claude, std::nullopt, {E::Connect{}}, true, R"("signing_in")"},     // run 3
      {Vendor::Claude, 2, {E::LoginExited{true}}, false, R"("signing_in")"},
      {Vendor::Claude, 3, {E::LoginExited{false}}, true, R"("error")"},
      {Vendor::Claude, std::nullopt, {E::UpdateRequired{"2.1.0"}}, true, R"("update_required")"},
      {Vendor::Claude, std::nullopt, {E::Checked{false, false, true}}, true, R"("not_installed")"},
      {Vendor::Claude, std::nullopt, {E::Checked{true, false, false}}, true, R"("not_connected")"},
      {Vendor::Claude,
       std::nullopt,
       {E::Checked{true, true, true}},
       true,
       R"("connected","via":"subscription")"},
      {Vendor::Codex, std::nullopt, {E::KeySaved{}}, true, R"("connected","via":"api_key")"},
      {Vendor::Codex, std::nullopt, {E::Checked{true, false, false}}, true, R"("not_connected")"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    auto pushes = window->scripts().size();
    EXPECT_EQ(apply_run(app, s.vendor, s.run, s.event), s.applied) << "step " << i;
    EXPECT_EQ(window->scripts().size(), pushes + (s.applied ? 1 : 0)) << "step " << i;
    EXPECT_NE(card_json(s.vendor).find(s.state), std::string::npos)
        << "step " << i << ": " << card_json(s.vendor);
  }
  // Connected (key saved), error/update left alone, not installed and not connected by a check, connected.
  EXPECT_EQ(doubles->follow_calls(), (std::vector<bool>{true, false, false, true}));
}

TEST_F(CardsTest, NoAgentWindowStillChangesTheCards) {
  EXPECT_TRUE(apply_run(app, Vendor::Codex, std::nullopt, {E::KeySaved{}}));
  auto answer = call("agent_status");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(json::dump((*answer)[1]),
            R"({"vendor":"codex","name":"Codex","state":"connected","via":"api_key"})");
}

TEST_F(CardsTest, ChecksAgainstTheStandInCli) {
  testing::StandInVendor claude(home / "claude-bin", "claude");
  testing::StandInVendor codex(home / "codex-bin", "codex");
  cache(Vendor::Claude, claude.path());
  cache(Vendor::Codex, codex.path());
  doubles->keychain[api_key_service(Vendor::Claude)] = "sk-ant-stored";
  struct Case {
    std::string version;
    std::string status;
    Vendor vendor;
    bool has_key;
    std::string card;
  };
  const Case cases[] = {
      {"echo 2.1.310", "", Vendor::Claude, true, R"("state":"update_required","version":"2.1.310")"},
      {"echo none", "", Vendor::Claude, true, R"("state":"update_required","version":null)"},
      {"echo 2.1.311", R"(echo '{"loggedIn":true}')", Vendor::Claude, true, R"("via":"subscription")"},
      {"echo 2.1.312", R"(echo '{"loggedIn":false}'; exit 1)", Vendor::Claude, true, R"("via":"api_key")"},
      {"echo 2.1.313", R"(echo '{"loggedIn":false}'; exit 1)", Vendor::Claude, false, R"("not_connected")"},
      {"echo 2.1.314", R"(echo '{"loggedIn":false}')", Vendor::Claude, false,
       R"("message":"Could not check sign-in status. Try again.")"},
      {"", "exit 1", Vendor::Codex, false, R"("not_connected")"},
      {"", "exit 0", Vendor::Codex, false, R"("via":"subscription")"},
  };
  std::int64_t second = 1000000;
  for (const auto& c : cases) {
    const auto& cli = c.vendor == Vendor::Claude ? claude : codex;
    cli.on("version", c.version);
    // A new file state, so the version is read again.
    struct timespec times[2] = {{++second, 0}, {second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cli.path().c_str(), times, 0), 0);
    cli.on("status", c.status);
    apply_run(app, c.vendor, std::nullopt, status_event(app, c.vendor, c.has_key));
    EXPECT_NE(card_json(c.vendor).find(c.card), std::string::npos) << card_json(c.vendor);
  }
  EXPECT_EQ(codex.count("--version"), 0u);

  // A check whose probe could not be launched says why, for either vendor and for a launch or a sign-in,
  // and never that the CLI is too old.
  const std::string refused = "Cannot create launch folder: /tmp/x is owned by another account";
  doubles->launch_failure = refused;
  struct timespec times[2] = {{++second, 0}, {second, 0}};  // a version not read yet
  ASSERT_EQ(::utimensat(AT_FDCWD, claude.path().c_str(), times, 0), 0);
  for (Vendor vendor : kVendors) {
    apply_run(app, vendor, std::nullopt, status_event(app, vendor, false));
    EXPECT_NE(card_json(vendor).find(R"("state":"error","message":")" + refused + "\""), std::string::npos)
        << card_json(vendor);
  }
  EXPECT_EQ(launchable_cli(app, Vendor::Claude).error(), refused);
  EXPECT_EQ(call("connect_agent", request(Vendor::Claude)).error(), refused);
  EXPECT_NE(card_json(Vendor::Claude).find(refused), std::string::npos) << card_json(Vendor::Claude);
  doubles->launch_failure.reset();

  // Not installed, whatever key is stored.
  clear_found();
  home.env().set("SHELL", "/bin/sh");
  refresh(app, Vendor::Claude);
  ASSERT_TRUE(wait_card(Vendor::Claude, "not_installed"));
}

}  // namespace
}  // namespace corvinex::connect
