// The browser sign-in on a real pseudo-terminal with the stand-in CLI, cancelling and the watchdog, the
// command time limit, and the API-key commands.
#include <fstream>
#include <future>

#include "connect/lookup.hpp"
#include "connect_fixture.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

struct SignInTest : ConnectFixture {
  testing::StandInVendor claude{home / "claude-bin", "claude"};
  testing::StandInVendor codex{home / "codex-bin", "codex"};
  fs::path here_claude = home / "claude-bin";
  fs::path here_codex = home / "codex-bin";

  SignInTest() {
    cache(Vendor::Claude, claude.path());
    cache(Vendor::Codex, codex.path());
    claude.on("version", "echo '2.1.400 (Claude Code)'");
    // Signed in once the login has left a mark beside the CLI.
    const char* status =
        R"(if [ -e "$here/signed" ]; then echo '{"loggedIn":true}'; else echo '{"loggedIn":false}'; exit 1; fi)";
    claude.on("status", status);
    codex.on("status", R"([ -e "$here/signed" ])");
  }
  ~SignInTest() override {
    for (const auto& dir : {here_claude, here_codex})
      for (pid_t pid : testing::read_pids(dir / "pids")) ::kill(pid, SIGKILL);
  }

  // Login code that notes its own pid and that of a child in its group that ignores SIGHUP.
  static std::string with_stubborn_child(const std::string& rest) {
    return "(trap '' HUP; exec sleep 1000) & echo $! >>\"$here/pids\"; echo $$ >>\"$here/pids\"\n" + rest;
  }
  bool all_gone(const fs::path& dir) {
    auto pids = testing::read_pids(dir / "pids");
    bool gone = !pids.empty();
    for (pid_t pid : pids) gone = testing::process_gone(pid) && gone;
    return gone;
  }
};

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(SignInTest, SignsInOnATerminalAndFindsTheUrlInPieces) {
  doubles->claude_folder = home / "claude-config";
  auto window = app.add_window("agent", page);
  claude.on("login", R"(
fds=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)
{ echo "$fds"; tr '\0' '\n' </proc/$$/environ; echo "cwd=$PWD"; } >"$here/report"
printf 'Open \033[1;34mhttps://claude.ai/oauth/authorize?code=abc'
sleep 0.2
printf '&state=xyz\033[0m.\r\n'
while [ ! -e "$here/go" ]; do sleep 0.05; done
touch "$here/signed"
)");
  auto answer = call("connect_agent", request(Vendor::Claude));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  const std::string url = "https://claude.ai/oauth/authorize?code=abc&state=xyz";
  ASSERT_TRUE(wait_card(Vendor::Claude, R"("url":")" + url + "\"")) << card_json(Vendor::Claude);
  EXPECT_EQ(call("connect_agent", request(Vendor::Claude)).error(), "Claude is already connecting");
  ASSERT_TRUE(call("open_sign_in", request(Vendor::Claude)).ok());
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{url});
  EXPECT_EQ(call("open_sign_in", request(Vendor::Codex)).error(), "No sign-in page to open");

  // The CLI itself, with a terminal on its standard streams and exactly the designed environment.
  auto report = read_lines(here_claude / "report");
  ASSERT_GE(report.size(), 3u);
  EXPECT_TRUE(report[0].starts_with("/dev/pts/")) << report[0];
  EXPECT_EQ(report[1], report[0]);
  EXPECT_EQ(report[2], report[0]);
  std::vector<std::string> expected;
  for (const char* name : {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TERM", "SHELL", "TMPDIR"})
    if (const char* value = std::getenv(name)) expected.push_back(std::string(name) + "=" + value);
  std::vector<std::string> env(report.begin() + 3, report.end() - 1);
  ASSERT_GE(env.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + expected.size()), expected);
  EXPECT_TRUE(env[expected.size()].starts_with("PATH=")) << env[expected.size()];
  EXPECT_EQ(env[expected.size() + 1], "CLAUDE_CONFIG_DIR=" + (home / "claude-config").string());
  EXPECT_EQ(env.size(), expected.size() + 2);
  const char* tmp = std::getenv("TMPDIR");
  EXPECT_EQ(report.back(), "cwd=" + std::string(tmp && *tmp == '/' ? tmp : "/tmp"));
  EXPECT_EQ(claude.calls().back(), "auth login");

  testing::write_text(here_claude / "go", "");
  ASSERT_TRUE(wait_card(Vendor::Claude, R"("via":"subscription")")) << card_json(Vendor::Claude);
  EXPECT_EQ(doubles->follow_calls(), std::vector<bool>{true});
  // The page hears of it after the card has changed.
  EXPECT_TRUE(wait_for([&] {
    auto scripts = window->scripts();
    return !scripts.empty() && scripts.back().find(R"("via":"subscription")") != std::string::npos;
  }));
}

