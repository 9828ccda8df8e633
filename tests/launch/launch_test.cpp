// Sandboxed launches under real bubblewrap: the command and environment a launch assembles, what its
// release leaves behind, and an escape battery in which a real child inside an agent session's sandbox
// tries every way out it can and reports the errno that stopped it.
#include "launch/launch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "approval/approval_fixture.hpp"
#include "base/paths.hpp"
#include "sandbox/covers.hpp"
#include "sandbox/enforce.hpp"
#include "sandbox/profile.hpp"
#include "sandbox/task_limit.hpp"
#include "shell/headless/headless.hpp"
#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TempHome;
using testing::write_text;

fs::path resources() {
  return fs::path(CORVINEX_SOURCE_TREE) / "resources";
}
fs::path probe_program() {
  return fs::path(CORVINEX_BUILD_DIR) / "tests/launch/escape_probe";
}

std::string env_value(const proc::Command& command, const std::string& name) {
  for (const auto& entry : command.env)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return "<unset>";
}

// What the scripted approval proxy was asked, and the stop flags of the proxies it started.
struct ProxyLog {
  std::mutex mutex;
  std::vector<std::string> asked;
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;
  std::vector<std::uint16_t> ports;
};

// A home folder, a data folder and an application, with a proxy that allows every tool call and only the
// CONNECT targets the test names.
struct Fixture {
  Fixture() {
    home.env().set("SHELL", "/bin/bash");
    home.env().unset("CLAUDE_CONFIG_DIR");
    home.env().set("TMPDIR", temp.path().native());
    data = home / ".local/share/io.corvinex.pintel";
    fs::create_directories(data);
    app.set_data_dir(data);
    app.set_resource_dir(resources());
  }

  ProxyStarter proxy(std::vector<std::string> allowed_targets = {}) {
    auto log = this->log;
    return [log, allowed_targets](shell::App&, const std::string&, const fs::path&, const std::vector<FolderGrant>&,
                                  const std::optional<std::string>&) -> Result<approval::Proxy> {
      auto started = approval::Proxy::start(
          [log, allowed_targets](const std::string& kind, const std::string& payload) {
            std::lock_guard lock(log->mutex);
            log->asked.push_back(kind + " " + payload);
            if (kind == "TOOL") return true;
            return kind == "CONNECT" &&
                   std::find(allowed_targets.begin(), allowed_targets.end(), payload) != allowed_targets.end();
          },
          10s);
      if (started) {
        std::lock_guard lock(log->mutex);
        log->stops.push_back(started->stop);
        log->ports.push_back(started->port);
      }
      return started;
    };
  }

  Result<Launch> probe(Vendor vendor = Vendor::Claude, const std::vector<FolderGrant>& grants = {},
                       const std::optional<fs::path>& claude_folder = std::nullopt) {
    return launch_with_auth_config(app, vendor, probe_program(), "version-claude-0", grants, false, std::nullopt,
                                   std::nullopt, claude_folder, std::nullopt, proxy());
  }

  // The launches' own folders lie in one folder of the program's in the runtime folder, which is kept.
  fs::path launches() const { return *paths::canonical(home.runtime()) / kLaunchesName; }
  bool temp_empty() const { return !fs::exists(launches()) || fs::is_empty(launches()); }

  TempDir temp;
  TempHome home;
  fs::path data;
  shell::headless::HeadlessApp app;
  std::shared_ptr<ProxyLog> log = std::make_shared<ProxyLog>();
};

// Runs the launch's command with `attempts` appended and answers attempt -> "ok" or "errno=N".
std::map<std::string, std::string> run_attempts(Launch& launch, const std::vector<std::string>& attempts,
                                                std::string* all = nullptr) {
  proc::Command command = launch.command;
  for (const auto& attempt : attempts) command.args.push_back(attempt);
  command.stderr_mode = proc::Stdio::Stdout;
  auto ran = proc::run(command, 120s);
  std::map<std::string, std::string> out;
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return out;
  }
  if (all) *all = ran->out;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.rfind(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
  }
  EXPECT_TRUE(ran->status.success()) << ran->out;
  return out;
}

