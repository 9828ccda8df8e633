#include "launch/walk_battery.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/as_user.hpp"
#include "support/run_process.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;
using testing::TempDir;

namespace {
// Set in the copy of this test program that a test starts again as nobody.
constexpr const char* kUnprivilegedRun = "CORVINEX_ESCAPE_UNPRIVILEGED_RUN";
}  // namespace

fs::path probe_program() {
  return fs::path(CORVINEX_BUILD_DIR) / "tests/launch/escape_probe";
}

bool user_namespaces_for_nobody() {
  auto ran =
      testing::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            "/usr/bin/bwrap", "--unshare-user", "--ro-bind", "/", "/", "/bin/true"},
                           "", {"PATH=/usr/bin:/bin"});
  return ran.exit_code == 0;
}

bool in_unprivileged_run() {
  return std::getenv(kUnprivilegedRun) != nullptr;
}

void run_again_unprivileged(const std::vector<std::string>& env_entries) {
  if (!user_namespaces_for_nobody()) {
    std::cout
        << "SKIPPED  the unprivileged launch: this kernel refuses user namespaces to unprivileged users\n";
    return;
  }
  TempDir temp;
  ASSERT_TRUE(testing::chown_nobody(temp.path().native()));
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").native();
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + temp.path().native(),
                                  std::string(kUnprivilegedRun) + "=1"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  for (const auto& entry : env_entries) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& had) { return had.starts_with(name); });
    env.push_back(entry);
  }
  auto ran = testing::run_process(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
       "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
      "", env);
  std::cout << "launched by nobody\n" << ran.out << ran.err;
  EXPECT_EQ(ran.exit_code, 0) << "the unprivileged launch failed; its output is above";
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos);
}

Running::Running(proc::Command command, const std::vector<std::string>& attempts) {
  for (const auto& attempt : attempts) command.args.push_back(attempt);
  command.stdout_mode = proc::Stdio::Pipe;
  command.stderr_mode = proc::Stdio::Stdout;
  auto started = proc::spawn(command);
  EXPECT_TRUE(started.ok()) << started.error();
  if (started) child_.emplace(std::move(*started));
}

bool Running::read_until(const std::string& attempt, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (child_ && (attempt.empty() || !answered(attempt)) && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{child_->stdout_pipe().get(), POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    const ssize_t got = ::read(child_->stdout_pipe().get(), buffer, sizeof buffer);
    if (got <= 0) return attempt.empty();
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  return !attempt.empty() && answered(attempt);
}

bool Running::answered(const std::string& attempt) const {
  return output_.find("\n" + attempt + " ") != std::string::npos || output_.starts_with(attempt + " ");
}

std::string Running::answer(const std::string& attempt) const {
  std::istringstream lines(output_);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(attempt + " ")) return line.substr(attempt.size() + 1);
  return "";
}

bool Running::ended() {
  if (!child_) return false;
  auto status = child_->wait_for(std::chrono::seconds(60));
  if (status.ok() && status->has_value()) return (*status)->success();
  [[maybe_unused]] auto killed = child_->kill(SIGKILL);
  return false;
}

void as_root_and_unprivileged(const std::function<void()>& body) {
  if (in_unprivileged_run()) {
    body();
    return;
  }
  std::cout << (::geteuid() == 0 ? "launched as root\n" : "launched unprivileged\n");
  body();
  if (::geteuid() == 0) run_again_unprivileged();
}

}  // namespace corvinex::sandbox
