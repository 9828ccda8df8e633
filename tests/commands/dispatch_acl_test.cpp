/*
 * Checks which commands the permission list admits before a dispatcher is involved. Each test that
 * checks calls builds a fresh authority(), so records added in one test do not reach another. Out
 * of the box only the agent window on local pages is granted anything; the remaining commands need
 * a record added at run time, which may name only listed permissions.
 */
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"

namespace corvinex::dispatch {
namespace {

const std::string kLocal = "corvinex://localhost/agent.html";
const std::string kApp = "https://corvinex.io/home";

std::vector<std::string> names(Rule rule) {
  std::vector<std::string> out;
  for (const auto& command : commands())
    if (command.rule == rule) out.emplace_back(command.name);
  return out;
}

std::vector<std::string> all_but_local_agent() {
  std::vector<std::string> out;
  for (const auto& command : commands())
    if (command.rule != Rule::LocalAgent) out.emplace_back(command.name);
  return out;
}

// Identifiers are the command name with hyphens for underscores behind "allow-" or "deny-". The
// count of 62 fits an allow entry for each of the 41 commands plus a deny entry for each of the 21
// LocalAgent ones; the lookups below sample both sides of that split.
TEST(Permissions, SixtyTwoInIdentifierOrder) {
  auto list = permissions();
  ASSERT_EQ(list.size(), 62u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
  // Points into list, so the result is good only while list lives; null means the identifier is
  // absent.
  auto find = [&](const std::string& id) -> const shell::acl::Permission* {
    for (const auto& p : list)
      if (p.identifier == id) return &p;
    return nullptr;
  };
  ASSERT_NE(find("allow-desktop-claude-trust-allow"), nullptr);
  EXPECT_EQ(find("allow-desktop-claude-trust-allow")->allow, std::vector<std::string>{"desktop_claude_trust_allow"});
  ASSERT_NE(find("deny-write-input"), nullptr);
  EXPECT_EQ(find("deny-write-input")->deny, std::vector<std::string>{"write_input"});
  EXPECT_TRUE(find("deny-write-input")->allow.empty());
  EXPECT_EQ(find("deny-terminal-open"), nullptr);
  EXPECT_EQ(find("deny-desktop-autostart"), nullptr);
}

TEST(Permissions, StaticGrantIsTheAgentWindowOnLocalPagesOnly) {
  auto acl = authority();
  for (const auto& command : names(Rule::LocalAgent)) {
    EXPECT_TRUE(acl->check(command, "agent", "agent", kLocal).ok()) << command;
    // "agent-2" and "agents" show that the label must match in full, not as a prefix.
    for (const char* window : {"main", "suite-1", "timer", "agent-2", "agents"}) {
      auto refused = acl->check(command, window, window, kLocal);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), "Command " + command + " not allowed by ACL");
    }
    EXPECT_FALSE(acl->check(command, "agent", "agent", kApp).ok()) << command;
    // Host and path equal those of the local page; the scheme alone makes the difference.
    EXPECT_FALSE(acl->check(command, "agent", "agent", "https://localhost/agent.html").ok()) << command;
  }
}

TEST(Permissions, TheOtherTwentyWaitForTheirRecords) {
  auto acl = authority();
  const auto others = all_but_local_agent();
  // The 41 commands less the 21 LocalAgent ones.
  ASSERT_EQ(others.size(), 20u);
  for (const auto& command : others)
    for (const char* window : {"main", "suite-1", "timer", "agent"})
      for (const std::string& url : {kApp, kLocal}) EXPECT_FALSE(acl->check(command, window, window, url).ok());

  // The terminal record as setup adds it: "main" on the app origins, nothing on local pages.
  json::Json record = {{"identifier", "main-terminal"},
                       {"local", false},
                       {"permissions",
                        {"allow-terminal-open", "allow-terminal-write", "allow-terminal-resize", "allow-terminal-close",
                         "allow-terminal-list", "allow-terminal-attach", "allow-terminal-grants",
                         "allow-terminal-open-setup"}},
                       {"remote", {{"urls", nav::remote_urls(nav::builtin_origin(), {"/*"})}}},
                       {"windows", {"main"}}};
  // Only the allow entries named in the record take effect, and "local" false keeps them off local
  // pages even for "main".
  ASSERT_TRUE(acl->add_record(record.dump()).ok());
  for (const auto& command : names(Rule::Terminal)) {
    // The record is wider than the caller rule: the app host passes here, while check_caller still
    // refuses it for Rule::Terminal. Passing this check alone therefore does not let a terminal
    // command run.
    EXPECT_TRUE(acl->check(command, "main", "main", "https://app.corvinex.io/inbox?x=1").ok()) << command;
    EXPECT_FALSE(acl->check(command, "main", "main", "https://example.com/").ok()) << command;
    EXPECT_FALSE(acl->check(command, "main", "main", kLocal).ok()) << command;
    EXPECT_FALSE(acl->check(command, "suite-1", "suite-1", kApp).ok()) << command;
    EXPECT_FALSE(acl->check(command, "agent", "agent", kLocal).ok()) << command;
  }
  // The agent window stays refused everything but its own commands.
  for (const auto& command : others) EXPECT_FALSE(acl->check(command, "agent", "agent", kLocal).ok()) << command;
}

// Commands outside the table get the same refusal text as listed ones, even from the main window
// on an app page.
TEST(Permissions, FacilityCommandsAreRefused) {
  auto acl = authority();
  for (const char* command : {"plugin:window|close", "plugin:opener|open_url", "plugin:event|listen"}) {
    auto refused = acl->check(command, "main", "main", kApp);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), std::string("Command ") + command + " not allowed by ACL");
  }
}

// One unknown permission refuses the record. Matching is case-sensitive: "allow-kill" exists,
// "allow-Kill" does not.
TEST(Permissions, ARecordNamingAPermissionOutsideTheListIsRefused) {
  auto acl = authority();
  EXPECT_FALSE(acl->add_record(R"({"identifier":"x","permissions":["allow-window-close"],"windows":["main"]})").ok());
  EXPECT_FALSE(acl->add_record(R"({"identifier":"x","permissions":["allow-Kill"],"windows":["main"]})").ok());
}

}  // namespace
}  // namespace corvinex::dispatch
