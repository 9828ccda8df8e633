// How a CLI starts outside the sandbox: "#!" lines split as the kernel splits them, env's argument read as
// env reads it, and a script that asks env for its interpreter started as that very interpreter, which runs
// just as the kernel and env would have run it, in real processes.
#include "cli/cli_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;

TEST(Shebang, SplitAsTheKernelSplitsIt) {
  struct Case {
    std::string start;
    std::optional<Shebang> line;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho", Shebang{"/bin/sh", std::nullopt, true}},
      {"#! \t/usr/bin/env  node \t \nrest", Shebang{"/usr/bin/env", "node", true}},
      {"#!/usr/bin/env -S node  --x\n", Shebang{"/usr/bin/env", "-S node  --x", true}},
      {"#!/usr/bin/env node\r\n", Shebang{"/usr/bin/env", "node\r", true}},  // a CRLF line names "node\r"
      {std::string("#!/usr/bin/env no\0de\n", 21), Shebang{"/usr/bin/env", "no", true}},
      {"#!/usr/bin/env node", Shebang{"/usr/bin/env", "node", false}},
      {"#!\n", std::nullopt},
      {"#! \t \n", std::nullopt},
      {"#/bin/sh\n", std::nullopt},
      {"#", std::nullopt},
      {"#!/usr/bin/env n\xffode\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shebang(c.start), c.line) << c.start;
}

TEST(EnvCall, ReadAsEnvReadsItOrNotAtAll) {
  struct Case {
    std::string argument;
    std::optional<EnvCall> call;
  };
  const Case cases[] = {
      {"node", EnvCall{{}, "node", {}}},
      {"node --x", EnvCall{{}, "node --x", {}}},  // one name, spaces and all
      {"n\xc3\xa9ud\x7f", EnvCall{{}, "n\xc3\xa9ud\x7f", {}}},
      {"-S node  --x", EnvCall{{}, "node", {"--x"}}},
      {"-Snode", EnvCall{{}, "node", {}}},
      {"-S\tnode\va\fb", EnvCall{{}, "node", {"a", "b"}}},
      {"-S FOO=1 BAR= node a=b", EnvCall{{{"FOO", "1"}, {"BAR", ""}}, "node", {"a=b"}}},
      // Refused: what env would not run, options, a PATH of the line's own, and -S texts it would parse.
      {"", std::nullopt},
      {"FOO=1 node", std::nullopt},
      {"-i node", std::nullopt},
      {"-", std::nullopt},
      {"-vS node", std::nullopt},
      {"-S", std::nullopt},
      {"-S FOO=1", std::nullopt},
      {"-S -i node", std::nullopt},
      {"-S PATH=/x node", std::nullopt},
      {"-S =x node", std::nullopt},
      {"-S node 'a b'", std::nullopt},
      {"-S node \"a\"", std::nullopt},
      {"-S node a\\tb", std::nullopt},
      {"-S node ${HOME}", std::nullopt},
      {"-S node #c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env_call(c.argument), c.call) << c.argument;
}

// Each script prints its interpreter's argv and FOO. Run as the kernel runs it (through env and PATH) and as
// its start says, the output is the same, and the start names the canonical file that env found.
TEST(CliStart, TheInterpreterEnvWouldFindStartsAsEnvWouldStartIt) {
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "bin");
  fs::create_directories(real / "elsewhere");
  fs::copy_file("/bin/dash", real / "elsewhere/shx");
  fs::create_symlink(real / "elsewhere/shx", real / "bin/shx");
  fs::copy_file("/bin/dash", real / "bin/sh x");
  const std::string path = (real / "bin").string() + ":/usr/bin:/bin";
  const std::string body = "tr '\\0' '\\n' </proc/$$/cmdline; echo \"FOO=${FOO-unset}\"\n";

  struct Case {
    std::string line;
    std::string interpreter;  // below `real`, or absolute
    std::string argv;         // before the script's path
    std::string foo;
  };
  std::vector<Case> cases = {
      {"#!/usr/bin/env shx", "elsewhere/shx", "shx\n", "unset"},
      {"#!/usr/bin/env -S shx -e", "elsewhere/shx", "shx\n-e\n", "unset"},
      {"#!/usr/bin/env -S FOO=bar shx", "elsewhere/shx", "shx\n", "bar"},
      {"#!/usr/bin/env  sh x \t", "bin/sh x", "sh x\n", "unset"},
      {"#!/usr/bin/env " + (real / "bin/shx").string(), "elsewhere/shx", (real / "bin/shx").string() + "\n",
       "unset"},
  };
  std::error_code no_bin_env;
  if (fs::equivalent("/bin/env", "/usr/bin/env", no_bin_env))
    cases.push_back({"#!/bin/env shx", "elsewhere/shx", "shx\n", "unset"});
  int n = 0;
  for (const auto& c : cases) {
    const fs::path script = real / ("cli" + std::to_string(n++));
    write_text(script, c.line + "\n" + body);
    fs::permissions(script, fs::perms(0755));
    auto start = cli_start(script, path, {});
    ASSERT_TRUE(start.ok()) << c.line << ": " << start.error();
    EXPECT_EQ(start->program, real / c.interpreter) << c.line;
    EXPECT_EQ(interpreter(script, path), real / c.interpreter) << c.line;  // what the CLI check looks up

    proc::Command kernel{.program = script.string(), .args = {"one", "t w o"}, .env = {"PATH=" + path}};
    proc::Command started{.env = {"PATH=" + path}};
    use_start(started, *start, {"one", "t w o"});
    auto by_kernel = proc::run(kernel, 10s);
    auto by_start = proc::run(started, 10s);
    ASSERT_TRUE(by_kernel.ok() && by_start.ok()) << c.line;
    const std::string expected = c.argv + script.string() + "\none\nt w o\nFOO=" + c.foo + "\n";
    EXPECT_EQ(by_kernel->out, expected) << c.line;
    EXPECT_EQ(by_start->out, expected) << c.line;
  }
}

TEST(CliStart, OtherFilesStartAsThemselvesAndNoWayIntoAWritableFolder) {
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "bin");
  fs::create_directories(real / "w");
  fs::copy_file("/bin/dash", real / "w/shx");
  fs::create_symlink(real / "w/shx", real / "bin/shx");
  const std::string path = (real / "bin").string() + ":/usr/bin:/bin";
  auto script = [&](const std::string& name, const std::string& line) {
    write_text(real / name, line + "\necho ran\n");
    fs::permissions(real / name, fs::perms(0755));
    return real / name;
  };
  for (const auto& file : {script("plain", "#!/bin/sh"), script("none", "echo"), fs::path("/bin/dash")})
    EXPECT_EQ(cli_start(file, path, {real / "w"}).value(), Start::of(file)) << file;
  EXPECT_EQ(Start::of("/bin/dash"), (Start{"/bin/dash", "/bin/dash", {}, {}}));

  EXPECT_EQ(cli_start(script("missing", "#!/usr/bin/env nothere"), path, {}).error(),
            "Installed CLI unavailable");
  EXPECT_EQ(cli_start(script("split", "#!/usr/bin/env -S shx 'a'"), path, {}).error(),
            "Installed CLI unavailable");
  // A folder the PATH keeps may still hold a link into one agents write.
  auto linked = script("linked", "#!/usr/bin/env shx");
  EXPECT_EQ(cli_start(linked, path, {real / "w"}).error(), "Installed CLI refused");
  EXPECT_EQ(cli_start(linked, path, {}).value().program, real / "w/shx");
  // A file that is its "#!" line alone ends the line where it ends.
  write_text(real / "short", "#!/usr/bin/env shx");
  EXPECT_EQ(cli_start(real / "short", path, {}).value().program, real / "w/shx");
}

}  // namespace
}  // namespace corvinex::connect
