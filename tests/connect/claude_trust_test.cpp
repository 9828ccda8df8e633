// Claude's folder trust with the scripted trust dialog: one question, the record's bytes, the pause after a
// decline, one dialog at a time, and the configuration write before a terminal.
#include "connect/claude_trust.hpp"

#include <sys/stat.h>

#include "connect/claude_config.hpp"
#include "connect_fixture.hpp"
#include "support/as_user.hpp"

namespace corvinex::claude_trust {
namespace {

namespace fs = std::filesystem;

// Runs the folder trust flow in a temporary home, with the doubles answering the dialog from a
// scripted list. A test enters through offer, request, the page's commands or before_launch, then
// reads back what the flow left behind: the answer record in the data folder, Claude's own config
// file and the texts of the questions asked. The time of the last decline sits behind a free
// function rather than in the app, so the constructor clears it; otherwise one test's decline
// could silence the question in the next.
struct TrustTest : connect::ConnectFixture {
  fs::path config;
  std::string folder_key;

  // With CLAUDE_CONFIG_DIR unset, a value from the developer's own shell cannot move Claude's
  // config away from the temporary home, where the tests look for it.
  TrustTest() {
    home.env().set("SHELL", "/bin/sh");
    home.env().unset("CLAUDE_CONFIG_DIR");
    // The base constructor has already put Connect's commands on this dispatcher. The trust
    // commands are added to the same one, so call() can reach them.
    EXPECT_TRUE(register_commands(dispatcher).ok());
    **DECLINED_AT().lock() = std::nullopt;
    config = home / ".claude.json";
    // The home is made canonical because a temporary folder may sit behind a symbolic link and the
    // tests compare this key as exact text. The Terminals part is appended afterwards, since
    // canonical fails on a path that does not exist.
    folder_key = (fs::canonical(home.path()) / "Corvinex/Terminals").string();
  }

