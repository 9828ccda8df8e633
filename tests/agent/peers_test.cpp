// The real Claude CLI (installed by scripts/peers into .peers/) as a sandboxed agent session, offline: every
// dialog after the start's refuses, so its connections go nowhere. It starts, what it prints reaches the page
// in order, and `kill` leaves no process of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "agent/agent.hpp"
#include "cli/cli_path.hpp"
#include "support/run_process.hpp"
#include "support/session_app.hpp"

namespace corvinex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path peer_claude() { return fs::path(CORVINEX_SOURCE_TREE) / ".peers/node_modules/.bin/claude"; }

// Processes whose command line mentions `text`.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [pid, line] : testing::command_lines())
    if (line.find(text) != std::string::npos) found.push_back(std::to_string(pid));
  return found;
}

TEST(AgentPeers, TheRealClaudeCliRunsAsASessionAndIsGoneAfterKill) {
  if (!fs::exists(peer_claude())) GTEST_SKIP() << "the real CLIs are not installed: run scripts/peers";
  testing::SessionApp s(1);  // the start's own dialog is allowed; every connection the CLI tries is refused
  const fs::path cli = fs::canonical(peer_claude());
  if (auto found = connect::FOUND().lock()) (**found)[Vendor::Claude] = connect::Cli{cli, "/usr/bin:/bin"};
  s.propose("peer");
  auto answer = s.start(testing::SessionApp::spawn_request("peer")).wait(180s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(*answer, "session-1");
  ASSERT_TRUE(s.call("write_input", {{"request", {{"session_id", "session-1"}, {"input", "Say hello"}}}}).ok());

  // Whatever the CLI answers offline (an error notice, the turn's end), it arrives after "started", in order,
  // and nothing arrives for any other session.
  const bool answered = testing::holds_within([&] { return s.chat_of("session-1").size() >= 2; }, 120s);
  auto chat = s.chat_of("session-1");
  ASSERT_FALSE(chat.empty());
  EXPECT_EQ(chat.front(), "started");
  std::cout << (answered ? "" : "no event within the limit; ") << "the CLI's chat:";
  for (const auto& entry : chat) std::cout << " " << entry;
  std::cout << "\n";
  for (const auto& push : s.pushes()) {
    if (push.function == "window.renderChat") {
      EXPECT_EQ(push.data["session"], "session-1");
    }
  }

  ASSERT_FALSE(processes_naming(cli.string()).empty());
  ASSERT_TRUE(s.call("kill", {{"request", {{"session_id", "session-1"}}}}).ok());
  EXPECT_TRUE(testing::holds_within([&] { return processes_naming(cli.string()).empty(); }, 10s))
      << processes_naming(cli.string()).size() << " processes left";
  EXPECT_TRUE(testing::holds_within([&] { return s.launch_folders() == 0; }, 10s));
  auto after = s.chat_of("session-1");
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& e) { return e.starts_with("ended"); }), 0);
}

}  // namespace
}  // namespace corvinex::agent