TEST_F(SignInTest, CancelLeavesNoProcessOfTheRun) {
  claude.on("login", with_stubborn_child("echo 'Go to https://claude.ai/x'\nexec sleep 1000"));
  ASSERT_TRUE(call("connect_agent", request(Vendor::Claude)).ok());
  ASSERT_TRUE(wait_card(Vendor::Claude, "https://claude.ai/x"));
  ASSERT_TRUE(call("cancel_connect", request(Vendor::Claude))->is_null());
  EXPECT_NE(card_json(Vendor::Claude).find("not_connected"), std::string::npos);
  EXPECT_TRUE(all_gone(here_claude));
  ASSERT_TRUE(connections->wait_idle(std::chrono::seconds(30)));
  EXPECT_NE(card_json(Vendor::Claude).find("not_connected"), std::string::npos);  // the run's end was stale
  EXPECT_TRUE(call("cancel_connect", request(Vendor::Codex))->is_null());
}

TEST_F(SignInTest, WatchdogEndsARunThatNeverFinishes) {
  links->limits.sign_in_lifetime = std::chrono::milliseconds(1500);
  links->limits.watchdog_poll = std::chrono::milliseconds(100);
  codex.on("login", with_stubborn_child("exec sleep 1000"));
  ASSERT_TRUE(call("connect_agent", request(Vendor::Codex)).ok());
  ASSERT_TRUE(wait_card(Vendor::Codex, R"("message":"Sign-in did not finish. Try again.")"));
  EXPECT_TRUE(all_gone(here_codex));
}

TEST_F(SignInTest, ALeftoverHoldingTheTerminalDoesNotKeepTheCardSigningIn) {
  // A child in a session of its own keeps the terminal open after the CLI has ended.
  codex.on("login", R"(setsid sh -c 'trap "" HUP; echo $$ >>"$1/pids"; exec sleep 1000' escapee "$here" &
while [ ! -s "$here/pids" ]; do sleep 0.02; done
echo https://auth.openai.com/log-in
touch "$here/signed")");
  ASSERT_TRUE(call("connect_agent", request(Vendor::Codex)).ok());
  ASSERT_TRUE(wait_card(Vendor::Codex, R"("via":"subscription")")) << card_json(Vendor::Codex);
}

