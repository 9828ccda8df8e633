#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

TEST(AtomicReplace, ReplacesWithModeAndLeavesNoTemporaryOnFailure) {
  testing::TempDir dir;
  auto target = dir / "state.json";
  ASSERT_TRUE(files::atomic_replace(target, "old").ok());
  ASSERT_TRUE(files::atomic_replace(target, "new", {.mode = 0644}).ok());
  EXPECT_EQ(testing::read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A folder in the way makes the rename fail: the temporary file must not stay behind.
  auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inner");
  EXPECT_FALSE(files::atomic_replace(blocked, "x").ok());
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);  // state.json and blocked
}

TEST(ReadFile, BoundedAndRegularOnly) {
  testing::TempDir dir;
  testing::write_text(dir / "f", "12345");
  EXPECT_EQ(*files::read_file(dir / "f"), "12345");
  EXPECT_FALSE(files::read_file(dir / "f", 4).ok());
  EXPECT_EQ(files::read_file(dir / "none").error(), "missing");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(files::read_file(dir / "fifo").ok());  // never blocks on a FIFO
}

TEST(ReadPrefix, StopsAtTheLimitOrTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd reader(fds[0]), writer(fds[1]);
  ASSERT_EQ(::write(writer.get(), "abcdef", 6), 6);
  EXPECT_EQ(*files::read_prefix(reader.get(), 4), "abcd");  // returns without waiting for the end
  writer.reset();
  EXPECT_EQ(*files::read_prefix(reader.get(), 100), "ef");
}

}  // namespace
}  // namespace corvinex
