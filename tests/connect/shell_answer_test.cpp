#include <gtest/gtest.h>

#include "cli/cli_path.hpp"
#include "cli/login_shell.hpp"

namespace corvinex::connect {
namespace {

TEST(LoginShellProgram, OnlyAnAbsoluteShellIsTaken) {
  EXPECT_EQ(login_shell_program(std::nullopt), "/bin/zsh");
  EXPECT_EQ(login_shell_program(""), "/bin/zsh");
  EXPECT_EQ(login_shell_program("fish"), "/bin/zsh");
  EXPECT_EQ(login_shell_program("bin/bash"), "/bin/zsh");
  EXPECT_EQ(login_shell_program("/usr/bin/fish"), "/usr/bin/fish");
}

TEST(ShellScript, PosixAndFishForms) {
  EXPECT_EQ(shell_script("claude", "/bin/bash"),
            R"(p=$(command -v claude); printf '\036%s\036%s\036' "$p" "$PATH")");
  EXPECT_EQ(shell_script("codex", "/opt/fish/bin/fish"),
            R"(set p (command -v codex); printf '\x1e%s\x1e%s\x1e' "$p" (string join : $PATH))");
  EXPECT_EQ(shell_script("codex", "/usr/bin/fishy"),
            R"(p=$(command -v codex); printf '\036%s\036%s\036' "$p" "$PATH")");
}

TEST(ParseShell, AnswerIsTakenFromTheLastPieces) {
  struct Case {
    std::string answer;
    ShellAnswer parsed;
  };
  const Case cases[] = {
      {"\x1e/usr/bin/claude\x1e/usr/bin:/bin\x1e", {"/usr/bin/claude", "/usr/bin:/bin"}},
      // Start-up noise, even with separators in it, comes before the answer.
      {"welcome\x1enoise\x1e\x1e\x1e /a/claude \n\x1e\t/a:/b \x1e", {"/a/claude", "/a:/b"}},
      {"\x1e\x1e/usr/bin\x1e", {std::nullopt, "/usr/bin"}},
      {"\x1e \x1e \x1e", {}},
      {"\x1e/a\x1e/b", {}},
      {"", {}},
      {"\x1e/a/claude\x1e/b\x1e trailing", {"/a/claude", "/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shell(c.answer), c.parsed) << c.answer;
}

TEST(ChildPathFor, ShellPathOrFixedPlaces) {
  // With the shell's PATH nothing else is added; relative, repeated and colon-holding entries go.
  EXPECT_EQ(child_path_for("/l/bin/claude", "/opt/claude/bin/claude",
                           "/x:/l/bin/:rel:/x//:/opt/claude/bin:", {}, "/never"),
            "/l/bin:/opt/claude/bin:/x");
  EXPECT_EQ(child_path_for("/a:b/claude", "/a:b/claude", "/c", {}, std::nullopt), "/c");
  // Entries are equal only component by component as written: ".." is not folded away.
  EXPECT_EQ(child_path_for("/l/claude", "/l/claude", "/usr/local/../bin:/usr/bin", {}, std::nullopt),
            "/l:/usr/local/../bin:/usr/bin");
  // Without it: fallback folders, the application's PATH, then the system folders.
  EXPECT_EQ(child_path_for("/l/claude", "/l/claude", std::nullopt,
                           {"/h/.local/bin/claude", "/usr/local/bin/claude"}, "/usr/bin:/p"),
            "/l:/h/.local/bin:/usr/local/bin:/usr/bin:/p:/bin:/usr/sbin:/sbin");
}

TEST(PathOutside, KeepsOnlyAbsoluteEntriesOutsideWritableFolders) {
  EXPECT_EQ(path_outside("/w/bin::/wx/bin:/usr/bin:/w", {"/w"}), "/wx/bin:/usr/bin");
  EXPECT_EQ(path_outside("/a:/b", {}), "/a:/b");
  // Relative and empty entries name folders below wherever the child runs.
  EXPECT_EQ(path_outside(":node_modules/.bin:.:/a::", {}), "/a");
}

}  // namespace
}  // namespace corvinex::connect
