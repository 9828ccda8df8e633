// terminal_open and terminal_open_setup through the real dispatcher: the stand-in CLI and bash in real
// pseudo-terminals, login environments from real bash and zsh, the gate's answers, a page reload and a grant
// revoked while the user is asked, a start that fails under the locks, writes that cannot get through, the
// setup line with real curl against the stand-in service, and the PATH every child outside the sandbox gets.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/proc.hpp"
#include "grants/grants.hpp"
#include "open_fixture.hpp"
#include "sandbox/footprint.hpp"
#include "service/initiative_api.hpp"
#include "support/raw_server.hpp"
#include "support/stand_in_cli.hpp"
#include "support/temp_dir.hpp"
#include "terminal/setup_command.hpp"
#include "terminal/terminal_open.hpp"

namespace corvinex::terminal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Opening : OpenFixture {
  Opening() { use_cli(Vendor::Codex, testing::stand_in_cli()); }

  std::vector<std::string> states(std::uint32_t channel) {
    std::vector<std::string> out;
    for (const auto& frame : frames(channel)) {
      auto parsed = json::Json::parse(frame);
      if (parsed["t"] == "appr") out.push_back(parsed["state"]);
    }
    return out;
  }
  shell::Answer write(const std::string& id, const std::string& data) {
    return call("terminal_write", {{"id", id}, {"data", data}});
  }
  // A service call through the blocking pool, as any command makes one.
  bool initiative_ping() {
    auto [tx, rx] = runtime::Oneshot<bool>::channel();
    rt->spawn([](runtime::Runtime& r, shell::App& a, auto sender) -> asio::awaitable<void> {
      auto work = [&a] {
        json::Json body{{"cli", "codex"}, {"folder", "/"}, {"kind", "terminal_open"}};
        return initiative::api(a, "/api/suite/account/terminal-allows/check", body).ok();
      };
      auto answered = co_await r.spawn_blocking(std::move(work));
      sender.send(answered && *answered);
    }(*rt, app, std::move(tx)));
    auto got = rx.wait_for(10s);
    return got && *got;
  }
};

