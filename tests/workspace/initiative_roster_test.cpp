// The agent roster against the stand-in service, written into a real temporary scope folder.
#include "workspace/initiative_roster.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::initiative {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Exercises the writing of .tovra/agents.json, both from the answers of a fake service and by
// direct saves into awkward folder layouts. The fixture signs a window in and creates the scope
// folder; a test then adds agents or scripts an answer, runs the write and reads the file back.
// Service failures are expected to end up in the file's content, while a save that cannot be done
// safely on disk returns an error. The staging folder is listed after saves to catch leftovers,
// and it must exist by then, since iterating over a missing folder throws.
std::vector<std::string> staged(const fs::path& scope) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(scope / ".tovra/.staging"))
    out.push_back(entry.path().filename().string());
  return out;
}

// The members are public because the case lambdas reach service_ and add_agent through a Roster
// reference. service_ is declared first, so it outlives the app that sends requests to it.
class Roster : public ::testing::Test {
 public:
  // Origin and session cookie must be in place before a write, as the roster is requested from
  // that origin as a signed-in user. Only .tovra is created here; the staging folder is left to
  // the first save.
  void SetUp() override {
    app_.manage(std::make_shared<nav::Origin>(service_.origin_url()));
    auto main = app_.add_window("main", service_.origin() + "/home");
    ASSERT_TRUE(main->webview().set_cookie(service_.session_cookie()).ok());
    fs::create_directories(scope() / ".tovra");
  }
  fs::path scope() const { return dir_ / "scope"; }
  fs::path roster() const { return scope() / ".tovra/agents.json"; }
  json::Json written() const { return json::Json::parse(read_text(roster())); }
  // Keeps an id given in the record and otherwise takes a new one, so a test can script an answer
  // for a known id or just use the returned one.
  std::string add_agent(json::Json record) {
    std::string id = record.contains("id") ? record["id"].get<std::string>() : service_.new_id();
    record["id"] = id;
    service_.edit([&](FakeService::Data& data) { data.agents.push_back({record}); });
    return id;
  }

  FakeService service_;
  shell::headless::HeadlessApp app_;
  TempDir dir_;
};

TEST_F(Roster, FileBytes) {
  const std::string id =
      add_agent({{"name", "Scout"}, {"description", "Finds things"}, {"persona", "Curious"}});
  ASSERT_TRUE(write_customisations(app_, scope()));
  // The literal fixes the exact format: two-space indent, keys in alphabetical order and no
  // newline at the end.
  EXPECT_EQ(read_text(roster()),
            "{\n  \"agents\": [\n    {\n      \"description\": \"Finds things\",\n      \"id\": \"" + id +
                "\",\n      \"name\": \"Scout\",\n      \"persona\": \"Curious\"\n    }\n  ]\n}");
  EXPECT_TRUE(staged(scope()).empty());

  // A 401 still counts as a successful write. The file is replaced by an empty list with an error
  // text, so the agent written a moment ago does not linger.
  service_.script("GET", std::string(kProfilesPath), FakeService::Answer::json(401, json::Json::object()));
  ASSERT_TRUE(write_customisations(app_, scope()));
  EXPECT_EQ(read_text(roster()), "{\n  \"agents\": [],\n  \"error\": \"Sign in to Corvinex first\"\n}");
  EXPECT_TRUE(staged(scope()).empty());
}

