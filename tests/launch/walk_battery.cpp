#include "launch/walk_battery.hpp"

#include <unistd.h>

#include <cstdlib>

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

void run_again_unprivileged(const std::vector<std::string>& added) {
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
  env.insert(env.end(), added.begin(), added.end());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  auto ran = testing::run_process(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", self,
       "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()},
      "", env);
  std::cout << "launched by nobody\n" << ran.out << ran.err;
  EXPECT_EQ(ran.exit_code, 0) << "the unprivileged launch failed; its output is above";
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos);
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
