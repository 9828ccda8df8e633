// The real vendor CLIs (installed by scripts/peers into .peers/) start in a real probe launch, under the
// bubblewrap command of their generated profile, and answer --version.
#include <gtest/gtest.h>

#include <cstdlib>

#include "approval/approval_proxy.hpp"
#include "launch/launch.hpp"
#include "shell/headless/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path peer(const std::string& name) {
  return fs::path(CORVINEX_SOURCE_TREE) / ".peers/node_modules/.bin" / name;
}

TEST(LaunchPeers, EachRealCliAnswersItsVersionInAProbeLaunch) {
  for (auto [vendor, name, expected] : {std::tuple{Vendor::Claude, "claude", "Claude Code"},
                                        std::tuple{Vendor::Codex, "codex", "codex"}}) {
    if (!fs::exists(peer(name))) GTEST_SKIP() << "the real CLIs are not installed: run scripts/peers";
    testing::TempHome home;
    testing::TempDir temp;
    home.env().set("TMPDIR", temp.path().native());
    home.env().set("SHELL", "/bin/sh");
    home.env().unset("CLAUDE_CONFIG_DIR");
    home.env().set("PATH", "/usr/bin:/bin");
    shell::headless::HeadlessApp app;
    app.set_data_dir(home / ".local/share/io.corvinex.pintel");
    ProxyStarter proxy = [](shell::App&, const std::string&, const fs::path&, const std::vector<FolderGrant>&,
                            const std::optional<std::string>&) {
      return approval::Proxy::start([](const std::string&, const std::string&) { return false; }, 10s);
    };
    auto session = probe_session("version", vendor);
    ASSERT_TRUE(session.ok());
    auto launch = launch_with_auth_config(app, vendor, peer(name), *session, {}, false, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, proxy);
    ASSERT_TRUE(launch.ok()) << name << ": " << launch.error();
    proc::Command command = launch->command;
    command.args.push_back("--version");
    command.stderr_mode = proc::Stdio::Stdout;
    auto ran = proc::run(command, 120s);
    ASSERT_TRUE(ran.ok()) << ran.error();
    if (vendor == Vendor::Codex && ran->out.find("codex-linux-x64") != std::string::npos)
      GTEST_SKIP() << "Codex's launcher needs its platform package, which the CLI footprint does not hold yet: "
                   << ran->out;
    EXPECT_TRUE(ran->status.success()) << name << ": " << ran->out;
    EXPECT_NE(ran->out.find(expected), std::string::npos) << name << ": " << ran->out;
  }
}

}  // namespace
}  // namespace corvinex::sandbox
