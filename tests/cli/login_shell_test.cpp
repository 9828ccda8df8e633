/*
 * Runs real bash, zsh and fish against throwaway home folders to check what the program learns
 * from a user's login shell: where a CLI is, its PATH, the whole environment or one variable. The
 * start-up file in that home decides the answer, and noise printed there must not be taken for it.
 * The later tests go below this to run_shell and finish_within, checking time limits, output
 * limits and the killing of processes that hang. They start real processes and wait on real time,
 * so the bounds leave some slack.
 */
#include "cli/login_shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/cli_path.hpp"
#include "support/as_user.hpp"
#include "support/planted_path.hpp"
#include "support/scoped_env.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// One of the real shells, with the start-up file it reads as a login shell and how it writes the test's
// lines.
struct Shell {
  // Absolute, because a relative SHELL is not used as given: the test with "bash" gets its answer
  // from zsh.
  std::string program;
  std::string rc;             // below the home folder
  std::string noise;          // prints text with record separators before any answer
  std::string prepend_tools;  // puts $HOME/tools first in PATH
  std::string export_multi;   // exports CORVINEX_MULTI with a line break in it
};

// Program and start-up file stay empty here and are filled in by shells(). The doubled backslash
// leaves \036, the octal form of the record separator 0x1E, for the shell's own printf to turn
// into the byte.
const Shell kPosixNoise = {"", "", "printf 'hello\\036noise\\036\\n'\n",
                           "export PATH=\"$HOME/tools:$PATH\"\n", "export CORVINEX_MULTI='line1\nline2'\n"};

std::vector<Shell> shells() {
  Shell bash = kPosixNoise, zsh = kPosixNoise;
  bash.program = "/bin/bash";
  bash.rc = ".bash_profile";
  zsh.program = "/usr/bin/zsh";
  zsh.rc = ".zprofile";
  // Fish has its own syntax for exporting variables, so it shares none of the lines above.
  Shell fish{"/usr/bin/fish", ".config/fish/config.fish", "printf 'hello\\x1enoise\\x1e\\n'\n",
             "set -gx PATH $HOME/tools $PATH\n", "set -gx CORVINEX_MULTI 'line1\nline2'\n"};
  return {bash, zsh, fish};
}

// A home whose shell start-up file is written by the test, with SHELL naming that shell.
struct ShellHome {
  explicit ShellHome(const Shell& shell, const std::string& rc_text) {
    home.env().set("SHELL", shell.program);
    // A value inherited from whoever runs the tests would otherwise hide whether the start-up file
    // set one.
    home.env().unset("CLAUDE_CONFIG_DIR");
    write_text(home / shell.rc, rc_text);
  }
  TempHome home;
};

TEST(AskShell, LoginAndInteractiveAnswersDespiteStartupNoise) {
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell.program);
    // The noise comes first in the start-up file, so its separators reach the output ahead of the
    // real answer and the parser has to tell them apart.
    ShellHome sh(shell, shell.noise + shell.prepend_tools);
    write_text(sh.home / "tools" / "claude", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((sh.home / "tools" / "claude").c_str(), 0755), 0);
    std::string tools = (sh.home / "tools").string();

    for (bool interactive : {false, true}) {
      auto answer = interactive ? ask_interactive_shell("claude", {}) : ask_login_shell("claude", {});
      ASSERT_TRUE(answer.has_value()) << "interactive " << interactive;
      auto parsed = parse_shell(*answer);
      EXPECT_EQ(parsed.path, tools + "/claude") << *answer;
      ASSERT_TRUE(parsed.search_path.has_value());
      // Just the head is compared, since the rest of PATH depends on the machine.
      EXPECT_TRUE(parsed.search_path->starts_with(tools + ":")) << *parsed.search_path;
    }
    // Nothing named codex was put in the tools folder: a CLI that is not found leaves the path
    // empty, yet the PATH is still reported.
    auto none = parse_shell(*ask_login_shell("codex", {}));
    EXPECT_EQ(none.path, std::nullopt);
    EXPECT_TRUE(none.search_path.has_value());
  }
}

TEST(AskShell, RelativeShellMeansZshAndOnlyKnownShellsAreAskedInteractively) {
  TempHome home;
  write_text(home / ".zprofile", "export PATH=\"$HOME/tools:$PATH\"\n");
  write_text(home / "tools" / "codex", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((home / "tools" / "codex").c_str(), 0755), 0);
  home.env().set("SHELL", "bash");
  // Only zsh's start-up file exists in this home, so finding codex through it shows that zsh
  // answered although SHELL says "bash".
  auto parsed = parse_shell(ask_login_shell("codex", {}).value_or(""));
  EXPECT_EQ(parsed.path, (home / "tools" / "codex").string());

  home.env().set("SHELL", "/bin/sh");
  EXPECT_EQ(ask_interactive_shell("codex", {}), std::nullopt);
  EXPECT_TRUE(ask_login_shell("codex", {}).has_value());
}

