#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "approval/approval.hpp"
#include "approval/approval_text.hpp"
#include "base/unicode.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::approval {
namespace {

namespace fs = std::filesystem;

std::vector<FolderGrant> granting(const fs::path& folder, GrantMode mode = GrantMode::ReadWrite) {
  return {FolderGrant{folder, mode}};
}

struct Case {
  const char* command;
  ActionClass action_class;
  bool eligible;
};

class ClassifyInGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    granted_ = fs::canonical(dir_.path()) / "work";
    fs::create_directories(granted_ / "sub");
  }
  Classification classify(std::string_view command) {
    return classify_action(command, granted_, granting(granted_));
  }

  testing::TempDir dir_;
  fs::path granted_;
};

TEST_F(ClassifyInGrant, CommandTable) {
  const Case cases[] = {
      {"rm -rf build", ActionClass::destructive, true},
      {"rm -rf build; ls", ActionClass::destructive, false},
      {"sudo rm x", ActionClass::destructive, false},
      {"sed -i s/a/b/ f", ActionClass::destructive, false},
      {"cat notes.txt | grep x", ActionClass::destructive, false},
      {"echo hi", ActionClass::safe, false},
      {"  ls   sub  ", ActionClass::safe, false},
      {"git status --short", ActionClass::safe, false},
      {"git log", ActionClass::safe, false},
      {"git diff HEAD~1 --stat", ActionClass::destructive, false},  // "~" is a metacharacter
      {"git show abc123 --name-only", ActionClass::safe, false},
      {"git log -p", ActionClass::destructive, false},
      {"git push", ActionClass::networked, false},
      {"git push --force", ActionClass::destructive, false},
      {"git fetch --prune", ActionClass::destructive, false},
      {"git -C dir log", ActionClass::destructive, false},
      {"git commit -m x", ActionClass::destructive, false},
      {"npm install", ActionClass::networked, false},
      {"curl https://x", ActionClass::networked, true},
      {"curl http://x", ActionClass::networked, true},
      {"curl example.com", ActionClass::networked, true},
      {"curl -s https://x", ActionClass::networked, false},
      {"curl https://x https://y", ActionClass::networked, false},
      {"curl localhost:8080", ActionClass::networked, false},
      {"curl ftp://x", ActionClass::networked, false},
      {"curl https://x;", ActionClass::networked, false},
      {"cat a://b", ActionClass::networked, false},
      {"./build.sh", ActionClass::destructive, false},
      {"python3 script.py", ActionClass::destructive, false},
      {"", ActionClass::destructive, false},
      {"ls sub/../sub", ActionClass::safe, false},
      {"grep -r x /etc", ActionClass::out_of_grant, false},
      {"cp a b --target-directory=/tmp", ActionClass::out_of_grant, false},
      {"cc -I/usr/include x.c", ActionClass::out_of_grant, false},
      {"ls ../..", ActionClass::out_of_grant, false},
      {"ls --color", ActionClass::safe, false},
      {"cat .env", ActionClass::secrets, false},
      {"cat TOKEN.txt", ActionClass::secrets, false},
      {"ls /home/x/.SSH", ActionClass::secrets, false},
      {"cat x.\u212Aey", ActionClass::secrets, false},  // KELVIN SIGN lower-cases to "k"
      // Tabs keep a command plain; a no-break space or vertical tab separates words but makes it not plain.
      {"rm\tbuild", ActionClass::destructive, true},
      {"rm\u00A0build", ActionClass::destructive, false},
      {"rm build\v", ActionClass::destructive, false},
      {"curl\u2003https://x", ActionClass::networked, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.command), (Classification{c.action_class, c.eligible})) << "command: " << c.command;
  }
}

TEST_F(ClassifyInGrant, SecretWordsCountOnlyBelowAGrantRoot) {
  // The grant root's own path holds "token": that never counts.
  auto root = fs::canonical(dir_.path()) / "token-store";
  fs::create_directories(root);
  EXPECT_EQ(classify_action("ls", root, granting(root)), (Classification{ActionClass::safe, false}));
  EXPECT_EQ(classify_action("cat notes", root, granting(root)), (Classification{ActionClass::safe, false}));

  // A link whose name is harmless but whose canonical target below the root is secret-looking.
  std::ofstream(granted_ / "credentials.txt") << "x";
  fs::create_symlink(granted_ / "credentials.txt", granted_ / "notes");
  EXPECT_EQ(classify("cat notes"), (Classification{ActionClass::secrets, false}));
  // A target under no root is tested whole.
  EXPECT_EQ(classify_action("ls", dir_.path() / "secret-place", granting(granted_)),
            (Classification{ActionClass::secrets, false}));
}

