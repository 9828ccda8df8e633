// The real vendor CLIs (installed by scripts/peers into .peers/), always without network: every run goes
// through `unshare --net`, with a temporary home and configuration folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "connect/claude_config.hpp"
#include "connect/corvinex_mcp.hpp"
#include "connect/version_gate.hpp"
#include "connect_fixture.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;

fs::path peer(const std::string& name) {
  return fs::path(CORVINEX_SOURCE_TREE) / ".peers/node_modules/.bin" / name;
}

std::string package_version(const std::string& package) {
  auto text =
      testing::read_text(fs::path(CORVINEX_SOURCE_TREE) / ".peers/node_modules" / package / "package.json");
  return json::Json::parse(text)["version"].get<std::string>();
}

struct PeersTest : ConnectFixture {
  fs::path config = home / "claude-config";
  fs::path codex_home;

  PeersTest() {
    if (!fs::exists(peer("claude")) || !fs::exists(peer("codex"))) return;
    fs::create_directories(config);
    codex_home = fs::path("/var/tmp") / ("corvinex-peers-" + std::to_string(::getpid()));
    fs::remove_all(codex_home);
    fs::create_directories(codex_home);
    // Probes run the real CLI unsandboxed here, but never with network and never in the real home.
    links->probe_launch = [this](shell::App&, Vendor, const fs::path& cli, std::string_view, const Secret*,
                                 const std::optional<fs::path>&) -> Result<ProbeLaunch> {
      ProbeLaunch launch;
      launch.command.program = "/usr/bin/unshare";
      launch.command.args = {"--net", "--", cli.string()};
      launch.command.env = environment_entries();
      return launch;
    };
  }
  ~PeersTest() override {
    if (!codex_home.empty()) fs::remove_all(codex_home);
  }
  void SetUp() override {
    if (!fs::exists(peer("claude")) || !fs::exists(peer("codex")))
      GTEST_SKIP() << "the real CLIs are not installed: run scripts/peers";
  }

  corvinex_mcp::Environment environment() {
    return {{"HOME", home.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"CLAUDE_CONFIG_DIR", config.string()},
            {"CODEX_HOME", codex_home.string()}};
  }
  std::vector<std::string> environment_entries() {
    std::vector<std::string> out;
    for (const auto& [name, value] : environment()) out.push_back(name + "=" + value);
    return out;
  }
  // A wrapper that notes each run and runs the real CLI without network.
  fs::path counted(const std::string& name) {
    fs::path wrapper = home / "wrapped" / name;
    testing::write_text(wrapper, "#!/bin/sh\necho \"$*\" >>'" + (home / "runs").string() +
                                     "'\nexec /usr/bin/unshare --net -- '" + peer(name).string() +
                                     "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    return wrapper;
  }
  std::size_t runs() {
    std::ifstream in(home / "runs");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  void connection(const std::string& slug) {
    fs::path dir = home / "Corvinex" / slug;
    fs::create_directories(dir);
    ::chmod((home / "Corvinex").c_str(), 0755);
    ::chmod(dir.c_str(), 0700);
    std::string name = "corvinex-" + slug;
    testing::write_text(dir / "run-runner.sh", "exec runner --key-fd 3 'https://corvinex.io/api/v1/mcp/" +
                                                   slug + "' '" + name + "' '" +
                                                   *corvinex_mcp::var_for(name) + "'\n");
    testing::write_text(dir / "mcp-headers.sh", "#!/bin/sh\n");
    ::chmod((dir / "run-runner.sh").c_str(), 0700);
    ::chmod((dir / "mcp-headers.sh").c_str(), 0700);
  }
};

TEST_F(PeersTest, VersionsParseToThePackages) {
  auto claude = proc::run({.program = "/usr/bin/unshare",
                           .args = {"--net", "--", peer("claude").string(), "--version"},
                           .env = environment_entries()},
                          std::chrono::seconds(60));
  ASSERT_TRUE(claude.ok());
  EXPECT_EQ(parse_version(claude->out)->text(), package_version("@anthropic-ai/claude-code"));
  auto codex = proc::run({.program = "/usr/bin/unshare",
                          .args = {"--net", "--", peer("codex").string(), "--version"},
                          .env = environment_entries()},
                         std::chrono::seconds(60));
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(parse_version(codex->out)->text(), package_version("@openai/codex"));
  EXPECT_TRUE(supported(app, Vendor::Claude, fs::canonical(peer("claude"))).supported);
}

TEST_F(PeersTest, SignInStatus) {
  auto claude = fs::canonical(peer("claude"));
  EXPECT_EQ(signed_in(app, Vendor::Claude, claude), false);
  auto expires = (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch();
  testing::write_text(
      config / ".credentials.json",
      R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test","refreshToken":"sk-ant-ort01-test","expiresAt":)" +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(expires).count()) +
          R"(,"scopes":["user:inference","user:profile"]}})");
  ::chmod((config / ".credentials.json").c_str(), 0600);
  EXPECT_EQ(signed_in(app, Vendor::Claude, claude), true);
  EXPECT_EQ(signed_in(app, Vendor::Codex, fs::canonical(peer("codex"))), false);
}

TEST_F(PeersTest, EntriesTheCliWritesAreCurrentNextTime) {
  connection("sales");
  connection("crm");
  for (Vendor vendor : kVendors) {
    fs::path cli = counted(vendor == Vendor::Claude ? "claude" : "codex");
    auto before = runs();
    corvinex_mcp::ensure(vendor, connect::Start::of(cli), home.path(), environment(),
                         nav::origin_from(std::nullopt));
    EXPECT_EQ(runs(), before + 2) << json_name(vendor);  // one add each
    corvinex_mcp::ensure(vendor, connect::Start::of(cli), home.path(), environment(),
                         nav::origin_from(std::nullopt));
    EXPECT_EQ(runs(), before + 2) << json_name(vendor);  // both current: nothing runs
  }
}

TEST_F(PeersTest, TrustEditsRacingTheCliLoseNothing) {
  fs::path file = config / ".claude.json";
  const std::string entry = R"({"type":"http","url":"https://corvinex.io/api/v1/mcp/x"})";
  std::atomic<bool> done{false};
  std::thread cli([&] {
    for (int i = 0; i < 4; ++i) {
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"mcp", "add-json", "--scope", "user", "corvinex-s" + std::to_string(i), entry},
               {"mcp", "remove", "--scope", "user", "corvinex-s" + std::to_string(i)},
               {"mcp", "add-json", "--scope", "user", "corvinex-k" + std::to_string(i), entry}}) {
        std::vector<std::string> full{"--net", "--", peer("claude").string()};
        full.insert(full.end(), args.begin(), args.end());
        (void)proc::run({.program = "/usr/bin/unshare", .args = full, .env = environment_entries()},
                        std::chrono::seconds(60));
      }
    }
    done = true;
  });
  std::vector<std::string> keys;
  for (int i = 0; !done; ++i) {
    keys.push_back("/work/folder-" + std::to_string(i));
    auto wrote = claude_trust::write_trust(file, keys.back());
    if (!wrote.ok()) keys.pop_back();  // it kept changing: nothing written, nothing to find
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cli.join();
  auto text = testing::read_text(file);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(text.find("\"corvinex-k" + std::to_string(i) + "\""), std::string::npos) << i;
    EXPECT_EQ(text.find("\"corvinex-s" + std::to_string(i) + "\""), std::string::npos) << i;
  }
  // The CLI may write back a copy it read before one of our edits; what it wrote must be whole.
  EXPECT_FALSE(keys.empty());
  EXPECT_FALSE(text.ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvinex::connect
