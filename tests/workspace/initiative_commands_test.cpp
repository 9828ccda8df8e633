/*
 * Runs the list and create commands for initiatives against a fake service and a headless app.
 * Both commands ask the service, return JSON to the agent window and record the ids and names they
 * saw in a shared Initiatives record. Later lookups through known() accept only what is in that
 * record, so the tests check the answer and the record together. Most tests call the commands
 * directly; the last one goes through the dispatcher and its runtime.
 */
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "service/initiative_list.hpp"
#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/fake_service.hpp"
#include "workspace/initiative_prepare.hpp"

namespace corvinex::initiative {
namespace {

using testing::FakeService;

// It contains letters on purpose: the second row in SetUp repeats this id in upper case, which is
// a different string.
constexpr const char* kA = "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kP = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kPath(kInitiativesPath);

// Each test gets a fresh service, app and record, so names listed in one test are unknown in the
// next.
class InitiativeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(std::make_shared<nav::Origin>(service_.origin_url()));
    auto main = app_.add_window("main", service_.origin() + "/home");
    // The session cookie is set on the main window's webview, although the commands are called
    // from the agent window.
    ASSERT_TRUE(main->webview().set_cookie(service_.session_cookie()).ok());
    agent_ = app_.add_window("agent", shell::local_page_url("/agent.html"));
    // Two entries are there to be left out of the picker: the project whose id is "scratch" and
    // the initiative with the upper-case id. The picker offers scratch as an entry of its own.
    service_.edit([](FakeService::Data& data) {
      data.initiatives = json::Json::array({
          {{"id", kA},
           {"name", "Alpha"},
           {"projects", {{{"id", kP}, {"name", "Pilot"}}, {{"id", "scratch"}, {"name", "S"}}}}},
          {{"id", "0B9A4C1E-5D2F-4A6B-8C7D-9E0F1A2B3C4D"},
           {"name", "Upper"},
           {"projects", json::Json::array()}},
      });
      data.can_manage = true;
    });
  }

  // Looks a name up in the fixture's record under its lock, which is released on return. An
  // unknown scope comes back as an error, as does a failed lock.
  Result<std::string> name_of(ScopeKind kind, const std::string& id) {
    auto names = TRY(initiatives_.names.lock());
    return known(*names, Scope{kind, id});
  }

  FakeService service_;
  shell::headless::HeadlessApp app_;
  std::shared_ptr<shell::headless::HeadlessWindow> agent_;
  Initiatives initiatives_;
};

TEST_F(InitiativeCommands, ListAnswersThePickerAndRecordsWhatItListed) {
  auto picker = list_initiatives(*agent_, app_, initiatives_);
  ASSERT_TRUE(picker.ok()) << picker.error();
  // The dumped text is compared, so the order of the keys counts too. can_create reflects the
  // service's can_manage.
  EXPECT_EQ(json::dump(*picker),
            std::string(R"({"initiatives":[{"id":")") + kA + R"(","name":"Alpha","projects":[{"id":")" + kP +
                R"(","name":"Pilot"}]}],"can_create":true,"scratch":{"id":"scratch","name":"Scratch"}})");
  EXPECT_EQ(name_of(ScopeKind::Initiative, kA).value(), "Alpha");
  EXPECT_EQ(name_of(ScopeKind::Project, kP).value(), "Pilot");

  // The service stops listing Alpha: after the next listing it is no longer known, projects included.
  service_.edit([](FakeService::Data& data) { data.initiatives = json::Json::array(); });
  ASSERT_TRUE(list_initiatives(*agent_, app_, initiatives_).ok());
  EXPECT_EQ(name_of(ScopeKind::Initiative, kA).error(), "Choose an initiative or project from the list");
  EXPECT_FALSE(name_of(ScopeKind::Project, kP).ok());
}

// The first listing fills the record and the second gets a 500. The record must be replaced only
// after a good answer, so Alpha stays known and the user sees a general message rather than the
// status.
TEST_F(InitiativeCommands, AFailedListingChangesNothing) {
  ASSERT_TRUE(list_initiatives(*agent_, app_, initiatives_).ok());
  service_.script("GET", kPath, FakeService::Answer::json(500, json::Json::object()));
  auto failed = list_initiatives(*agent_, app_, initiatives_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Corvinex could not do that right now");
  EXPECT_EQ(name_of(ScopeKind::Initiative, kA).value(), "Alpha");
}

// Creating adds the new row to the record directly, so its id can be used without listing again.
// The name is trimmed before it is sent, as the request body shows.
TEST_F(InitiativeCommands, CreatePostsTheTrimmedNameAndRecordsTheNewRow) {
  auto created = create_initiative(*agent_, app_, initiatives_, {"  Q3 launch \n"});
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ((*created)["name"], "Q3 launch");
  EXPECT_EQ((*created)["projects"], json::Ordered::array());
  auto sent = service_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"name":"Q3 launch"})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  std::string id = (*created)["id"];
  EXPECT_EQ(name_of(ScopeKind::Initiative, id).value(), "Q3 launch");
}