TEST(AskShell, CliFoundThroughALinkInAGrantedFolder) {
  ShellHome sh(shells()[0], "export PATH=\"$HOME/granted/bin:$PATH\"\n");
  auto granted_bin = sh.home / "granted" / "bin";
  write_text(sh.home / "install" / "cli.js", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((sh.home / "install" / "cli.js").c_str(), 0755), 0);
  fs::create_directories(granted_bin);
  // The target is relative to the link's own folder: from granted/bin two steps up is the home,
  // then install/cli.js.
  fs::create_symlink("../../install/cli.js", granted_bin / "claude");

  auto answer = parse_shell(ask_login_shell("claude", {}).value_or(""));
  ASSERT_EQ(answer.path, (granted_bin / "claude").string());
  auto canonical = executable(*answer.path);
  ASSERT_EQ(canonical, sh.home / "install" / "cli.js");
  // Both paths matter: the shell reports the link, executable() its target. The PATH for child
  // processes begins with the link's folder, then the target's.
  Cli cli{*canonical, child_path_for(*answer.path, *canonical, answer.search_path, {}, std::nullopt)};
  std::string head = granted_bin.string() + ":" + (sh.home / "install").string() + ":";
  EXPECT_TRUE(cli.search_path.starts_with(head)) << cli.search_path;
  {
    // The inner block releases the lock before the calls below consult the cache; found_in_dropped
    // does not wait for a held lock and would fall back to the fixed places.
    auto found = FOUND().lock();
    ASSERT_TRUE(found.ok());
    (**found)[Vendor::Claude] = cli;
  }

  // Once the granted folder counts as writable, its entry leaves the PATH and the install folder
  // moves to the front. The CLI itself stays usable, and the dropped folder can still be named.
  std::vector<fs::path> writable{sh.home / "granted"};
  auto child = child_path(cli.path, writable);
  EXPECT_TRUE(child.starts_with((sh.home / "install").string() + ":")) << child;
  EXPECT_EQ(child.find("granted"), std::string::npos) << child;
  EXPECT_EQ(found_in_dropped(cli.path, writable), granted_bin.string());
}

TEST(LoginShellEnv, EnvironmentAsPrinted) {
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell.program);
    ShellHome sh(shell, shell.noise + shell.export_multi);
    auto env = login_shell_env({});
    ASSERT_TRUE(env.has_value());
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      for (const auto& [n, v] : *env)
        if (n == name) return v;
      return std::nullopt;
    };
    // The line break must survive, so entries cannot be told apart by lines.
    EXPECT_EQ(value("CORVINEX_MULTI"), "line1\nline2");
    EXPECT_EQ(value("HOME"), sh.home.path().string());
    EXPECT_FALSE(value("PATH").value_or("").empty());
  }
  // An environment without PATH counts as no answer at all, not as a partial one.
  ShellHome without_path(shells()[0], "unset PATH\n");
  EXPECT_EQ(login_shell_env({}), std::nullopt);
}

TEST(LoginShellVar, ValueUnsetAndUnclearAnswers) {
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell.program);
    bool fish = shell.program.ends_with("fish");
    {
      ShellHome sh(shell, "echo welcome\n");  // noise before the answer, without separators
      // An empty string means the shell answered and the variable is unset; std::nullopt is kept
      // for answers that cannot be read.
      EXPECT_EQ(login_shell_var("CLAUDE_CONFIG_DIR", {}), "");
    }
    {
      ShellHome sh(shell, fish ? "set -gx CLAUDE_CONFIG_DIR ' /cfg dir '\n"
                               : "export CLAUDE_CONFIG_DIR=' /cfg dir '\n");
      // The outer spaces belong to the value and must not be trimmed.
      EXPECT_EQ(login_shell_var("CLAUDE_CONFIG_DIR", {}), " /cfg dir ");
    }
    {
      ShellHome sh(shell, fish ? "set -gx CLAUDE_CONFIG_DIR (printf 'a\\x1eb')\n"
                               : "export CLAUDE_CONFIG_DIR=\"$(printf 'a\\036b')\"\n");
      // The value itself holds the separator 0x1E, so where it ends is unclear and it is refused
      // rather than cut.
      EXPECT_EQ(login_shell_var("CLAUDE_CONFIG_DIR", {}), std::nullopt);
    }
  }
}

// Processes of a group that still run (zombies are ended already; their parent may never reap them).
int live_members(pid_t group) {
  int live = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries that are no process have no readable stat line, and a process may end while the
    // folder is being listed; both are skipped.
    if (!std::getline(in, stat)) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one. In "42 (a) b) S 1 40" the text after it gives state S, parent 1
    // and group 40.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') ++live;
  }
  return live;
}