  std::string record() { return testing::read_text(home / "data/claude-trust.json"); }
  // Runs request on the runtime and blocks the test thread until the result comes back through the
  // one-shot channel. True stands for an offer, false for a click on Allow.
  Result<Status> ask(bool offered) {
    auto [tx, rx] = runtime::Oneshot<Result<Status>>::channel();
    // Everything the coroutine needs is passed as a parameter, not captured. Parameters live in
    // the coroutine frame, while captures would die with the temporary lambda before the coroutine
    // finishes.
    rt->spawn([](shell::App& a, bool o, auto sender) -> asio::awaitable<void> {
      sender.send(co_await claude_trust::request(a, std::nullopt, o));
    }(app, offered, std::move(tx)));
    auto answer = rx.wait_for(std::chrono::seconds(60));
    if (!answer) return fail("no answer");
    return std::move(*answer);
  }
};

TEST(Saved, ReadingTable) {
  struct Case {
    std::string text;
    std::optional<Answer> answer;
  };
  // An object may hold its members in any order and may carry unknown ones; an array is read by
  // position as answer, folder, time. A missing, null or negative time, a repeated member or an
  // unknown answer makes the whole record unreadable, which counts as no answer.
  const Case cases[] = {
      {R"({"answer":"allowed","folder":"/h/Corvinex/Terminals","at":1765000000})", Answer::Allowed},
      {R"({"at":0,"extra":[1],"folder":"/elsewhere","answer":"declined"})", Answer::Declined},
      {R"(["allowed","/f",5])", Answer::Allowed},
      {R"({"answer":"allowed","folder":"/f","at":null})", std::nullopt},
      {R"({"answer":"maybe","folder":"/f","at":1})", std::nullopt},
      {R"({"answer":"allowed","folder":"/f","at":-1})", std::nullopt},
      {R"({"answer":"allowed","answer":"allowed","folder":"/f","at":1})", std::nullopt},
      {R"({"answer":"allowed","folder":"/f"})", std::nullopt},
      {R"(["allowed","/f"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto saved = read_saved(c.text);
    EXPECT_EQ(saved ? std::optional(saved->answer) : std::nullopt, c.answer) << c.text;
  }
  // The member order is fixed when writing, which lets the other tests compare the start of the
  // file as plain text.
  EXPECT_EQ(to_json(Saved{Answer::Allowed, "/h/T", 7}), R"({"answer":"allowed","folder":"/h/T","at":7})");
}

TEST_F(TrustTest, FirstOfferAsksOnceRecordsAndPushes) {
  auto window = app.add_window("agent", page);
  doubles->trust_answers = {true};
  offer(app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // offer hands back no result, so the script pushed to the window is the sign that the flow has
  // ended. The deadline turns a lost push into a failure at the next assertion instead of a hang.
  while (window->scripts().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(window->scripts().size(), 1u);
  EXPECT_EQ(window->scripts()[0], "window.renderTrust?.({\"folder\":\"" + folder_key +
                                      "\",\"answer\":\"allowed\",\"trusted\":true,\"available\":true})");
  EXPECT_EQ(doubles->trust_texts, std::vector<std::string>{"Corvinex runs Claude Code in " + folder_key +
                                                           ", so Claude needs to trust that folder."});
  std::string saved = record();
  // The expected text stops right before the time, which cannot be known in advance. stoull then
  // reads the digits that follow and stops at the closing brace.
  std::string head = R"({"answer":"allowed","folder":")" + folder_key + R"(","at":)";
  ASSERT_TRUE(saved.starts_with(head)) << saved;
  EXPECT_TRUE(saved.ends_with("}"));
  EXPECT_GT(std::stoull(saved.substr(head.size())), 1700000000u);
  EXPECT_TRUE(status_at(config, folder_key, std::nullopt).trusted);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the config may be read and written
  // by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Answered: a later offer asks nothing; the page's status command reads the same.
  auto again = ask(true);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(doubles->trust_texts.size(), 1u);
  auto status = call("claude_trust_status");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(json::dump(*status), json::dump(to_json(Status{folder_key, Answer::Allowed, true, true})));
}

TEST_F(TrustTest, DeclineThenPauseThenAskAgain) {
  // An hour is far longer than the test runs, so the pause cannot lapse by itself between the
  // calls below.
  links->limits.trust_pause = std::chrono::hours(1);
  // The second answer must stay unused until the pause is over. If a call within the pause asked,
  // it would consume the true and come back trusted.
  doubles->trust_answers = {false, true};
  auto declined = ask(false);
  ASSERT_TRUE(declined.ok()) << declined.error();
  EXPECT_EQ(declined->answer, Answer::Declined);
  EXPECT_TRUE(record().starts_with(R"({"answer":"declined",)"));
  EXPECT_FALSE(ask(true)->trusted);   // an offer: answered already
  EXPECT_FALSE(ask(false)->trusted);  // an Allow click within the pause: no question
  EXPECT_EQ(doubles->trust_texts.size(), 1u);
  // The pause is over.
  **DECLINED_AT().lock() = std::chrono::steady_clock::now() - std::chrono::hours(2);
  auto allowed = ask(false);
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(allowed->trusted);
  EXPECT_EQ(doubles->trust_texts.size(), 2u);
}

TEST_F(TrustTest, TwoQuickAllowsGiveOneDialog) {
  doubles->trust_answers = {true};
  doubles->hold_trust = true;
  auto first = app.start_command("agent", page, "claude_trust_request", json::Json::object());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The second request must not start before the first has its dialog open, or the second could
  // become the one that asks and then wait on the held dialog.
  while (doubles->trust_questions() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = call("claude_trust_request");
  ASSERT_TRUE(second.ok()) << second.error();
  // The second request returns while the dialog is still open, so there is no answer to report yet
  // and the member is null.
  EXPECT_TRUE((*second)["answer"].is_null());
  doubles->hold_trust = false;
  auto answered = first.wait(std::chrono::seconds(30));
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ((*answered)["answer"], "allowed");
  EXPECT_EQ(doubles->trust_questions(), 1u);
}

TEST_F(TrustTest, BeforeLaunchWritesOnlyWhatIsMissing) {
  // Never answered: true, nothing written.
  EXPECT_TRUE(before_launch(app, config));
  EXPECT_FALSE(fs::exists(config));
  // Saves the answer directly, with no dialog and no config write, so the config still does not
  // exist when the next step writes its own.
  ASSERT_TRUE(save(app, Answer::Allowed, folder_key).ok());
  // The home folder is trusted: the terminal folder counts as trusted through it, and nothing is written.
  std::string trusted_home =
      R"({"projects":{")" + fs::canonical(home.path()).string() + R"(":{"hasTrustDialogAccepted":true}}})";
  testing::write_text(config, trusted_home);
  EXPECT_FALSE(before_launch(app, config));
  EXPECT_EQ(testing::read_text(config), trusted_home);
  // Claude dropped it: written again without asking.
  testing::write_text(config, "{}");
  EXPECT_FALSE(before_launch(app, config));
  EXPECT_TRUE(status_at(config, folder_key, std::nullopt).trusted);
  EXPECT_TRUE(doubles->trust_texts.empty());
}

TEST_F(TrustTest, AFailedConfigWriteKeepsTheAllowedAnswer) {
  // The answer is recorded before the config is touched. The unreadable config therefore fails the
  // command, yet the user's choice survives.
  testing::write_text(config, "not json");
  doubles->trust_answers = {true};
  auto answer = call("claude_trust_request");
  EXPECT_EQ(answer.error(), "Claude's config is not valid JSON; nothing was written");
  EXPECT_TRUE(record().starts_with(R"({"answer":"allowed",)"));
  // A question that gets no answer records nothing and starts no pause.
  fs::remove(home / "data/claude-trust.json");
  doubles->trust_answers = {std::nullopt};
  auto unanswered = ask(false);
  ASSERT_TRUE(unanswered.ok());
  EXPECT_FALSE(fs::exists(home / "data/claude-trust.json"));
  EXPECT_FALSE(**DECLINED_AT().lock());
}

// The answer is kept in the data folder: when it cannot be saved there, the message names the record, not
// Claude's config, which is left alone. Root writes into a read-only folder regardless, so the save runs as
// nobody.
TEST_F(TrustTest, AnAnswerThatCannotBeSavedNamesTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the save as another user";
  testing::write_text(config, "{}");
  fs::create_directories(home / "data");
  // Another user must be able to pass through the home folder to reach the data folder; otherwise
  // the save would fail for a different reason than the one under test.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home / "data").c_str(), 0555), 0);
  EXPECT_EQ(testing::run_as_nobody([&] {
              auto recorded = claude_trust::record(app, config, folder_key, Outcome::Allowed);
              // Success and failure both become text, so a save that wrongly succeeds shows up as
              // "saved" in the failed comparison.
              return recorded ? std::string("saved") : recorded.error();
            }),
            "Cannot save the answer in claude-trust.json");
  EXPECT_FALSE(fs::exists(home / "data/claude-trust.json"));
  EXPECT_EQ(testing::read_text(config), "{}");
}

TEST_F(TrustTest, ASaveRemovesTheCopyACrashedSaveLeft) {
  const fs::path left = home / "data/.claude-trust.json.corvinex-0123456789abcdef.tmp";
  const fs::path recent = home / "data/.claude-trust.json.corvinex-fedcba9876543210.tmp";
  testing::write_text(left, R"({"answer":"allowed")");
  testing::write_text(recent, R"({"answer":"declined")");
  // Both copies match the same name pattern and differ in age. The save removes the aged one and
  // leaves the fresh one, which could belong to a save still under way.
  ASSERT_TRUE(testing::make_older(left, 3600));
  ASSERT_TRUE(save(app, Answer::Declined, folder_key).ok());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(record().starts_with(R"({"answer":"declined",)"));
}

}  // namespace
}  // namespace corvinex::claude_trust