// The names fail for different reasons: blank after trimming, 201 characters, a control character
// inside, and 201 emoji. The limit counts characters, not bytes: 200 emoji take 800 bytes and are
// accepted.
TEST_F(InitiativeCommands, ABadNameIsRefusedWithoutACall) {
  std::string four_byte_200;
  for (int i = 0; i < 200; ++i) four_byte_200 += "\U0001F680";
  for (const std::string& name :
       {std::string("   "), std::string(201, 'x'), std::string("tab\there"), four_byte_200 + "\U0001F680"}) {
    auto refused = create_initiative(*agent_, app_, initiatives_, {name});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Give the initiative a name (up to 200 characters)");
  }
  // This has to stand before the valid creation below, which does send a request.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(create_initiative(*agent_, app_, initiatives_, {four_byte_200}).ok());
}

// Missing projects are read as an empty list, but an answer without an id is an error, since the
// record is keyed by id.
TEST_F(InitiativeCommands, AnUnusableCreationAnswerIsUnexpected) {
  service_.script_once("POST", kPath, FakeService::Answer::json(201, {{"id", kA}, {"name", "No projects"}}));
  auto without_projects = create_initiative(*agent_, app_, initiatives_, {"x"});
  ASSERT_TRUE(without_projects.ok());
  EXPECT_EQ((*without_projects)["projects"], json::Ordered::array());

  service_.script_once("POST", kPath, FakeService::Answer::json(201, {{"name", "No id"}}));
  auto without_id = create_initiative(*agent_, app_, initiatives_, {"x"});
  ASSERT_FALSE(without_id.ok());
  EXPECT_EQ(without_id.error(), "Unexpected answer from Corvinex");
}

// The window is checked before anything is sent. The main window is refused by its identity, and
// the agent window too once its URL cannot be read, so the service sees no request from either.
TEST_F(InitiativeCommands, OnlyTheLocalAgentWindowMayCall) {
  auto main = app_.window("main");
  auto from_main = list_initiatives(*main, app_, initiatives_);
  ASSERT_FALSE(from_main.ok());
  EXPECT_EQ(from_main.error(), "Local agent window required");
  agent_->set_url(std::nullopt);
  auto unreadable = create_initiative(*agent_, app_, initiatives_, {"x"});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), "Cannot verify origin");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(InitiativeCommands, RunAsTasksThroughTheDispatcher) {
  // Declared before the dispatcher, which holds a reference to it through the spawn callback, so
  // it is destroyed after it.
  runtime::Runtime runtime;
  dispatch::Dispatcher dispatcher(service_.origin_url(),
                                  [&runtime](asio::awaitable<void> task) { runtime.spawn(std::move(task)); });
  ASSERT_TRUE(register_commands(dispatcher, runtime).ok());
  app_.set_authority(dispatch::authority());
  app_.set_command_handler(
      [&](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app_, invoke); });
  const std::string page = shell::local_page_url("/agent.html");

  // The record is application state; without it the call is refused before the handler runs.
  auto missing = app_.call_command("agent", page, "list_initiatives", json::Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(service_.requests().empty());

  // The app and the test share this record, so the test can read what the dispatched commands
  // stored. The fixture's own initiatives_ plays no part here.
  auto initiatives = std::make_shared<Initiatives>();
  app_.manage(initiatives);
  auto listed = app_.call_command("agent", page, "list_initiatives", json::Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ((*listed)["initiatives"][0]["name"], "Alpha");

  auto created = app_.call_command("agent", page, "create_initiative", {{"request", {{"name", " New "}}}});
  ASSERT_TRUE(created.ok()) << created.error();
  auto names = initiatives->names.lock();
  EXPECT_EQ(known(**names, Scope{ScopeKind::Initiative, (*created)["id"]}).value(), "New");
  // Pilot came from the earlier listing: a creation adds to the record, while a listing replaces
  // it.
  EXPECT_EQ(known(**names, Scope{ScopeKind::Project, kP}).value(), "Pilot");

  // The request has a title but no name, so its arguments cannot be read and the call is refused.
  auto unreadable = app_.call_command("agent", page, "create_initiative", {{"request", {{"title", "x"}}}});
  EXPECT_FALSE(unreadable.ok());
}

}  // namespace
}  // namespace corvinex::initiative