TEST_F(Roster, ServiceAnswers) {
  struct Case {
    const char* name;
    std::function<void(Roster&)> setup;
    std::function<void(Roster&)> check;
  };
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const Case cases[] = {
      {"no profiles member",
       [](Roster& r) {
         r.service_.script("GET", std::string(kProfilesPath), FakeService::Answer::json(200, {{"other", 1}}));
       },
       [](Roster& r) {
         EXPECT_EQ(r.written(), json::Json({{"agents", json::Json::array()}}));
       }},
      {"profiles not an array",
       [](Roster& r) {
         r.service_.script("GET", std::string(kProfilesPath),
                           FakeService::Answer::json(200, {{"profiles", "x"}}));
       },
       [](Roster& r) {
         EXPECT_EQ(r.written(), json::Json({{"agents", json::Json::array()}}));
       }},
      {"agent answer without agent",
       [a](Roster& r) {
         // The agent request succeeds but lacks its agent member, so the name from the list is not
         // used as a fallback and every field except the id is null.
         r.add_agent({{"id", a}, {"name", "Kept out"}});
         r.service_.script("GET", std::string(kAgentPath) + a, FakeService::Answer::json(200, {{"x", 1}}));
       },
       [a](Roster& r) {
         EXPECT_EQ(
             r.written()["agents"][0],
             json::Json({{"id", a}, {"name", nullptr}, {"description", nullptr}, {"persona", nullptr}}));
       }},
      {"agent request refused",
       [a](Roster& r) {
         // A refused request, unlike an incomplete answer, falls back to the list's record. The
         // numeric description becomes null because it is not a string.
         r.add_agent({{"id", a}, {"name", "From list"}, {"description", 7}, {"persona", "P"}});
         r.service_.script("GET", std::string(kAgentPath) + a, FakeService::Answer::json(403, {}));
       },
       [a](Roster& r) {
         EXPECT_EQ(
             r.written()["agents"][0],
             json::Json({{"id", a}, {"name", "From list"}, {"description", nullptr}, {"persona", "P"}}));
       }},
      {"agent request stalls",
       [a](Roster& r) {
         r.add_agent({{"id", a}, {"name", "From list"}});
         FakeService::Answer slow = FakeService::Answer::json(200, {{"agent", {{"name", "Late"}}}});
         // The stall of 3000 ms outlasts the 1500 ms passed to the write below, so the late name
         // must not appear and the list's name stays.
         slow.stall_before_status = std::chrono::milliseconds(3000);
         r.service_.script("GET", std::string(kAgentPath) + a, slow);
       },
       [](Roster& r) { EXPECT_EQ(r.written()["agents"][0]["name"], "From list"); }},
      {"long name and numeric description",
       [](Roster& r) {
         r.add_agent({{"name", std::string(300, 'n')}, {"description", 42}, {"persona", "\x1b[31mred"}});
       },
       [](Roster& r) {
         const json::Json file = r.written();
         const auto& entry = file["agents"][0];
         // A name of 300 characters is cut to 200 and gets an ellipsis. In the persona just the
         // escape character is dropped, and the printable "[31m" after it remains.
         EXPECT_EQ(entry["name"], std::string(200, 'n') + "\u2026");
         EXPECT_EQ(entry["description"], nullptr);
         EXPECT_EQ(entry["persona"], "[31mred");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts and agents of the previous case must go first, since several cases reuse the same
    // agent id and path.
    service_.clear_scripts();
    service_.edit([](FakeService::Data& data) { data.agents.clear(); });
    c.setup(*this);
    auto saved = write_customisations(app_, scope(), std::chrono::milliseconds(1500));
    ASSERT_TRUE(saved) << saved.error();
    c.check(*this);
    EXPECT_TRUE(staged(scope()).empty());
  }
}

TEST_F(Roster, OnlyTheFirst32ProfilesCountAndBadIdsAreNotRequested) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    std::string id = service_.new_id();
    if (i == 3 || i == 10 || i == 31) {
      for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Uppercasing changes nothing in an id without letters, so the first character is set to a
      // capital to make sure that the id is bad.
      id[0] = 'A';
    }
    ids.push_back(add_agent({{"id", id}, {"name", "agent " + std::to_string(i)}}));
  }
  ASSERT_TRUE(write_customisations(app_, scope()));
  const auto agents = written()["agents"];
  // Bad ids use up places among the first 32, giving 32 - 3 = 29. If they were skipped before
  // counting, later profiles would move up and the list would hold 32.
  ASSERT_EQ(agents.size(), 29u);
  EXPECT_EQ(agents[0]["id"], ids[0]);
  // Profile 31 is bad, so 30 is the last one kept; with 3 and 10 missing before it, its index is
  // 30 - 2 = 28.
  EXPECT_EQ(agents[28]["id"], ids[30]);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(service_.count("GET", std::string(kAgentPath) + ids[i]),
              (i < 32 && i != 3 && i != 10 && i != 31) ? 1u : 0u)
        << i;
}

TEST_F(Roster, SaveRefusesLinksAndKeepsStagingClean) {
  const json::Json empty = {{"agents", json::Json::array()}};
  fs::create_directories(dir_ / "outside");

  // The roster name a link: the link itself is replaced, its target untouched.
  write_text(dir_ / "outside/target", "theirs");
  fs::create_symlink(dir_ / "outside/target", roster());
  ASSERT_TRUE(save_agents(scope(), empty));
  EXPECT_FALSE(fs::is_symlink(roster()));
  EXPECT_EQ(read_text(dir_ / "outside/target"), "theirs");

  // The roster name a folder: the rename fails and the folder stays.
  fs::remove(roster());
  fs::create_directories(roster() / "inner");
  auto folder = save_agents(scope(), empty);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Cannot save agent customisations");
  EXPECT_TRUE(fs::is_directory(roster() / "inner"));
  // The failed rename must not leave its staged file behind.
  EXPECT_TRUE(staged(scope()).empty());

  // .tovra a link: nothing is written through it.
  fs::rename(scope() / ".tovra", dir_ / "real-tovra");
  fs::create_directory_symlink(dir_ / "outside", scope() / ".tovra");
  auto linked = save_agents(scope(), empty);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "The initiative's .tovra folder must be a plain folder");
  EXPECT_EQ(fs::directory_iterator(dir_ / "outside")->path().filename(), "target");
  // The outside folder still holds the target file from the first part, so one entry with that
  // name means nothing was added.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);
}

TEST_F(Roster, AFolderSwappedForALinkDuringSavesIsNeverWrittenThrough) {
  const json::Json empty = {{"agents", json::Json::array()}};
  fs::create_directories(dir_ / "outside");
  ASSERT_TRUE(save_agents(scope(), empty));  // makes .staging
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Failed steps are expected while saves run at the same time; with error codes they are passed
    // over instead of throwing out of the thread.
    std::error_code ec;
    while (!stop) {
      fs::rename(scope() / ".tovra", scope() / "held", ec);
      fs::create_directory_symlink(dir_ / "outside", scope() / ".tovra", ec);
      std::this_thread::yield();
      fs::remove(scope() / ".tovra", ec);
      fs::rename(scope() / "held", scope() / ".tovra", ec);
    }
  });
  // A save may succeed or be refused, depending on whether it meets the folder or the link, so its
  // result is not checked.
  for (int i = 0; i < 300; ++i) (void)save_agents(scope(), empty);
  stop = true;
  swapper.join();
  // Even an empty staging folder created through the link would fail this check.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

}  // namespace
}  // namespace corvinex::initiative
