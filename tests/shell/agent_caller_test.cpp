/*
 * Tests who counts as the local agent page. authorized decides from a label and a URL, guard
 * judges a live window and also fails when its URL can't be read, and push runs a script only in
 * the agent window while it shows its own page.
 */
#include "shell/agent_caller.hpp"

#include <gtest/gtest.h>

#include "shell/headless/headless.hpp"

namespace corvinex::agent {
namespace {

TEST(Authorized, OnlyTheAgentWindowOnItsOwnLocalPage) {
  const std::string page = shell::local_page_url("/agent.html");
  struct Case {
    std::string label, url;
    bool ok;
  } cases[] = {
      {"agent", page, true},
      {"agent", page + "?x=1#top", true},
      {"agent", page + "/", false},
      {"agent", shell::local_page_url("/index.html"), false},
      {"agent", std::string(shell::LOCAL_SCHEME) + "://localhost:8080/agent.html", false},
      {"agent", std::string(shell::LOCAL_SCHEME) + "://user@localhost/agent.html", false},
      {"agent", std::string(shell::LOCAL_SCHEME) + "://user:pw@localhost/agent.html", false},
      {"agent", std::string(shell::LOCAL_SCHEME) + "://evil.localhost/agent.html", false},
      {"agent", "http://localhost/agent.html", false},
      {"agent", "https://app.localhost/agent.html", false},
      {"agent", "not a url", false},
      {"agent-2", page, false},
      {"main", page, false},
  };
  for (const auto& c : cases) {
    auto r = authorized(c.label, c.url);
    EXPECT_EQ(r.ok(), c.ok) << c.label << " " << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Local agent window required");
    }
  }
}

TEST(Guard, UnreadableUrlCannotBeVerified) {
  shell::headless::HeadlessApp app;
  auto window = app.add_window("agent", shell::local_page_url("/agent.html"));
  EXPECT_TRUE(guard(*window).ok());
  window->set_url(std::nullopt);
  EXPECT_EQ(guard(*window).error(), "Cannot verify origin");
}

// JSON allows U+2028 and U+2029 raw in strings, while older JavaScript ends the line there. The
// neighbouring U+2027 and the existing \n escape must stay untouched.
TEST(ScriptJson, EscapesOnlyLineAndParagraphSeparators) {
  EXPECT_EQ(script_json("[\"a\u2028b\u2029c\u2027\\n\"]"), "[\"a\\u2028b\\u2029c\u2027\\n\"]");
}

TEST(Push, NeedsTheAgentWindowOnItsPage) {
  shell::headless::HeadlessApp app;
  push(app, "window.renderChat", json::Ordered::array());  // no window: dropped
  auto window = app.add_window("agent", "https://elsewhere.example/agent.html");
  push(app, "window.renderChat", json::Ordered::array());
  EXPECT_TRUE(window->scripts().empty());
  window->set_url(shell::local_page_url("/agent.html"));
  json::Ordered data = {{"t", "x\u2028"}};
  push(app, "window.renderChat", data);
  // Exactly one script shows that the earlier pushes were dropped, not queued until the page fits.
  // The "?." skips the call on a page that hasn't defined the function.
  EXPECT_EQ(window->scripts(), std::vector<std::string>{"window.renderChat?.({\"t\":\"x\\u2028\"})"});
}

}  // namespace
}  // namespace corvinex::agent
