// The real Claude CLI (installed by scripts/peers into .peers/) opened in a terminal through the real
// dispatcher: it registers a connection with its own "mcp add-json", starts in the scratch folder, shows its
// own screen, and ends on the hang-up when the terminal is closed. The program runs in a network namespace of
// its own that holds only the loopback device, so the CLI reaches nothing beyond it; making one takes root,
// and a program started elsewhere with more than that device skips the test with a message.
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fd.hpp"
#include "open_fixture.hpp"
#include "sandbox/footprint.hpp"
#include "support/session_app.hpp"

namespace corvinex::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string g_no_network;  // why the program has no network of its own; empty when it has one

fs::path peer_claude() {
  return fs::path(CORVINEX_SOURCE_TREE) / ".peers/node_modules/.bin/claude";
}
fs::path claude_package() {
  return fs::path(CORVINEX_SOURCE_TREE) / ".peers/node_modules/@anthropic-ai/claude-code";
}

// The screen as words: the CLI moves the cursor rather than printing spaces, so every escape sequence and
// control character ends a word; titles and other strings inside escape sequences are dropped.
std::string screen_words(std::string_view raw) {
  std::string out;
  auto gap = [&out] {
    if (!out.empty() && out.back() != ' ') out += ' ';
  };
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i++];
    if (c == '\x1b' && i < raw.size()) {
      const char kind = raw[i++];
      if (kind == '[') {
        while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
        ++i;
      } else if (kind == ']' || kind == 'P' || kind == '_') {
        while (i < raw.size() && raw[i] != '\a' &&
               !(raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '\\'))
          ++i;
        i += i < raw.size() && raw[i] == '\a' ? 1 : 2;
      } else if (kind == '(' || kind == ')') {
        ++i;
      }
      gap();
    } else if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') {
      gap();
    } else {
      out += c;
    }
  }
  return out;
}