TEST_F(Opening, AllowedOpenRunsTheCliWithItsFramesInOrder) {
  answers({1});
  auto [answer, channel] = open({{"vendor", "codex"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::string id = (*answer)["id"];
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(wait_text(channel, "ready"));
  EXPECT_EQ(states(channel), (std::vector<std::string>{"pending", "allowed"}));
  EXPECT_EQ(json::Json::parse(frames(channel)[0]), (json::Json{{"t", "appr"}, {"id", id}, {"state", "pending"}}));
  auto report = testing::parse_report(text(channel));
  auto scratch = fs::canonical(home / "Corvinex/Terminals/codex").string();
  EXPECT_EQ(testing::report_values(report, "cwd"), std::vector<std::string>{scratch});
  // The prompt named the scratch folder and the service.
  auto asked = gate->dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first.substr(0, asked[0].first.find('\n')),
            "Open Codex in \u2039Codex scratch folder\u203a for \u2039" + service.origin() + "\u203a?");
  EXPECT_TRUE(asked[0].second);
  // Output frames are numbered from 1 without a hole.
  std::uint64_t expected = 1;
  for (const auto& frame : frames(channel)) {
    auto parsed = json::Json::parse(frame);
    if (parsed["t"] == "o") {
      EXPECT_EQ(parsed["s"], expected++);
    }
  }
  ASSERT_TRUE(write(id, "echo hello\r").ok());
  EXPECT_TRUE(wait_text(channel, "echo:hello"));
}

TEST_F(Opening, LoginShellEnvironmentFromBashAndZsh) {
  struct Case {
    std::string shell;
    std::string rc;
  };
  const std::string exports =
      "export PWD=/nowhere SHLVL=7 OLDPWD=/old CLAUDECODE=1 TERM=dumb FROM_LOGIN=yes\n";
  const Case cases[] = {{"/usr/bin/bash", ".bash_profile"}, {"/usr/bin/zsh", ".zprofile"}};
  for (const auto& c : cases) {
    testing::write_text(home / c.rc, exports);
    home.env().set("SHELL", c.shell);
    answers({1});
    auto [answer, channel] = open({{"vendor", "codex"}, {"resume", true}});
    ASSERT_TRUE(answer.ok()) << c.shell << ": " << answer.error();
    ASSERT_TRUE(wait_text(channel, "report-end")) << c.shell;
    auto report = testing::parse_report(text(channel));
    auto env = testing::report_values(report, "env");
    auto has = [&](const std::string& prefix) {
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_TRUE(has("FROM_LOGIN=yes")) << c.shell;
    for (const char* gone : {"PWD=", "SHLVL=", "OLDPWD=", "CLAUDECODE="}) EXPECT_FALSE(has(gone)) << c.shell << gone;
    EXPECT_TRUE(has("TERM=xterm-256color")) << c.shell;
    EXPECT_FALSE(has("TERM=dumb")) << c.shell;
    EXPECT_EQ(testing::report_values(report, "arg"), (std::vector<std::string>{"resume", "--last"})) << c.shell;
    ASSERT_TRUE(call("terminal_close", {{"id", (*answer)["id"]}}).ok());
  }
}

TEST_F(Opening, RefusalAndFailedDialogsAreDenied) {
  answers({0});
  auto [answer, channel] = open({{"vendor", "codex"}});
  EXPECT_EQ(answer.error(), "Denied on this device");
  EXPECT_EQ(states(channel), (std::vector<std::string>{"pending", "denied"}));
  EXPECT_EQ(entries(), 0u);
  // Before admission nothing is sent.
  auto [bad, quiet] = open({{"vendor", "codex"}, {"cols", 501}});
  EXPECT_EQ(bad.error(), "Invalid terminal dimensions");
  auto [unknown, silent] = open({{"vendor", "codex"}, {"grant", "0123456789abcdef"}});
  EXPECT_FALSE(unknown.ok());
  EXPECT_TRUE(frames(quiet).empty());
  EXPECT_TRUE(frames(silent).empty());
}

TEST_F(Opening, APageReloadWhileAskingCancelsTheOpen) {
  gate->delay = 1500ms;
  answers({1});
  auto pending = start("terminal_open", {{"vendor", "codex"}, {"cols", 80}, {"rows", 24}, {"output", "__CHANNEL__:40"}});
  ASSERT_TRUE(testing::FrameSink().wait([&](auto&) { return !gate->dialogs().empty(); }));
  app.on_main([&] { page_left(app, "main"); });
  auto answer = pending.wait(60s);
  EXPECT_EQ(answer.error(), "Terminal open cancelled");
  EXPECT_EQ(states(40).back(), "denied");
  EXPECT_EQ(entries(), 0u);
}

TEST_F(Opening, AGrantRevokedWhileAskingAndReservedGrantsFallBack) {
  auto project = home / "work/project";
  auto reserved = home / "Corvinex/Projects/p1";
  fs::create_directories(project);
  fs::create_directories(reserved);
  ASSERT_TRUE(sandbox::save(home / "data", Vendor::Codex, {{project, GrantMode::ReadWrite}, {reserved, GrantMode::Read}}).ok());
  auto project_id = *grant_id(project);
  auto reserved_id = *grant_id(reserved);

  // A grant inside the workspace's reserved folders silently opens the scratch folder.
  answers({1});
  auto [fallback, channel] = open({{"vendor", "codex"}, {"grant", reserved_id}});
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_NE(gate->dialogs().back().first.find("\u2039Codex scratch folder\u203a"), std::string::npos);
  ASSERT_TRUE(wait_text(channel, "report-end"));
  EXPECT_EQ(testing::report_values(testing::parse_report(text(channel)), "cwd"),
            std::vector<std::string>{fs::canonical(home / "Corvinex/Terminals/codex").string()});

  gate->delay = 1500ms;
  answers({1});
  auto pending = start("terminal_open", {{"vendor", "codex"}, {"grant", project_id}, {"cols", 80}, {"rows", 24},
                                         {"output", "__CHANNEL__:50"}});
  ASSERT_TRUE(testing::FrameSink().wait([&](auto&) { return gate->dialogs().size() == 2; }));
  EXPECT_NE(gate->dialogs().back().first.find("\u2039project\u203a"), std::string::npos);
  ASSERT_TRUE(sandbox::save(home / "data", Vendor::Codex, {{reserved, GrantMode::Read}}).ok());
  auto answer = pending.wait(60s);
  EXPECT_EQ(answer.error(), "Unknown or revoked folder grant");
  EXPECT_EQ(states(50), (std::vector<std::string>{"pending", "denied"}));
}

TEST_F(Opening, AStartThatFailsUnderTheLocksLeavesTheRegistryUsable) {
  auto broken = home / "tools/broken";
  testing::write_text(broken, "#!/nonexistent/interpreter\n");
  ::chmod(broken.c_str(), 0755);
  use_cli(Vendor::Codex, broken);
  answers({1, 1});
  auto [failed, channel] = open({{"vendor", "codex"}});
  EXPECT_EQ(failed.error(), "Cannot start terminal");
  EXPECT_EQ(states(channel), (std::vector<std::string>{"pending", "denied"}));
  EXPECT_EQ(entries(), 0u);
  use_cli(Vendor::Codex, testing::stand_in_cli());
  auto [works, again] = open({{"vendor", "codex"}});
  ASSERT_TRUE(works.ok()) << works.error();
  EXPECT_TRUE(wait_text(again, "ready"));
}

TEST_F(Opening, BashTakesInputInterruptsAndResizes) {
  use_cli(Vendor::Codex, "/bin/bash");
  answers({1});
  auto [answer, channel] = open({{"vendor", "codex"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::string id = (*answer)["id"];
  ASSERT_TRUE(write(id, "echo sum-$((40+2))\r").ok());
  ASSERT_TRUE(wait_text(channel, "sum-42"));
  ASSERT_TRUE(write(id, "sleep 100 && echo slept-$((2+3))\r").ok());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(write(id, "\x03").ok());
  ASSERT_TRUE(write(id, "echo after-$((1+1))\r").ok());
  ASSERT_TRUE(wait_text(channel, "after-2"));
  EXPECT_EQ(text(channel).find("slept-5"), std::string::npos);
  ASSERT_TRUE(call("terminal_resize", {{"id", id}, {"cols", 101}, {"rows", 33}}).ok());
  ASSERT_TRUE(write(id, "stty size\r").ok());
  EXPECT_TRUE(wait_text(channel, "33 101"));
}

TEST_F(Opening, WritesThatCannotGetThroughFailAtTheDeadlineAndHoldNothingElse) {
  {
    auto inner = registry->inner.lock();
    (**inner).timings.write = 3s;
  }
  use_cli(Vendor::Codex, "/bin/bash");
  answers({1, 1});
  auto [stuck, stuck_channel] = open({{"vendor", "codex"}});
  auto [other, other_channel] = open({{"vendor", "codex"}});
  ASSERT_TRUE(stuck.ok() && other.ok());
  std::string stuck_id = (*stuck)["id"];
  std::string other_id = (*other)["id"];
  // A foreground program that never reads: its terminal's input fills up.
  ASSERT_TRUE(write(stuck_id, "stty -icanon; sleep 1000\r").ok());
  std::this_thread::sleep_for(300ms);
  std::vector<shell::headless::PendingCall> writes;
  for (int i = 0; i < 17; ++i)
    writes.push_back(start("terminal_write", {{"id", stuck_id}, {"data", std::string(65536, 'x')}}));
  // Meanwhile another terminal, the registry and the service all answer.
  ASSERT_TRUE(write(other_id, "echo still-$((3*3))\r").ok());
  EXPECT_TRUE(wait_text(other_channel, "still-9", 10s));
  EXPECT_TRUE(call("terminal_list", json::Json::object(), 5s).ok());
  auto served = initiative_ping();
  EXPECT_TRUE(served);
  int refused = 0;
  for (auto& pending : writes) {
    auto answer = pending.wait(120s);
    if (!answer.ok()) {
      EXPECT_EQ(answer.error(), "Cannot write terminal");
      ++refused;
    }
  }
  EXPECT_GE(refused, 16);
}

// A login PATH entry that is relative, empty or inside a "readwrite" grant leads to programs an agent could
// have planted: none of them runs in the terminal's CLI, the interpreter it asks env for, the registration of
// a connection before it, or the setup line. Entries in a "read" grant or an ungranted folder still serve.
TEST_F(Opening, LoginPathEntriesAgentsCanWriteRunNothing) {
  // The real CLI check: the interpreter it looks up is the one that must start.
  app.state<connect::Neighbours>().cli_runnable = [](const fs::path& cli, const std::string& path_var,
                                                     const std::vector<fs::path>& writable) {
    return sandbox::cli_runnable(cli, path_var, writable);
  };
  testing::TempDir outside;
  const fs::path ran = outside / "ran";      // one line a planted program that ran
  const fs::path calls = outside / "calls";  // the CLI's registrations
  const fs::path rw = home / "work/read write";
  const fs::path ro = home / "work/read only";
  fs::create_directories(rw);
  fs::create_directories(ro);
  ASSERT_TRUE(
      sandbox::save(home / "data", Vendor::Codex, {{rw, GrantMode::ReadWrite}, {ro, GrantMode::Read}}).ok());
  const std::string rw_id = *grant_id(rw);

  // The stand-in CLI, a script that asks env for "sh"; asked to register a connection it records the call.
  const fs::path cli = home / "install/bin/codex";
  std::string body = testing::read_text(testing::stand_in_cli());
  testing::write_text(cli, "#!/usr/bin/env sh\nif [ \"$1\" = mcp ]; then echo \"$* $(echo x | tr x y)\" >>'" +
                               calls.string() + "'; exit 0; fi\n" + body.substr(body.find('\n') + 1));
  fs::permissions(cli, fs::perms(0755));
  const std::string cli_text = fs::canonical(cli).string();
  connection("alpha");
  service.edit([](testing::FakeService::Data& data) {
    data.setup_script = "echo \"setup-ran $(echo x | tr x y)\"\n";
  });
  const std::string code(43, 'c');

  // Each planted program notes its name and arguments, then does the real program's work.
  const char* planted[] = {"sh", "tr", "sed", "curl", "mktemp", "rm"};
  auto plant = [&](const fs::path& folder) {
    for (std::string name : planted) {
      std::string real = name == "sh" ? "/bin/sh" : "/usr/bin/" + name;
      testing::write_text(folder / name, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >>'" + ran.string() +
                                             "'\nexec " + real + " \"$@\"\n");
      fs::permissions(folder / name, fs::perms(0755));
    }
  };
  struct Case {
    std::string name;
    std::string entry;                  // as the login shell's PATH holds it
    std::vector<fs::path> resolves_to;  // from the terminal's folder (the grant) and from the home folder
    bool serves;
  };
  const Case cases[] = {
      {"relative", "node_modules/.bin", {rw / "node_modules/.bin", home / "node_modules/.bin"}, false},
      {"empty", "", {rw, home.path()}, false},
      {"inside a readwrite grant", (rw / "bin").string(), {rw / "bin"}, false},
      {"inside a read grant", (ro / "bin").string(), {ro / "bin"}, true},
      {"ungranted ~/.local/bin", (home / ".local/bin").string(), {home / ".local/bin"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(home / ".profile", "PATH='" + c.entry +
                                               "':\"$HOME/install/bin:$PATH\"\n"
                                               "export PATH CORVINEX_KEY_ALPHA=set\n");
    for (const auto& folder : c.resolves_to) plant(folder);
    fs::remove(ran);
    fs::remove(calls);
    if (auto found = connect::FOUND().lock()) (**found).clear();

    answers({1});
    auto [opened, channel] = open({{"vendor", "codex"}, {"grant", rw_id}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(wait_text(channel, "ready"));
    EXPECT_EQ(testing::report_values(testing::parse_report(text(channel)), "cwd"),
              std::vector<std::string>{fs::canonical(rw).string()});
    ASSERT_TRUE(call("terminal_close", {{"id", (*opened)["id"]}}).ok());
    // The registration ran before the terminal, and found the real tr.
    EXPECT_EQ(testing::read_text(calls),
              "mcp add corvinex-alpha --url " + service.origin() +
                  "/api/v1/mcp/alpha --bearer-token-env-var CORVINEX_KEY_ALPHA y\n");

    answers({1});
    std::uint32_t setup = next_channel++;
    auto started = call("terminal_open_setup", {{"code", code},
                                                {"cli", "codex_cli"},
                                                {"cols", 80},
                                                {"rows", 24},
                                                {"output", "__CHANNEL__:" + std::to_string(setup)}});
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(testing::FrameSink().wait([&](auto&) {
      auto frames = main->channel_messages(setup);
      return !frames.empty() && frames.back().starts_with(R"({"t":"x")");
    }));
    EXPECT_EQ(main->channel_messages(setup).back(), R"({"t":"x","code":0,"signal":null,"reason":"exited"})");
    EXPECT_NE(text(setup).find("setup-ran y"), std::string::npos) << text(setup);

    std::string log = fs::exists(ran) ? testing::read_text(ran) : "";
    auto noted = [&](const std::string& start) {
      return ("\n" + log).find("\n" + start) != std::string::npos;
    };
    if (c.serves) {
      EXPECT_TRUE(noted("sh " + cli_text + "\n")) << log;                        // the terminal's interpreter
      EXPECT_TRUE(noted("sh " + cli_text + " mcp add corvinex-alpha ")) << log;  // the registration's
      for (const char* name : {"tr ", "curl ", "mktemp "}) EXPECT_TRUE(noted(name)) << name << "\n" << log;
    } else {
      EXPECT_EQ(log, "");
    }
    for (const auto& folder : c.resolves_to)
      for (const char* name : planted) fs::remove(folder / name);
  }
}

TEST(SetupLine, CodesAndQuoting) {
  EXPECT_EQ(setup_line("https://corvinex.io", "c", SetupCli::Claude),
            std::make_pair(std::string("https://corvinex.io/setup.sh"),
                           std::string("curl -fsSL https://corvinex.io/setup.sh | sh -s c")));
  EXPECT_EQ(setup_line("http://127.0.0.1:9", "c", SetupCli::Codex).second,
            "curl -fsSL 'http://127.0.0.1:9/setup.sh?cli=codex_cli' | sh -s c");
  const std::string good(43, 'A');
  struct Case {
    std::string code;
    bool valid;
  };
  const Case cases[] = {{good, true},
                        {"azAZ09_-" + std::string(35, 'q'), true},
                        {std::string(42, 'A'), false},
                        {std::string(44, 'A'), false},
                        {std::string(42, 'A') + "+", false},
                        {std::string(42, 'A') + "/", false},
                        {std::string(42, 'A') + "=", false},
                        {std::string(42, 'A') + " ", false},
                        {std::string(41, 'A') + "\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_setup_code(c.code), c.valid) << c.code;
}

TEST(OpenPrompt, ResumeAndAFolderNameThatCannotBreakTheLine) {
  std::string prompt = open_prompt(Vendor::Claude, true, "we\nird\u202e", "https://corvinex.io");
  EXPECT_EQ(prompt.substr(0, prompt.find("\n\n")),
            "Open Claude and continue its last session there in \u2039we\\nird\\u{202E}\u203a for "
            "\u2039https://corvinex.io\u203a?");
  EXPECT_TRUE(prompt.ends_with("remove it in Account settings, Desktop."));
}

// The setup command with real curl and sh: only a whole download runs, with the code as $1.
TEST(SetupCommand, RunsOnlyACompleteDownload) {
  testing::TempHome home;
  testing::FakeService service;
  const std::string code(43, 'k');
  auto ran = home / "ran";
  // A temporary folder of this test's own: other tests start setup commands at the same time.
  const auto scratch = home / "tmp";
  fs::create_directories(scratch);
  home.env().set("TMPDIR", scratch.string());
  service.edit([&](testing::FakeService::Data& data) {
    data.setup_script = "echo \"code=$1 inline=$CORVINEX_SETUP_INLINE\" > '" + ran.string() + "'\n";
  });
  testing::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nConnection: close\r\n\r\necho partial > '" +
                         ran.string() + "'\n");
  int closed_port = 0;
  {
    testing::RawServer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    bool runs;
  };
  const Case cases[] = {{service.origin() + "/setup.sh", true},
                        {service.origin() + "/setup.sh?cli=codex_cli", true},
                        {service.origin() + "/missing.sh", false},
                        {"http://127.0.0.1:" + std::to_string(closed_port) + "/setup.sh", false},
                        {cut.origin() + "/setup.sh", false}};
  for (const auto& c : cases) {
    fs::remove(ran);
    auto command = sandbox::setup_command(c.url, code, std::nullopt, home.path(), {});
    proc::Command run;
    run.program = command.program;
    run.args = command.args;
    for (const auto& [name, value] : command.env) run.env.push_back(name + "=" + value);
    auto result = proc::run(run, 60s);
    ASSERT_TRUE(result.ok()) << c.url;
    EXPECT_EQ(result->status.success(), c.runs) << c.url << " " << result->out;
    EXPECT_EQ(fs::exists(ran), c.runs) << c.url;
    if (c.runs) {
      EXPECT_EQ(testing::read_text(ran), "code=" + code + " inline=1\n");
    }
  }
  // Nothing is left in the temporary folder.
  for (const auto& entry : fs::directory_iterator(scratch)) ADD_FAILURE() << "left behind: " << entry.path();
}

// The setup line's PATH: the login shell's absolute entries outside the writable folders, else the fixed
// list.
TEST(SetupCommand, PathOutsideWritableFolders) {
  const std::string fixed = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  struct Case {
    std::optional<std::string> login;
    std::string home;
    std::vector<fs::path> writable;
    std::string path;
  };
  const Case cases[] = {
      {"rel/bin:/w/bin::/usr/bin:.", "/h", {"/w"}, "/usr/bin"},
      {"/w/bin:node_modules/.bin", "/h", {"/w"}, "/h/.local/bin:" + fixed},
      {std::nullopt, "/h", {}, "/h/.local/bin:" + fixed},
      {std::nullopt, "/h", {"/h"}, fixed},
      {std::nullopt, "/h:/w/bin", {"/w"}, fixed},  // a ":" in the home folder's name names other folders
  };
  for (const auto& c : cases) {
    auto command = sandbox::setup_command("https://x/setup.sh", "c", c.login, c.home, c.writable);
    ASSERT_NE(command.get_env("PATH"), nullptr);
    EXPECT_EQ(*command.get_env("PATH"), c.path) << c.login.value_or("none") << " " << c.home;
  }
}

TEST_F(Opening, SetupTerminalRunsTheApprovedLineReadOnly) {
  const std::string code = "abcdefghijklmnopqrstuvwxyz_-0123456789ABCDE";
  service.edit([&](testing::FakeService::Data& data) {
    data.setup_script = "echo \"setup-ran code=$1 inline=$CORVINEX_SETUP_INLINE\"; sleep 1\n";
  });
  answers({1});
  auto answer = call("terminal_open_setup", {{"code", code}, {"cli", "codex_cli"}, {"cols", 80}, {"rows", 24},
                                              {"output", "__CHANNEL__:70"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  std::string id = (*answer)["id"];
  auto asked = gate->dialogs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].second);
  EXPECT_NE(asked[0].first.find("curl -fsSL '" + service.origin() + "/setup.sh?cli=codex_cli' | sh -s " + code),
            std::string::npos);
  EXPECT_EQ(write(id, "x").error(), "This terminal is read-only");
  ASSERT_TRUE(wait_text(70, "setup-ran code=" + code + " inline=1"));
  ASSERT_TRUE(testing::FrameSink().wait([&](auto&) { return main->channel_messages(70).back().starts_with(R"({"t":"x")"); }));
  EXPECT_EQ(main->channel_messages(70).back(), R"({"t":"x","code":0,"signal":null,"reason":"exited"})");
  EXPECT_EQ(call("terminal_open_setup", {{"code", code + "x"}, {"cli", "claude_cli"}, {"cols", 80}, {"rows", 24},
                                         {"output", "__CHANNEL__:71"}})
                .error(),
            "This setup line is invalid. Get a new one.");
}

}  // namespace
}  // namespace corvinex::terminal
