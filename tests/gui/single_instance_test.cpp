#include "shell/gtk/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::shell::gtk {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ASecondProcessHandsOverItsArgumentsAndAStaleSocketIsReplaced) {
  testing::TempDir dir;
  auto folder = dir / "run";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  testing::write_text(folder / "instance.sock", "left by an instance that ended");
  auto first = SingleInstance::acquire(folder, {});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);

  pid_t pid = fork();
  if (pid == 0) {
    auto second = SingleInstance::acquire(folder, {"pintel://task/42", "two words", ""});
    _exit(second.ok() && !*second ? 0 : 1);
  }
  pollfd ready{(*first)->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  auto launch = (*first)->accept_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(*launch, (std::vector<std::string>{"pintel://task/42", "two words", ""}));
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Once the first instance is gone, the next launch is the first again.
  first->reset();
  auto next = SingleInstance::acquire(folder, {});
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(*next);
}

TEST(SingleInstance, RefusesAFolderOthersCanReach) {
  testing::TempDir dir;
  auto folder = dir / "open";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(SingleInstance::acquire(folder, {}).error(), "The runtime folder is not private");
  std::filesystem::create_symlink(dir.path(), dir / "link");
  EXPECT_FALSE(SingleInstance::acquire(dir / "link", {}).ok());
}

// The places of the single-instance lock in `at` for a launching user whose folders are `launcher`'s, with
// another account's in the way: its folder, and its link to a folder of its own, each where a runtime folder
// of /tmp would have the program's place.
bool make_places(const fs::path& at, uid_t launcher, uid_t other) {
  using testing::make_folder_of;
  return make_folder_of(at, 0755, ::geteuid()) && make_folder_of(at / "data", 0700, launcher) &&
         make_folder_of(at / "run-a", 0700, launcher) && make_folder_of(at / "run-b", 0700, launcher) &&
         make_folder_of(at / "others", 0777, other) && make_folder_of(at / "tmp", 01777, other) &&
         make_folder_of(at / "tmp/io.corvinex.pintel", 0777, other) &&
         make_folder_of(at / "tmp-link", 01777, other) &&
         testing::make_link_of(at / "tmp-link/io.corvinex.pintel", at / "others", other);
}

// Pairs of instances on one data folder, each started with a runtime folder of its own, one whose place
// another account made first, or the same as the other's: the second always reaches the first, whose
// arguments it hands over, and nothing is made in the other account's folders. Answers what went wrong.
std::string second_reaches_first(const fs::path& at) {
  const fs::path data = at / "data/io.corvinex.pintel";
  auto places = [&](const char* runtime) {
    return std::vector<fs::path>{at / runtime / "io.corvinex.pintel", data};
  };
  const std::pair<const char*, const char*> pairs[] = {
      {"tmp", "tmp"}, {"run-a", "tmp-link"}, {"tmp-link", "run-a"}, {"run-a", "run-b"}, {"run-a", "run-a"},
  };
  std::ostringstream wrong;
  for (const auto& [first_runtime, second_runtime] : pairs) {
    const std::string name = std::string(first_runtime) + " then " + second_runtime + ": ";
    auto first = SingleInstance::acquire(places(first_runtime), {});
    if (!first.ok() || !*first) {
      wrong << name << "the first did not hold the lock " << (first.ok() ? "" : first.error()) << "\n";
      continue;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      auto second = SingleInstance::acquire(places(second_runtime), {"pintel://task/42", name});
      ::_exit(second.ok() && !*second ? 0 : 1);
    }
    pollfd ready{(*first)->listen_fd(), POLLIN, 0};
    auto launch = ::poll(&ready, 1, 10000) == 1 ? (*first)->accept_launch() : std::nullopt;
    int status = -1;
    ::waitpid(pid, &status, 0);
    if (!launch || *launch != std::vector<std::string>{"pintel://task/42", name})
      wrong << name << "the first got no arguments\n";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      wrong << name << "the second did not hand over and end\n";
  }
  if (!fs::is_empty(at / "others") || !fs::is_empty(at / "tmp/io.corvinex.pintel"))
    wrong << "something was made in the other account's folders\n";
  return wrong.str();
}

TEST(SingleInstance, APlaceAnotherAccountMadeFirstStillLeadsToTheOneInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make the folders of another account here";
  testing::TempDir dir;
  ASSERT_TRUE(make_places(dir / "root", 0, testing::kNobody));
  EXPECT_EQ(second_reaches_first(dir / "root"), "");
  // Unprivileged, with root's folders in the way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(make_places(dir / "nobody", testing::kNobody, 0));
  EXPECT_EQ(testing::run_as_nobody([&] { return second_reaches_first(dir / "nobody"); }), "");
}

}  // namespace
}  // namespace corvinex::shell::gtk