TEST_F(SignInTest, AnAnsweredCommandNeverStartsASignIn) {
  links->limits.command = std::chrono::milliseconds(500);
  claude.on("version", "sleep 2; echo 2.1.400");
  claude.on("login", "touch \"$here/started\"");
  std::promise<void> other;
  auto call_started = std::chrono::steady_clock::now();
  auto pending = app.start_command("agent", page, "connect_agent", request(Vendor::Claude));
  // The runtime thread is free meanwhile.
  rt->spawn([](std::promise<void>& done) -> asio::awaitable<void> {
    done.set_value();
    co_return;
  }(other));
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(pending.wait(std::chrono::seconds(10)).error(), "Installed CLI lookup unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - call_started, std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(claude.count("login"), 0u);
  EXPECT_EQ(card_json(Vendor::Claude).find("signing_in"), std::string::npos);
}

TEST_F(SignInTest, MissingOrOldCliUpdatesTheCardAndStartsNothing) {
  claude.on("version", "echo 2.1.0");
  EXPECT_EQ(call("connect_agent", request(Vendor::Claude)).error(),
            "Claude Code 2.1.311 or newer is required. Update Claude Code, then try again.");
  EXPECT_NE(card_json(Vendor::Claude).find(R"("version":"2.1.0")"), std::string::npos);
  clear_found();
  home.env().set("SHELL", "/bin/sh");
  fs::remove(codex.path());
  EXPECT_EQ(call("connect_agent", request(Vendor::Codex)).error(), "Installed CLI unavailable");
  EXPECT_NE(card_json(Vendor::Codex).find("not_installed"), std::string::npos);
}

TEST_F(SignInTest, ApiKeyForms) {
  auto window = app.add_window("agent", page);
  const std::string claude_key = "sk-ant-" + std::string(13, 'a');  // 20 bytes
  struct Case {
    Vendor vendor;
    std::string key;
    bool stored;
  };
  const Case cases[] = {
      {Vendor::Claude, claude_key, true},
      {Vendor::Claude, "sk-ant-" + std::string(12, 'a'), false},  // 19 bytes
      {Vendor::Claude, "sk-ant-" + std::string(505, 'b'), true},  // 512 bytes
      {Vendor::Claude, "sk-ant-" + std::string(506, 'b'), false},
      {Vendor::Claude, "sk-" + std::string(30, 'c'), false},  // the Codex prefix alone
      {Vendor::Claude, "sk-ant-aaaa bbbbbbbbbbbbbb", false},
      {Vendor::Claude, "sk-ant-aaaa\u00e9bbbbbbbbbbbbbb", false},
      {Vendor::Claude, "SK-ANT-" + std::string(20, 'd'), false},
      {Vendor::Codex, claude_key, true},  // a Claude key begins like a Codex key
      {Vendor::Codex, "sk-proj-" + std::string(40, 'e'), true},
      {Vendor::Codex, "pk-" + std::string(40, 'e'), false},
  };
  for (const auto& c : cases) {
    doubles->keychain.clear();
    auto answer = call("set_api_key", {{"request", {{"vendor", json_name(c.vendor)}, {"key", c.key}}}});
    if (c.stored) {
      ASSERT_TRUE(answer.ok()) << c.key << ": " << answer.error();
      EXPECT_EQ(doubles->keychain[api_key_service(c.vendor)], c.key);
    } else {
      EXPECT_EQ(answer.error(),
                "That doesn't look like a " + std::string(display_name(c.vendor)) + " API key");
      EXPECT_TRUE(doubles->keychain.empty()) << c.key;
    }
  }
  EXPECT_NE(card_json(Vendor::Codex).find(R"("via":"api_key")"), std::string::npos);
  for (const auto& script : window->scripts()) EXPECT_EQ(script.find("sk-"), std::string::npos);

  doubles->keychain_failure = "Could not save the key to the keychain (error -25293)";
  EXPECT_EQ(call("set_api_key", {{"request", {"codex", "sk-" + std::string(30, 'f')}}}).error(),
            "Could not save the key to the keychain (error -25293)");
  doubles->keychain_failure.reset();

  // Clearing checks the card again: the CLI is not signed in, so no longer connected.
  codex.on("status", "exit 1");
  ASSERT_TRUE(call("clear_api_key", request(Vendor::Codex)).ok());
  EXPECT_FALSE(doubles->keychain.contains(api_key_service(Vendor::Codex)));
  EXPECT_NE(card_json(Vendor::Codex).find("not_connected"), std::string::npos);
}

}  // namespace
}  // namespace corvinex::connect