TEST_F(ClassifyInGrant, GrantsAndWorkingFolder) {
  // Outside every grant, whatever the command says; with no grants every command is out of grant.
  EXPECT_EQ(classify_action("echo hi", dir_.path(), granting(granted_)),
            (Classification{ActionClass::out_of_grant, false}));
  EXPECT_EQ(classify_action("echo hi", granted_, {}), (Classification{ActionClass::out_of_grant, false}));
  EXPECT_EQ(classify_action("cat .env", granted_, {}), (Classification{ActionClass::secrets, false}));
  // Component-wise: a sibling whose name extends the grant's is not inside it.
  fs::create_directories(granted_.string() + "x");
  EXPECT_EQ(classify("ls ../workx"), (Classification{ActionClass::out_of_grant, false}));
  // A grant given through a link counts as its canonical folder.
  fs::create_directory_symlink(granted_, dir_.path() / "via-link");
  EXPECT_EQ(classify_action("ls sub", granted_, granting(dir_.path() / "via-link", GrantMode::Read)),
            (Classification{ActionClass::safe, false}));
}

TEST(HasSecret, UnicodeLowerCase) {
  EXPECT_TRUE(has_secret("my.\u212Aey"));
  EXPECT_TRUE(has_secret("APIKEY"));
  EXPECT_TRUE(has_secret("Private-Key"));
  EXPECT_FALSE(has_secret("readme.md"));
  // U+0130 lower-cases to "i" followed by U+0307, so it does not complete "apikey".
  EXPECT_EQ(unicode::to_lower(std::string_view("\u0130")), "i\u0307");
  EXPECT_FALSE(has_secret("AP\u0130KEY"));
  EXPECT_TRUE(has_secret("\xff.env"));  // bytes that are not UTF-8 do not hide a word
}

TEST(ApprovalPaths, RealpathBestAndResolved) {
  testing::TempDir dir;
  auto base = fs::canonical(dir.path());
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");

  EXPECT_EQ(realpath_best(base / "link"), base / "real");
  EXPECT_EQ(realpath_best(base / "link" / "missing" / "x"), base / "real" / "missing" / "x");
  EXPECT_EQ(realpath_best("/"), fs::path("/"));
  EXPECT_EQ(realpath_best("/no-such-folder-anywhere/.."), fs::path("/no-such-folder-anywhere/.."));

  EXPECT_EQ(resolved(base, "a/./b/../c"), base / "a" / "c");
  EXPECT_EQ(resolved(base, "/../../etc"), fs::path("/etc"));
  EXPECT_EQ(resolved(base, ""), base);
  // ".." is taken lexically before links are followed: "link/.." is the base, not the link target's parent.
  EXPECT_EQ(resolved(base, "link/../x"), base / "x");
  EXPECT_EQ(resolved(base, "link/x"), base / "real" / "x");
}

TEST(ToolAction, HookBodies) {
  struct HookCase {
    const char* body;
    std::optional<std::string> command;
  };
  const HookCase cases[] = {
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":" ls -la "}})",
       " ls -la "},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":" \t\u00a0"}})",
       std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":7}})", std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"a.txt"}})",
       "cat a.txt"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"a b.txt"}})",
       "tee a b.txt"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"a.txt"}})",
       "tee a.txt"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"a\nb"}})",
       std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"a\u0085"}})",
       std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":""}})", std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Glob","tool_input":{"pattern":"*"}})", std::nullopt},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})", std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":1,"tool_input":{}})", std::nullopt},
      {R"(["PreToolUse"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto hook = json::parse_strict(c.body);
    ASSERT_TRUE(hook.ok()) << c.body;
    EXPECT_EQ(tool_action(*hook), c.command) << c.body;
  }
}

}  // namespace
}  // namespace corvinex::approval
