#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/proc.hpp"
#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

// A writer killed at an arbitrary moment leaves the old or a new version, whole: never a mix or a cut file.
TEST(AtomicReplace, KilledWriterLeavesOneWholeVersion) {
  testing::TempDir dir;
  auto target = dir / "state.bin";
  constexpr std::size_t kSize = 1 << 20;
  ASSERT_TRUE(files::atomic_replace(target, std::string(kSize, 'o')).ok());
  const std::string helper = CORVINEX_REPLACE_LOOP;

  for (int round = 0; round < 10; ++round) {
    proc::Command command{.program = helper, .args = {target.string(), std::to_string(kSize)}};
    command.stdout_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    if (round % 2 == 1) {  // half the rounds wait for a first complete replace, half kill at once
      char ready[6];
      ASSERT_EQ(::read(child->stdout_pipe().get(), ready, sizeof ready), 6);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
    ASSERT_TRUE(child->kill(SIGKILL).ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());

    auto content = files::read_file(target);
    ASSERT_TRUE(content.ok()) << content.error();
    ASSERT_EQ(content->size(), kSize);
    EXPECT_EQ(content->find_first_not_of(content->front()), std::string::npos) << "round " << round;
  }
}

}  // namespace
}  // namespace corvinex