void expect_group_gone(pid_t group) {
  // Killed processes do not vanish at once, so the count is polled for up to two seconds before it
  // is judged.
  auto until = Clock::now() + 2s;
  while (live_members(group) > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(live_members(group), 0) << "group " << group;
}

// $$ is the shell's process id, which is also its group's id when it leads one. The background
// sleep would outlive a kill aimed at the shell alone.
const char* kHangWithBackgroundChild = "sleep 60 & echo $$ > \"$HOME/group\"; sleep 60";

TEST(RunShell, HangingShellIsKilledWithItsGroupAfterFiveSeconds) {
  TempHome home;
  auto start = Clock::now();
  auto output = run_shell("/bin/bash", {"-c", kHangWithBackgroundChild}, /*interactive=*/false, {});
  auto took = Clock::now() - start;
  EXPECT_EQ(output, std::nullopt);
  // The lower bound shows that the shell was given its time, the upper one that nobody waited for
  // the 60-second sleep.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  expect_group_gone(std::stoi(read_text(home / "group")));
}

TEST(RunShell, InteractiveShellRunsInItsOwnSessionAndIsKilledToo) {
  TempHome home;
  // The last argument replaces the default limit of five seconds to keep the test short.
  auto output =
      run_shell("/bin/bash",
                {"-i", "-c", std::string("[ \"$(ps -o sid= $$)\" -eq $$ ] && ") + kHangWithBackgroundChild},
                /*interactive=*/true, {}, 300ms);
  EXPECT_EQ(output, std::nullopt);
  ASSERT_TRUE(fs::exists(home / "group")) << "not a session leader";
  expect_group_gone(std::stoi(read_text(home / "group")));
}

TEST(RunShell, OutputLimitsAndStartFailure) {
  EXPECT_EQ(run_shell("/bin/sh", {"-c", "printf 'ok\\n'"}, false, {}), "ok\n");
  EXPECT_EQ(run_shell("/bin/sh", {"-c", "printf 'bad \\377'"}, false, {}), std::nullopt);
  // Too much output is cut at the limit and still returned, unlike invalid UTF-8. Below, 65535
  // letters leave room for one byte of a two-byte character, so the cut itself makes the text
  // invalid.
  auto big = run_shell("/bin/sh", {"-c", "head -c 70000 /dev/zero | tr '\\0' a"}, false, {});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), kOutputLimit);
  // A character cut by the limit makes the output invalid.
  EXPECT_EQ(
      run_shell("/bin/sh", {"-c", "head -c 65535 /dev/zero | tr '\\0' a; printf '\\303\\251'"}, false, {}),
      std::nullopt);
  EXPECT_EQ(run_shell("/nonexistent/shell", {}, false, {}), std::nullopt);
}

// The shell starts with the program's own PATH through the one filter, and start-up files run programs by
// name before they set one: none planted relative to "/" (where the shell runs), in an empty entry or below a
// folder agents write runs; one in a folder outside them all does.
TEST(RunShell, ProgramPathEntriesAgentsCanWriteRunNothing) {
  TempHome home;
  // The second round runs as another user, who must be able to pass through this folder to reach
  // the planted programs.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  const fs::path writable = home / "granted";
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as nobody" : "as the test's user");
    testing::PlantedPath planted(home / (unprivileged ? "nobody" : "own"), "/", writable);
    home.env().set("PATH", planted.path());
    auto shell = [&] {
      // A shell that gave no output and a script that did not reach its end get texts of their
      // own, so neither can pass for "nothing planted ran".
      auto output = run_shell("/bin/sh", {"-c", planted.script()}, false, {writable});
      return output ? planted.runs().value_or("no end noted") : "no shell";
    };
    EXPECT_EQ(unprivileged ? testing::run_as_nobody(shell) : shell(), planted.expected());
  }
}

proc::Child start(const std::string& script) {
  proc::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  // finish_within reads the output through this pipe.
  command.stdout_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(command);
  EXPECT_TRUE(child.ok());
  return std::move(child).value();
}

TEST(FinishWithin, OutputAndStatusOrKilled) {
  auto done = start("echo hi; exit 3");
  auto result = finish_within(done, 5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "hi\n");
  // A non-zero exit is still a finished process: the code is handed back with the output.
  EXPECT_EQ(result->second.code, 3);

  // Output ended but the process lingers; and a process that keeps its output open.
  for (const char* script : {"exec >&-; sleep 30", "sleep 30"}) {
    // The first script closes its output at once, so reading ends early and the limit must also
    // cover the wait for the exit; the second keeps the reader itself waiting.
    auto slow = start(script);
    auto began = Clock::now();
    EXPECT_EQ(finish_within(slow, 200ms), std::nullopt) << script;
    EXPECT_LT(Clock::now() - began, 2s);
    // The killed child has been waited for as well, so no zombie is left behind.
    EXPECT_TRUE(slow.reaped());
  }
}

}  // namespace
}  // namespace corvinex::connect
