#include "shell/gtk/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace corvinex::shell::gtk {
namespace {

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

}  // namespace
}  // namespace corvinex::shell::gtk
