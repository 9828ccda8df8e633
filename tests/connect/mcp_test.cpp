// Registering connection folders with the stand-in vendor CLI: ownership, duplicates, hanging commands and
// the Codex key variables from a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/proc.hpp"
#include "connect/corvinex_mcp.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_vendor.hpp"

namespace corvinex::corvinex_mcp {
namespace {

namespace fs = std::filesystem;
const nav::Origin kOrigin = nav::origin_from(std::nullopt);

struct McpTest : ::testing::Test {
  testing::TempDir home;
  Environment env{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
  Limits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
                std::chrono::milliseconds(50)};

  // A connection folder named `folder` for the slug, with its runner and headers helper.
  fs::path connection(const std::string& folder, const std::string& slug, const std::string& suffix = "") {
    fs::path dir = home / "Corvinex" / folder;
    // The modes are set explicitly afterwards, because those of new folders depend on the umask,
    // and a folder that others can write would be skipped.
    fs::create_directories(dir);
    ::chmod((home / "Corvinex").c_str(), 0755);
    ::chmod(dir.c_str(), 0700);
    // The name must be one that var_for accepts, since its result is dereferenced below without a
    // check: the slug has to be lower case.
    std::string name = "corvinex-" + slug + suffix;
    // URL, name and variable agree here as parse_runner demands; otherwise the folder would not be
    // taken for a connection at all.
    testing::write_text(dir / "run-runner.sh",
                        "#!/bin/sh\nexec runner --key-fd 3 'https://corvinex.io/api/v1/mcp/" + slug + "' '" +
                            name + "' '" + *var_for(name) + "'\n");
    // This helper doesn't mention the stdio option, so Codex gets the HTTP form unless a test
    // rewrites the file.
    testing::write_text(dir / "mcp-headers.sh", "#!/bin/sh\necho headers\n");
    ::chmod((dir / "run-runner.sh").c_str(), 0700);
    ::chmod((dir / "mcp-headers.sh").c_str(), 0700);
    return dir;
  }