TEST(Launch, AProbeRunsInItsLaunchFolderWithACleanEnvironmentAndTheClosingDenials) {
  Fixture f;
  f.home.env().set("PATH", (f.home / "bin").native() + ":/usr/bin:/bin");
  fs::create_directories(f.home / "Corvinex");
  auto launch = f.probe();
  ASSERT_TRUE(launch.ok()) << launch.error();
  const fs::path folder = launch->resources.launch_folder();
  const fs::path home = *paths::canonical(f.home.path());

  EXPECT_EQ(folder.parent_path(), f.launches());
  struct stat launches {};
  ASSERT_EQ(::lstat(f.launches().c_str(), &launches), 0);
  EXPECT_TRUE(S_ISDIR(launches.st_mode));
  EXPECT_EQ(launches.st_mode & 077, 0u);
  EXPECT_TRUE(folder.filename().native().starts_with("corvinex-launch-"));
  EXPECT_EQ(launch->command.program, "/usr/bin/bwrap");
  // The sandboxed program is the relay (after the first program that covers and checks what the walk found),
  // holding the launch to its share of tasks, then the CLI with no arguments of its own.
  const auto& args = launch->command.args;
  auto dashes = std::find(args.begin(), args.end(), "--");
  ASSERT_NE(dashes, args.end());
  auto relay = std::find(dashes, args.end(), std::string(kRelayInside));
  EXPECT_EQ(std::vector<std::string>(relay, args.end()),
            (std::vector<std::string>{std::string(kRelayInside), "--tasks", std::to_string(launch_tasks()),
                                      std::to_string(launch->resources.port()), std::string(kSocketInside),
                                      probe_program().native()}));
  auto chdir = std::find(args.begin(), args.end(), "--chdir");
  ASSERT_NE(chdir, args.end());
  EXPECT_EQ(*(chdir + 1), folder.native());

  EXPECT_EQ(env_value(launch->command, "HOME"), home.native());
  EXPECT_EQ(env_value(launch->command, "TMPDIR"), folder.native());
  EXPECT_EQ(env_value(launch->command, "CLAUDE_CODE_TMPDIR"), folder.native());
  EXPECT_EQ(env_value(launch->command, "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"), "1");
  EXPECT_EQ(env_value(launch->command, "CLAUDE_CONFIG_DIR"), "<unset>");
  EXPECT_EQ(env_value(launch->command, "HTTPS_PROXY"), "http://127.0.0.1:" + std::to_string(launch->resources.port()));
  EXPECT_EQ(env_value(launch->command, "NO_PROXY"), "");
  EXPECT_EQ(env_value(launch->command, "PATH").find((home / "Corvinex").native()), std::string::npos);

  const std::string data = paths::canonical(f.data)->native();
  const std::string closing = "(deny file-write* (subpath \"" + f.data.native() + "\"))\n(deny file-read* (literal \"" +
                              f.data.native() + "/folder-grants.json\"))\n(deny file-read* (literal \"" +
                              f.data.native() + "/approval-audit.jsonl\"))\n";
  EXPECT_TRUE(launch->profile.ends_with(closing)) << launch->profile.substr(launch->profile.size() - 400);

  write_text(f.home / "notes.txt", "private");
  auto got = run_attempts(*launch, {"create:" + (folder / "scratch").native(), "read:" + (home / "notes.txt").native()});
  EXPECT_EQ(got["create:" + (folder / "scratch").native()], "ok");
  EXPECT_EQ(got["read:" + (home / "notes.txt").native()], "errno=2");
}

TEST(Launch, ToolArgumentsCarryTheHookSettingsByteForByte) {
  const auto args = tool_args(8, "user");
  ASSERT_EQ(args.size(), 17u);
  EXPECT_EQ(args[12], "user");
  EXPECT_EQ(args[16],
            R"({"disableAllHooks":false,"hooks":{"PreToolUse":[{"hooks":[{"args":["--silent","--show-error","--fail",)"
            R"("--noproxy","*","--max-time","605","--data-binary","@-","http://127.0.0.1:8/tool"],"command":)"
            R"("/usr/bin/curl","onFailure":"block","timeout":610,"type":"command"}],"matcher":"*"}]}})");
  EXPECT_NE(tool_args(65535, "")[16].find("http://127.0.0.1:65535/tool"), std::string::npos);
  EXPECT_EQ(tool_args(65535, "")[12], "");
}

TEST(Launch, AFailureAfterTheProxyStartedLeavesNoFolderAndAStoppedProxy) {
  Fixture f;
  // A vendor folder that is a link makes the profile generator refuse.
  fs::create_directories(f.home / "elsewhere");
  fs::create_directory_symlink(f.home / "elsewhere", f.home / ".claude");
  auto launch = f.probe();
  ASSERT_FALSE(launch.ok());
  EXPECT_EQ(launch.error(), "Vendor config must not be a symlink");
  EXPECT_TRUE(f.temp_empty());
  ASSERT_EQ(f.log->stops.size(), 1u);
  EXPECT_TRUE(f.log->stops[0]->load());
}

