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

#include "gui_fixture.hpp"
#include "support/scoped_env.hpp"
#include "x_windows.hpp"

namespace corvinex::testing {
namespace {

namespace fs = std::filesystem;

// Generous: the program starts in a fresh home on a loaded machine.
constexpr auto kLimit = std::chrono::seconds(60);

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
  auto main = await_window(of_process(program.pid()), kLimit);
  ASSERT_TRUE(main) << main.seen;

  // The first button has the focus: Return presses it, Tab moves on to "Open a preview".
  ASSERT_TRUE(press_keys(main.id, {"Return"}));
  EXPECT_TRUE(eventually([&] { return said("note Stand-in note 1"); }, kLimit))
      << text_of(home / "stand-in.out");
  ASSERT_TRUE(press_keys(main.id, {"Tab", "Return"}));
  EXPECT_TRUE(eventually([&] { return said("loaded /stand-in/preview"); }, kLimit))
      << text_of(home / "stand-in.out");
  EXPECT_TRUE(await_windows(
      of_process(program.pid()), [](const std::vector<std::string>& ids) { return ids.size() == 2; },
      kLimit));
}

}  // namespace
}  // namespace corvinex::testing