  // Runs `ensure` with standard error captured.
  std::pair<Environment, std::string> run(Vendor vendor, const fs::path& cli) {
    ::testing::internal::CaptureStderr();
    // The returned environment holds the key variables that were read. Skipped and failed
    // connections show only on standard error, which is why both are handed back.
    auto keys = ensure(vendor, connect::Start::of(cli), home.path(), env, kOrigin, limits);
    return {keys, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(McpTest, OwnershipAndDuplicates) {
  testing::StandInVendor cli(home / "bin", "claude");
  cli.on("mcp", "exit 0");
  connection("b-first", "sales");
  auto later = connection("a-second", "sales");  // made later, sorts first: kept
  auto group = connection("group", "crm");
  ::chmod(group.c_str(), 0775);
  auto foreign = connection("foreign", "ops");
  // Giving a file to another user needs root rights, so this test stops here when run from an
  // ordinary account.
  ASSERT_EQ(::chown((foreign / "mcp-headers.sh").c_str(), 65534, 65534), 0);
  auto open_file = connection("open", "hr");
  ::chmod((open_file / "run-runner.sh").c_str(), 0704);
  // Neither a link to a good folder nor a plain file is a connection folder. If the link were
  // used, the helper's path could come out under "linked" instead of the real folder.
  fs::create_symlink(later, home / "Corvinex" / "linked");
  testing::write_text(home / "Corvinex" / "plain-file", "");

  auto found = connections(home.path(), kOrigin);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].headers, later / "mcp-headers.sh");

  auto [keys, err] = run(Vendor::Claude, cli.path());
  EXPECT_TRUE(keys.empty());
  for (const char* name : {"corvinex-crm", "corvinex-ops", "corvinex-hr"})
    EXPECT_NE(err.find(std::string("corvinex: skipped ") + name +
                       ": its folder or files are not the user's own, or others can write them\n"),
              std::string::npos)
        << err;
  // The home has no .claude.json, so the entry is absent and a single add without a remove is
  // enough.
  ASSERT_EQ(cli.calls().size(), 1u);
  // Only the start is compared: the helper comes first in the JSON, and type and URL follow it.
  EXPECT_TRUE(cli.calls()[0].starts_with("mcp add-json --scope user corvinex-sales {\"headersHelper\":\"'" +
                                         (later / "mcp-headers.sh").string()))
      << cli.calls()[0];
}

TEST_F(McpTest, EachConnectionSeesTheChangesOfTheOnesBefore) {
  testing::StandInVendor cli(home / "bin", "claude");
  auto alpha = connection("one", "alpha");
  auto beta = connection("two", "beta");
  auto want = [&](const fs::path& dir, const std::string& slug) {
    // The variable can stay empty because Claude's entry is made from the helper and the URL
    // alone.
    return claude_want(
        {"corvinex-" + slug, "https://corvinex.io/api/v1/mcp/" + slug, "", dir / "mcp-headers.sh"});
  };
  // The first add leaves both entries current, so the second connection needs no command.
  testing::write_text(home / "both.json", R"({"mcpServers":{"corvinex-alpha":)" + want(alpha, "alpha") +
                                              R"(,"corvinex-beta":)" + want(beta, "beta") + "}}");
  // Any mcp command installs the prepared config with both entries. If the config were read just
  // once at the start, beta would still look absent and cause a second call.
  cli.on("mcp", "cp \"$HOME/both.json\" \"$HOME/.claude.json\"");
  run(Vendor::Claude, cli.path());
  EXPECT_EQ(cli.calls().size(), 1u);
  run(Vendor::Claude, cli.path());
  EXPECT_EQ(cli.calls().size(), 1u);  // both current: nothing runs
}

TEST_F(McpTest, AHangingAddIsKilledAndTheNextConnectionRuns) {
  testing::StandInVendor cli(home / "bin", "codex");
  // In "mcp add <name>" the name is the third argument. exec keeps the process id, so the pid
  // written down is that of the sleep itself. For beta no branch matches, and the script ends with
  // success.
  cli.on("mcp", R"(case "$3" in corvinex-alpha) echo $$ >>"$here/pids"; exec sleep 1000 ;; esac)");
  connection("one", "alpha");
  connection("two", "beta");
  env.emplace_back("CORVINEX_KEY_ALPHA", "set");
  env.emplace_back("CORVINEX_KEY_BETA", "set");
  auto started = std::chrono::steady_clock::now();
  auto [keys, err] = run(Vendor::Codex, cli.path());
  // The bound is far below the 1000 s of the sleep, so the test can only pass when the command was
  // cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The whole text is compared: beta must register without a message.
  EXPECT_EQ(err, "corvinex: could not register corvinex-alpha in Codex\n");
  EXPECT_EQ(cli.count("corvinex-beta"), 1u);
  for (pid_t pid : testing::read_pids(cli.path().parent_path() / "pids"))
    EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(keys.empty());  // both variables were set already: no keychain read
}

TEST_F(McpTest, StdioFormOfferedByTheHelper) {
  testing::StandInVendor cli(home / "bin", "codex");
  cli.on("mcp", "exit 0");
  auto dir = connection("one", "alpha");
  // The new helper names --mcp-stdio on an exec line together with the connection's own URL.
  // helper_endpoint_ok is asked about this same URL below.
  testing::write_text(dir / "mcp-headers.sh",
                      "#!/bin/sh\n# serves --mcp-stdio too\nexec helper --mcp-stdio "
                      "'https://corvinex.io/api/v1/mcp/alpha' --key-fd-3\n");
  env.emplace_back("CORVINEX_KEY_ALPHA", "set");
  EXPECT_TRUE(helper_endpoint_ok(dir / "mcp-headers.sh", "https://corvinex.io/api/v1/mcp/alpha"));
  run(Vendor::Codex, cli.path());
  // The list holds one command: the helper's path and --stdio take the place of the URL and the
  // key variable.
  EXPECT_EQ(cli.calls(), std::vector<std::string>{"mcp add corvinex-alpha -- " +
                                                  (dir / "mcp-headers.sh").string() + " --stdio"});
}

// Keys from a real gnome-keyring daemon on a private session bus; a stopped daemon gives up within the bound.
TEST_F(McpTest, CodexKeysFromTheKeyring) {
  // Without these programs there is no keyring to test against, so the test is skipped, not
  // failed.
  if (!fs::exists("/usr/bin/secret-tool") || !fs::exists("/usr/bin/gnome-keyring-daemon") ||
      !fs::exists("/usr/bin/dbus-run-session"))
    GTEST_SKIP() << "secret-tool, gnome-keyring-daemon or dbus-run-session missing";
  testing::StandInVendor cli(home / "bin", "codex");
  cli.on("mcp", "exit 0");
  connection("one", "alpha");
  connection("two", "beta");
  connection("three", "gamma");
  // The test body runs inside a private bus with its own keyring, in a child of this test.
  fs::path script = home / "keyring.sh";
  // $! names the last process of the pipeline, the daemon itself, which the inner test later
  // stops. The loop waits up to 200 × 0.05 s = 10 s until the secrets service is on the bus. If it
  // never comes, set -e ends the script at the first store that fails. alpha gets a usable key,
  // beta one with a space and an exclamation mark, and gamma none. The last line runs the
  // arguments given to the script.
  testing::write_text(script, R"(set -e
export HOME=")" + home.path().string() +
                                  R"(" XDG_DATA_HOME=")" + (home / "data").string() + R"("
printf 'password' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
export CORVINEX_KEYRING_PID=$!
for i in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.05
done
printf 'key-alpha_1' | secret-tool store --label a service corvinex-alpha
printf 'bad key!' | secret-tool store --label b service corvinex-beta
"$@"
)");
  // This test binary, asked to run only the keyring half below.
  const char* self = "/proc/self/exe";
  char exe[4096];
  // The link is resolved now, because in the shell it would name the shell's own program. readlink
  // writes no final zero byte, so one byte is kept free and set below.
  ssize_t n = ::readlink(self, exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  proc::Command command;
  command.program = "/usr/bin/dbus-run-session";
  // The words after the script become its "$@": this binary, limited to the one test suite that
  // needs the bus.
  command.args = {"--", "/bin/sh", script.string(), exe, "--gtest_filter=McpKeyring.*"};
  command.env = proc::current_environment();
  // The inner test skips itself unless both variables are set.
  command.env.push_back("CORVINEX_KEYRING_HOME=" + home.path().string());
  command.env.push_back("CORVINEX_KEYRING_CLI=" + cli.path().string());
  // Bus, shell, daemon and inner test get a process group of their own, apart from this test's.
  command.group = proc::Group::NewGroup;
  auto output = proc::run(command, std::chrono::seconds(90));
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_TRUE(output->status.success()) << output->out;
  // A successful exit is not enough: a run that skipped its test, or matched none, succeeds too.
  // Only the count shows that the inner test really ran.
  EXPECT_NE(output->out.find("[  PASSED  ] 1 test"), std::string::npos) << output->out;
}

TEST(McpKeyring, ReadsUsableKeysAndGivesUpOnAStoppedDaemon) {
  const char* home = std::getenv("CORVINEX_KEYRING_HOME");
  const char* cli = std::getenv("CORVINEX_KEYRING_CLI");
  if (!home || !cli) GTEST_SKIP() << "run by McpTest.CodexKeysFromTheKeyring inside its private bus";
  Environment env{{"PATH", "/usr/bin:/bin"}};
  Limits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                std::chrono::milliseconds(50)};
  auto keys = ensure(Vendor::Codex, connect::Start::of(cli), home, env, kOrigin, limits);
  // Only alpha comes back: beta's stored key has characters that are not accepted, and gamma has
  // no key. Neither keeps alpha's from being returned.
  EXPECT_EQ(keys, (Environment{{"CORVINEX_KEY_ALPHA", "key-alpha_1"}}));

  const char* daemon_pid = std::getenv("CORVINEX_KEYRING_PID");
  pid_t daemon = daemon_pid ? std::atoi(daemon_pid) : 0;
  // This check also protects the run itself: kill with pid 0 would stop the test's own process
  // group.
  ASSERT_GT(daemon, 0);
  // A stopped daemon still owns its name on the bus but doesn't answer, so reads hang instead of
  // failing at once. That is the case the time limit exists for.
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  keys = ensure(Vendor::Codex, connect::Start::of(cli), home, env, kOrigin, limits);
  // The time is taken and the daemon woken before anything is checked, so a failed expectation
  // can't leave it stopped.
  auto took = std::chrono::steady_clock::now() - started;
  ::kill(daemon, SIGCONT);
  EXPECT_TRUE(keys.empty());
  EXPECT_LT(took, std::chrono::seconds(10));  // three connections, each bounded by 2 s
}

}  // namespace
}  // namespace corvinex::corvinex_mcp