bool ends_within(const Fd& pidfd, std::chrono::milliseconds limit) {
  pollfd ended{pidfd.get(), POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

struct TerminalPeers : OpenFixture {
  // A CLI that ends within this delay ended on the hang-up, not on the kill that follows it.
  static constexpr auto kStopDelay = 10s;
  const fs::path temp = home / "tmp";

  TerminalPeers() {
    fs::create_directories(temp);
    home.env().set("TMPDIR", temp.string());
    // No sign-in and no configuration but the temporary home's reach the CLI.
    for (const char* name : {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                             "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL"})
      home.env().unset(name);
    auto& links = app.state<connect::Neighbours>();
    links.cli_runnable = [](const fs::path& cli, const std::string& path_var,
                            const std::vector<fs::path>& writable) {
      return sandbox::cli_runnable(cli, path_var, writable);
    };
    // The version check runs the CLI in the temporary home too.
    links.probe_launch = [this](shell::App&, Vendor, const fs::path& cli, std::string_view,
                                const connect::Secret*,
                                const std::optional<fs::path>&) -> Result<connect::ProbeLaunch> {
      connect::ProbeLaunch launch;
      launch.command.program = cli.string();
      launch.command.env = {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "TMPDIR=" + temp.string()};
      return launch;
    };
    if (auto inner = registry->inner.lock()) (**inner).timings.stop_delay = kStopDelay;
  }
  void SetUp() override {
    if (!fs::exists(peer_claude())) GTEST_SKIP() << "the real CLIs are not installed: run scripts/peers";
    if (!g_no_network.empty()) GTEST_SKIP() << g_no_network;
  }

  // A running terminal's program, and its keeper, which stays until the last process below it has ended.
  struct Processes {
    pid_t pid = -1;
    Fd program;
    Fd keeper;
  };
  Processes processes(const std::string& id) {
    auto inner = registry->inner.lock();
    const auto& killer = (**inner).entries.at(id).terminal->killer;
    return {killer->pid(), Fd(::pidfd_open(killer->pid(), 0)), Fd(::pidfd_open(killer->keeper(), 0))};
  }
};

// Offline, a home that never finished the CLI's first-run setup fails its connection check and quits; this
// one has (a theme chosen) but was never signed in, and the scratch folder's trust comes from the user's
// answer.
TEST_F(TerminalPeers, TheRealClaudeCliStartsInTheScratchFolderAndEndsWhenClosed) {
  const std::string version =
      json::Json::parse(testing::read_text(claude_package() / "package.json"))["version"].get<std::string>();
  const auto alpha = connection("alpha");
  struct Case {
    std::string name;
    fs::path cli;
    fs::path runs;  // the program the terminal's process executes
  };
  const fs::path installed = fs::canonical(peer_claude());
  std::vector<Case> cases = {
      {"as installed", installed, connect::interpreter(installed, "/usr/bin:/bin").value_or(installed)}};
  // The package's own launcher for installs without its native start-up step, behind a "#!/usr/bin/env node"
  // script: the interpreter env would find starts by its exact path. (Releases whose "claude" is such a
  // script themselves have no launcher.)
  const fs::path wrapper = claude_package() / "cli-wrapper.cjs";
  if (fs::exists(wrapper)) {
    const fs::path launcher = home / "install/bin/claude";
    testing::write_text(launcher,
                        "#!/usr/bin/env node\nrequire(" + json::Json(wrapper.string()).dump() + ")\n");
    fs::permissions(launcher, fs::perms(0755));
    cases.push_back({"through its node launcher", launcher, fs::canonical("/usr/bin/node")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / ".claude");
    testing::write_text(home / ".claude.json", R"({"hasCompletedOnboarding":true,"theme":"dark"})");
    use_cli(Vendor::Claude, c.cli);
    answers({1});
    {
      std::lock_guard lock(connect_doubles->mutex);
      connect_doubles->trust_answers.push_back(true);
    }
    auto [opened, channel] = open({{"vendor", "claude"}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    const std::string id = (*opened)["id"];
    auto running = processes(id);
    ASSERT_TRUE(running.program && running.keeper);

    const std::vector<std::string> shown = {"Claude Code v" + version, "~/Corvinex/Terminals/claude",
                                            "Not logged in"};
    auto showing = [&] {
      auto words = screen_words(text(channel));
      return std::all_of(shown.begin(), shown.end(),
                         [&](const std::string& s) { return words.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(testing::holds_within(showing, 90s)) << screen_words(text(channel));
    std::error_code gone;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(running.pid) + "/exe", gone), c.runs)
        << gone.message();
    ASSERT_TRUE(call("terminal_close", {{"id", id}}).ok());
    EXPECT_TRUE(ends_within(running.program, kStopDelay - 2s)) << "the CLI outlived the hang-up";
    EXPECT_TRUE(ends_within(running.keeper, kStopDelay + 30s)) << "processes below the CLI were left";
    EXPECT_EQ(json::Json::parse(frames(channel).back()),
              (json::Json{{"t", "x"}, {"code", nullptr}, {"signal", nullptr}, {"reason", "closed"}}));
    EXPECT_EQ(entries(), 0u);
    // The CLI registered the connection itself, before it started, as the next open finds it current (read
    // once nothing writes the file).
    auto config = testing::read_text(home / ".claude.json");
    EXPECT_EQ(corvinex_mcp::claude_entry(config, alpha), corvinex_mcp::Entry::Current) << config;
  }
}

// Whether the program's network holds no device but the loopback device.
bool loopback_only() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return false;
  bool only = true;
  for (const struct if_nameindex* name = names; name->if_index != 0; ++name)
    only = only && std::string_view(name->if_name) == "lo";
  ::if_freenameindex(names);
  return only;
}

// Made before the tests start any thread, so that every thread and child they start shares it. Without root
// none can be made, but the program may have been started in one.
void enter_own_network() {
  (void)::unshare(CLONE_NEWNET);
  if (!loopback_only()) {
    g_no_network =
        "the real CLI runs only in a network that holds nothing but the loopback device: run as "
        "root, or in a network namespace of its own";
    return;
  }
  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = socket && ::ioctl(socket.get(), SIOCGIFFLAGS, &loopback) == 0;
  if (up && !(loopback.ifr_flags & IFF_UP)) {
    loopback.ifr_flags |= IFF_UP;
    up = ::ioctl(socket.get(), SIOCSIFFLAGS, &loopback) == 0;
  }
  if (!up) g_no_network = std::string("cannot bring up the loopback device: ") + std::strerror(errno);
}

}  // namespace
}  // namespace corvinex::terminal

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
  if (!listing) corvinex::terminal::enter_own_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
