/*
 * Exercises the decision whether a window may run a command. Glob matching on window labels and
 * pattern matching on page URLs are tested first, then Authority, which combines both. An
 * Authority starts with named permissions and static grants, takes further JSON records through
 * add_record, and answers check from all of them, with denials beating grants.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

namespace corvinex::shell::acl {
namespace {

TEST(Glob, MatchesLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star also matches nothing, so "suite-*" takes "suite-" but not "suite", which lacks the
  // dash. The pattern must cover the whole text, case included: "a*b*c" fails on "axxbyy" because
  // no c ends it.
  const Case cases[] = {
      {"agent", "agent", true},     {"agent", "agent-2", false}, {"agent", "agents", false},
      {"agent", "Agent", false},    {"suite-*", "suite-1", true}, {"suite-*", "suite-", true},
      {"suite-*", "suite", false},  {"*", "", true},              {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},   {"?", "x", true},             {"?", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(UrlPattern, MatchesOriginExactlyAndPathAsGlob) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  // The origin is compared after parsing, so host case and credentials don't matter but scheme and
  // port do. The path glob must cover the full path. A pattern without a query accepts any query,
  // so the timer-popout pattern matches "?task=1" but not "/x".
  const Case cases[] = {
      {"https://app.example/*", "https://app.example/home", true},
      {"https://app.example/*", "https://app.example/home?ws=1#x", true},
      {"https://app.example/*", "https://APP.example/home", true},
      {"https://app.example/*", "http://app.example/home", false},
      {"https://app.example/*", "https://app.example:8443/home", false},
      {"https://app.example/*", "https://evil.example/home", false},
      {"https://app.example/*", "https://app.example.evil/home", false},
      {"https://app.example/*", "https://user@app.example/home", true},
      {"http://localhost:3000/*", "http://localhost:3000/", true},
      {"https://app.example/task/timer-popout", "https://app.example/task/timer-popout?task=1", true},
      {"https://app.example/task/timer-popout", "https://app.example/task/timer-popout/x", false},
      {"https://app.example/task/timer-popout?*", "https://app.example/task/timer-popout?task=1", true},
      {"https://app.example/*", "corvinex://localhost/agent.html", false},
      {"https://app.example/*", "about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_pattern_match(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}

// Scheme and host must match exactly, with no port and no credentials; query and fragment are
// ignored.
TEST(LocalPage, IsExactlyTheShellSchemeOnLocalhost) {
  EXPECT_TRUE(is_local_page("corvinex://localhost/agent.html"));
  EXPECT_TRUE(is_local_page("corvinex://localhost/agent.html?x#y"));
  EXPECT_FALSE(is_local_page("corvinex://localhost.evil/agent.html"));
  EXPECT_FALSE(is_local_page("corvinex://localhost:1/agent.html"));
  EXPECT_FALSE(is_local_page("corvinex://user@localhost/agent.html"));
  EXPECT_FALSE(is_local_page("http://localhost/agent.html"));
  EXPECT_FALSE(is_local_page("https://app.localhost/agent.html"));
}

// Only kill has a static grant, for the window "agent" on local pages. The named permissions grant
// or deny nothing until a record cites them.
Authority sample() {
  return Authority({{"allow-kill", {"kill"}, {}},
                    {"deny-kill", {}, {"kill"}},
                    {"allow-terminal-list", {"terminal_list"}, {}}},
                   {{"kill", Grant{{"agent"}, {}, true, {}}}});
}

TEST(Authority, StaticGrantCoversOnlyItsWindowOnLocalPages) {
  Authority authority = sample();
  EXPECT_TRUE(authority.check("kill", "agent", "agent", "corvinex://localhost/agent.html").ok());
  for (const char* window : {"main", "agent-2", "agents"}) {
    auto refused = authority.check("kill", window, window, "corvinex://localhost/agent.html");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Command kill not allowed by ACL");
  }
  // The path is the same as the allowed page's, but the page is remote, and the static grant lists
  // no remote URLs.
  EXPECT_FALSE(authority.check("kill", "agent", "agent", "https://app.example/agent.html").ok());
  EXPECT_FALSE(authority.check("terminal_list", "main", "main", "https://app.example/home").ok());
}

TEST(Authority, RecordsGrantRemotePagesAndDenialsWin) {
  Authority authority = sample();
  ASSERT_TRUE(authority
                  .add_record(R"({"identifier":"main-terminal","local":false,"permissions":["allow-terminal-list"],)"
                              R"("remote":{"urls":["https://app.example/*"]},"windows":["main"]})")
                  .ok());
  EXPECT_TRUE(authority.check("terminal_list", "main", "main", "https://app.example/home").ok());
  // The record sets local to false, so it opens the command to the remote page alone; the same
  // window on a local page stays refused.
  EXPECT_FALSE(authority.check("terminal_list", "main", "main", "corvinex://localhost/agent.html").ok());
  EXPECT_FALSE(authority.check("terminal_list", "suite-1", "suite-1", "https://app.example/home").ok());

  // This denial covers every window label, so the check that the static grant allows for "agent"
  // now fails.
  ASSERT_TRUE(authority.add_record(R"({"identifier":"no-kill","permissions":["deny-kill"],"windows":["*"]})").ok());
  auto refused = authority.check("kill", "agent", "agent", "corvinex://localhost/agent.html");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Command kill not allowed by ACL");
}

TEST(Authority, RefusesMalformedRecordsWithoutChange) {
  Authority authority = sample();
  // Each row breaks one rule: an unknown permission, an unknown key, a string in place of the
  // list, no identifier, a remote entry that is no URL pattern, a repeated key, and a record that
  // is not an object.
  const char* bad[] = {
      R"({"identifier":"x","permissions":["allow-nothing"],"windows":["main"]})",
      R"({"identifier":"x","permissions":["allow-kill"],"windows":["main"],"extra":1})",
      R"({"identifier":"x","permissions":"allow-kill","windows":["main"]})",
      R"({"permissions":["allow-kill"],"windows":["main"]})",
      R"({"identifier":"x","permissions":["allow-kill"],"windows":["main"],"remote":{"urls":["nope"]}})",
      R"({"identifier":"x","identifier":"y","permissions":["allow-kill"],"windows":["main"]})",
      R"([1])",
  };
  for (const char* record : bad) EXPECT_FALSE(authority.add_record(record).ok()) << record;
  // Several rows name allow-kill for main, so a record applied in part before its error could show
  // up here.
  EXPECT_FALSE(authority.check("kill", "main", "main", "corvinex://localhost/agent.html").ok());
}

}  // namespace
}  // namespace corvinex::shell::acl
