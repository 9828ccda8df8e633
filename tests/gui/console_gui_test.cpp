// The stand-in's console as scripts/run shows it: the real program against the stand-in program on 127.0.0.1,
// in a temporary home, with its buttons pressed by real keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "gui_fixture.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"

namespace corvinex::testing {
namespace {

namespace fs = std::filesystem;

// Generous: the program starts in a fresh home on a loaded machine.
constexpr auto kLimit = std::chrono::seconds(60);

// The visible top-level windows of process `pid`, as xdotool finds them.
std::vector<std::string> windows(pid_t pid) {
  auto found = run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, "",
                           proc::current_environment());
  std::vector<std::string> ids;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

// Real key presses into `window` after the window manager has made it active.
void keys(const std::string& window, std::vector<std::string> names) {
  std::vector<std::string> argv{"/usr/bin/xdotool", "windowactivate", "--sync", window, "key",
                                "--clearmodifiers"};
  argv.insert(argv.end(), names.begin(), names.end());
  run_process(argv, "", proc::current_environment());
}

// A program started with its standard output (or error) in a file, stopped by its id at the end.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> args, const fs::path& out, bool errors) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* file = std::fopen(out.c_str(), "w");
      if (file) ::dup2(::fileno(file), errors ? STDERR_FILENO : STDOUT_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConsoleGui : public ::testing::Test {
 protected:
  ConsoleGui() {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    home.env().set("XDG_RUNTIME_DIR", (home / "run").string());
  }
  // Whether the stand-in printed `line`.
  bool said(const std::string& line) const {
    return text_of(home / "stand-in.out").find(line + "\n") != std::string::npos;
  }
  TempHome home;
};

TEST_F(ConsoleGui, ItsButtonsAddAnInboxNoteAndOpenAPreview) {
  Child stand_in(fs::path(CORVINEX_BUILD_DIR) / "tests/stand_in/corvinex-stand-in", {}, home / "stand-in.out",
                 false);
  std::string port;
  ASSERT_TRUE(eventually(
      [&] {
        port = text_of(home / "stand-in.out");
        return port.find('\n') != std::string::npos;
      },
      kLimit));
  port = port.substr(0, port.find('\n'));
  home.env().set("PINTEL_URL", "http://127.0.0.1:" + port);
  Child program(fs::path(CORVINEX_BUILD_DIR) / "src/corvinex", {}, home / "program.err", true);
  ASSERT_TRUE(eventually([&] { return said("loaded /home"); }, kLimit)) << text_of(home / "program.err");
  std::string main;
  ASSERT_TRUE(eventually(
      [&] {
        auto ids = windows(program.pid());
        if (ids.size() == 1) main = ids[0];
        return !main.empty();
      },
      kLimit));

  // The first button has the focus: Return presses it, Tab moves on to "Open a preview".
  keys(main, {"Return"});
  EXPECT_TRUE(eventually([&] { return said("note Stand-in note 1"); }, kLimit))
      << text_of(home / "stand-in.out");
  keys(main, {"Tab", "Return"});
  EXPECT_TRUE(eventually([&] { return said("loaded /stand-in/preview"); }, kLimit))
      << text_of(home / "stand-in.out");
  EXPECT_TRUE(eventually([&] { return windows(program.pid()).size() == 2; }, kLimit));
}

}  // namespace
}  // namespace corvinex::testing