TEST(Launch, TwoLaunchesGetTwoFoldersAndTwoProxiesAndReleaseInOrder) {
  Fixture f;
  auto first = f.probe();
  auto second = f.probe(Vendor::Codex);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->resources.launch_folder(), second->resources.launch_folder());
  EXPECT_NE(first->resources.stop(), second->resources.stop());
  EXPECT_FALSE(first->resources.stop()->load());

  // Released once, when dropped: the folder goes first, then the proxy stops.
  auto stop = first->resources.stop();
  const fs::path folder = first->resources.launch_folder();
  { Launch dropped = std::move(*first); }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(fs::exists(second->resources.launch_folder()));
}

TEST(Launch, ReleasingFollowsNoLinkTheCliLeftInItsFolder) {
  Fixture f;
  TempDir fixture;
  write_text(fixture / "keep.txt", "mine");
  fs::create_directories(fixture / "tree/deeper");
  auto launch = f.probe();
  ASSERT_TRUE(launch.ok());
  const fs::path folder = launch->resources.launch_folder();
  fs::create_directory_symlink(fixture.path(), folder / "to-fixture");
  fs::create_symlink(fixture / "keep.txt", folder / "to-file");
  fs::create_directories(folder / "inner");
  fs::create_directory_symlink(fixture / "tree", folder / "inner/to-tree");
  { Launch dropped = std::move(*launch); }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(testing::read_text(fixture / "keep.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(fixture / "tree/deeper"));

  // A folder swapped in under the launch folder's name is not the launch's and is left alone.
  auto second = f.probe();
  ASSERT_TRUE(second.ok());
  const fs::path name = second->resources.launch_folder();
  fs::rename(name, f.temp / "moved-away");
  fs::create_directories(name / "someone-else");
  { Launch dropped = std::move(*second); }
  EXPECT_TRUE(fs::exists(name / "someone-else"));
}

TEST(Launch, CodexSessionsAreRefusedAtOnceWhileACodexProbeRuns) {
  Fixture f;
  Scoped scoped{f.home / "work", {}};
  auto refused = agent_command(f.app, Vendor::Codex, probe_program(), "s", std::nullopt, scoped, f.proxy());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCodexDisabled);
  EXPECT_TRUE(f.log->stops.empty());

  auto probe = f.probe(Vendor::Codex);
  ASSERT_TRUE(probe.ok()) << probe.error();
  auto got = run_attempts(*probe, {"create:" + (probe->resources.launch_folder() / "x").native()});
  EXPECT_EQ(got.begin()->second, "ok");
}

TEST(Launch, KillingTheLaunchedProcessLeavesNoProcessOfTheSandbox) {
  Fixture f;
  auto launch = launch_with_auth_config(f.app, Vendor::Claude, "/bin/sh", "kill-test", {}, false, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, f.proxy());
  ASSERT_TRUE(launch.ok()) << launch.error();
  const std::string marker = "317.25";
  launch->command.args.push_back("-c");
  launch->command.args.push_back("/bin/sleep " + marker + " & /bin/sleep " + marker + " & wait");
  auto child = proc::spawn(launch->command);
  ASSERT_TRUE(child.ok()) << child.error();

  auto sleepers = [&] {
    int count = 0;
    for (const auto& [pid, cmdline] : testing::command_lines())
      if (cmdline.find(marker) != std::string::npos && cmdline.find("-c") == std::string::npos) ++count;
    return count;
  };
  for (int i = 0; i < 600 && sleepers() < 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sleepers(), 2);
  ASSERT_TRUE(child->kill(SIGKILL).ok());
  ASSERT_TRUE(child->wait().ok());
  for (int i = 0; i < 600 && sleepers() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sleepers(), 0);
}

// The CLI's own output pipe reaches its end when the CLI closes it, though the CLI, the relay and bubblewrap
// all run on; bubblewrap's own output carries nothing of the CLI's.
TEST(Launch, ASeparateOutputEndsWhenTheCliClosesItWhileItRunsOn) {
  // Without a grant, and with a grant holding a file of a secret name, whose cover puts a first program of
  // its own before the relay.
  for (bool covered : {false, true}) {
    Fixture f;
    std::vector<FolderGrant> grants;
    if (covered) {
      write_text(f.home / "work/.env", "SECRET=1");
      grants.push_back({*paths::canonical(f.home / "work"), GrantMode::ReadWrite});
    }
    auto launch = launch_with_auth_config(f.app, Vendor::Claude, "/bin/sh", "output-test", grants, false,
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, f.proxy());
    ASSERT_TRUE(launch.ok()) << launch.error();
    EXPECT_EQ(std::find(launch->command.args.begin(), launch->command.args.end(), kCoverInside) !=
                  launch->command.args.end(),
              covered);
    launch->command.args.push_back("-c");
    launch->command.args.push_back(
        "echo first; cat \"$HOME/work/.env\" 2>/dev/null || echo unread; read line; echo \"$line\"; exec "
        ">&-; "
        "exec /bin/sleep 318.5");
    auto output = separate_output(*launch);
    ASSERT_TRUE(output.ok()) << output.error();
    proc::Command command = launch->command;
    command.stdin_mode = proc::Stdio::Pipe;
    command.stdout_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    launch->output_channel.reset();

    const std::string line = "second\n";
    ASSERT_EQ(::write(child->stdin_pipe().get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    std::string read;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output->get(), POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      char buffer[256];
      ssize_t got = ::read(output->get(), buffer, sizeof buffer);
      if (got <= 0)
        ended = true;
      else
        read.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(ended) << "the output never ended";
    EXPECT_EQ(read, "first\nunread\nsecond\n");
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value()) << "the CLI should still run";
    ASSERT_TRUE(child->kill(SIGKILL).ok());
    ASSERT_TRUE(child->wait().ok());
    char byte;
    EXPECT_EQ(::read(child->stdout_pipe().get(), &byte, 1), 0);  // bubblewrap's own output stayed empty
  }
}

TEST(Launch, AProfileBeyond128KiBStarts) {
  Fixture f;
  std::vector<FolderGrant> grants;
  const std::string padding(180, 'g');
  for (int i = 0; i < 600; ++i) {
    fs::path folder = f.home / ("grant-" + std::to_string(i) + "-" + padding);
    fs::create_directory(folder);
    grants.push_back({*paths::canonical(folder), GrantMode::Read});
  }
  auto launch = f.probe(Vendor::Claude, grants);
  ASSERT_TRUE(launch.ok()) << launch.error();
  EXPECT_GT(launch->profile.size(), 128u * 1024);
  auto got = run_attempts(*launch, {"open:" + grants.back().path.native()});
  EXPECT_EQ(got.begin()->second, "ok");
}

// A launch started with its own approval proxy: what the sandboxed program sends through the proxy is decided
// by the user's approvals, and each decision is audited.
struct LaunchProxy : approval::ApprovalFixture {
  LaunchProxy() {
    home.env().set("TMPDIR", temp.path().native());
    app.set_resource_dir(resources());
  }
  TempDir temp;
  TempDir tls_folder;
  testing::TlsServer tls{tls_folder.path(), std::make_shared<const std::string>("tunnelled")};
};

TEST_F(LaunchProxy, ToolCallsAndTunnelsOfTheSandboxedProgramAreDecidedByTheApprovals) {
  fs::copy_file(tls.certificate(), granted / "ca.crt");
  auto launch = launch_with_auth_config(app, Vendor::Claude, probe_program(), "s-1",
                                        {{granted, GrantMode::ReadWrite}}, false, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(launch.ok()) << launch.error();
  const std::string port = std::to_string(launch->resources.port());
  const std::string target = "localhost:" + std::to_string(tls.port());
  // The hook's request, with the tool call as its body (the probe has no standard input to give).
  auto tool = [&](const std::string& command) {
    return "run:/usr/bin/curl|--silent|--show-error|--fail|--noproxy|*|--data-binary|"
           R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" +
           command + R"("}})" + "|http://127.0.0.1:" + port + "/tool";
  };
  // Through the proxy the environment names, as the CLI's own traffic goes.
  auto tunnel = [&](const std::string& path) {
    return "run:/usr/bin/curl|--silent|--show-error|--fail|--max-time|60|--cacert|" + (granted / "ca.crt").native() +
           "|https://" + target + path;
  };
  struct Case {
    std::string attempt;
    std::int32_t answer;  // the dialog's answer, when one is shown
    const char* result;
    std::string line;
  };
  const Case cases[] = {
      {tool("ls"), -1, "ok", "auto_allow safe ls"},
      {tool("rm -rf build"), 0, "ok", "deny destructive rm -rf build"},
      {tunnel("/first"), 1, "ok", "allow_once networked CONNECT " + target},
      {tunnel("/second"), 0, "errno=10", "deny networked CONNECT " + target},
  };
  std::vector<std::string> attempts;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    attempts.push_back(c.attempt);
    lines.push_back(c.line);
    if (c.answer >= 0) dialogs->answer(c.answer);
  }
  std::string output;
  auto got = run_attempts(*launch, attempts, &output);
  for (const auto& c : cases) EXPECT_EQ(got[c.attempt], c.result) << c.attempt << "\n" << output;
  EXPECT_EQ(audit_lines(), lines);
  EXPECT_EQ(dialogs->shown().size(), 3u);
  // The hook got the proxy's decisions, and the allowed tunnel reached the server.
  EXPECT_NE(output.find(R"("permissionDecision":"allow")"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("permissionDecision":"deny")"), std::string::npos) << output;
  EXPECT_NE(output.find("tunnelled"), std::string::npos) << output;
}

}  // namespace
}  // namespace corvinex::sandbox
