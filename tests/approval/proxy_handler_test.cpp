// A launch's approval proxy with its real handler, driven by curl: tool calls decided by the action approval,
// tunnels by the network decisions, plain HTTP and unusable tool calls audited as refused.
#include <gtest/gtest.h>

#include "approval/approval_fixture.hpp"
#include "approval/network.hpp"
#include "support/loopback.hpp"
#include "support/run_process.hpp"

namespace corvinex::approval {
namespace {

struct ProxyHandler : ApprovalFixture {
  std::optional<Proxy> proxy;
  // The test's loopback listener that the proxy serves, as the relay does in a launch's sandbox.
  std::uint16_t port = 0;

  void SetUp() override {
    // The one read-write grant is the test folder, which is why a command reading /etc/hosts
    // counts as out_of_grant below.
    auto started = network_proxy(app, "s-1", granted, {FolderGrant{granted, GrantMode::ReadWrite}}, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error();
    proxy = *started;
    // listen_on_loopback fills in port, so proxy_url is usable only after this line.
    ASSERT_TRUE(proxy->serve(Fd(testing::listen_on_loopback(16, port))).ok());
  }
  void TearDown() override {
    // The optional is still empty if SetUp failed before the assignment.
    if (proxy) proxy->stop->store(true);
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  testing::ProcessResult curl(std::vector<std::string> args) {
    // The time limit turns a decision that never comes into a failed run instead of a hang.
    args.insert(args.begin(), {"/usr/bin/curl", "--silent", "--max-time", "120"});
    return testing::run_process(args, {}, {"PATH=/usr/bin:/bin"});
  }
  testing::ProcessResult tool(const std::string& body) {
    // With --noproxy curl posts to /tool as to an ordinary server, not through a proxy.
    return curl({"--noproxy", "*", "-H", "Content-Type: application/json", "--data-binary", body,
                 proxy_url() + "/tool"});
  }
  static std::string decision(const char* allow_or_deny) {
    return std::string(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":")") +
           allow_or_deny + R"(","permissionDecisionReason":"Local device approval"}})";
  }
};

TEST_F(ProxyHandler, ToolCallsAreDecidedByTheActionApproval) {
  struct Case {
    std::string body;
    std::int32_t answer;  // the dialog's answer, when one is shown
    const char* decision;
    const char* line;
  };
  // Left open inside the command string, so each row supplies the command and the closing quote
  // and braces.
  const std::string bash = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")";
  // The rows run in order within one session: the second is answered 2, an allow for the session,
  // so the third, the same command, passes without a dialog.
  const Case cases[] = {
      {bash + R"(ls"}})", -1, "allow", "auto_allow safe ls"},
      {bash + R"(rm -rf build"}})", 2, "allow", "allow_session destructive rm -rf build"},
      {bash + R"(rm -rf build"}})", -1, "allow", "session_remembered destructive rm -rf build"},
      {bash + R"(cat /etc/hosts"}})", 0, "deny", "deny out_of_grant cat /etc/hosts"},
      {"not json", -1, "deny", "deny destructive Unrecognised tool request"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Glob","tool_input":{}})", -1, "deny",
       "deny destructive Unrecognised tool request"},
  };
  // Dialogs expected so far: only the second and fourth rows add one, giving 0, 1, 1, 2, 2, 2.
  std::size_t shown = 0;
  for (const auto& c : cases) {
    // The answer is queued first because curl blocks until the decision is made.
    if (c.answer >= 0) dialogs->answer(c.answer);
    auto run = tool(c.body);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, decision(c.decision)) << c.body;
    EXPECT_EQ(audit_lines().back(), c.line);
    if (c.answer >= 0) ++shown;
    EXPECT_EQ(dialogs->shown().size(), shown) << c.body;
  }
  // Proxied tool calls carry the session text as their initiative.
  EXPECT_NE(dialogs->shown().at(0).texts.at(0).find("Initiative: s-1\nSession: s-1\n"), std::string::npos);
}

TEST_F(ProxyHandler, TunnelsAreDecidedByTheNetworkDecisions) {
  const std::string target = service.origin() + "/api/suite/inbox";
  const std::string line = "CONNECT 127.0.0.1:" + std::to_string(service.port());
  // Answer 1 allows this once, so the same target is asked about again below; a session allow
  // would let the second tunnel through unasked.
  dialogs->answer(1);
  // The target is plain http, so -p is needed to make curl open a CONNECT tunnel for it.
  auto allowed = curl({"-p", "-x", proxy_url(), "-o", "/dev/null", "-w", "%{http_code}", target});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  // The stand-in answered through the tunnel (401: curl carries no session cookie).
  EXPECT_EQ(allowed.out, "401");
  EXPECT_EQ(audit_lines().back(), "allow_once networked " + line);
  EXPECT_NE(dialogs->shown().at(0).texts.at(0).find("Session: s-1\nAction: " + line), std::string::npos);

  dialogs->answer(0);
  // A refused tunnel yields no response from the target, so the status is read from the proxy's
  // reply to CONNECT.
  auto refused = curl({"-p", "-x", proxy_url(), "-o", "/dev/null", "-w", "%{http_connect}", target});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "403");
  EXPECT_EQ(audit_lines().back(), "deny networked " + line);
}

TEST_F(ProxyHandler, PlainHttpIsAuditedAsRefusedWithoutAsking) {
  // Without -p curl sends the proxy the absolute URL in a GET and never resolves the host, so a
  // name that cannot exist will do.
  auto run = curl({"-x", proxy_url(), "-o", "/dev/null", "-w", "%{http_code}", "http://example.invalid/a?b"});
  EXPECT_EQ(run.out, "403");
  EXPECT_EQ(audit_lines().back(),
            "deny networked Plain HTTP disabled (HTTPS required): http://example.invalid/a?b");
  EXPECT_TRUE(dialogs->shown().empty());
}

}  // namespace
}  // namespace corvinex::approval
