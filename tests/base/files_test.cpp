#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "support/as_user.hpp"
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

// What a crashed save of state.json left is removed by the next save that asks for it: only regular files of
// this user named exactly as the save names its temporary files, unchanged for longer than any save takes.
TEST(AtomicReplace, ClearingStaleRemovesOnlyWhatCrashedSavesOfTheTargetLeft) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  auto target = dir / "state.json";
  struct Case {
    std::string name;
    std::string kind;  // "file", "link", "folder" or "nobody's"
    long age;          // seconds
    bool removed;
  };
  const std::vector<Case> cases = {
      {".state.json.0123456789abcdef.tmp", "file", 3600, true},
      {".state.json.1111111111111111.tmp", "file", 5, false},  // a save that may still be running
      {".state.json.0123456789ABCDEF.tmp", "file", 3600, false},
      {".state.json.0123456789abcde.tmp", "file", 3600, false},
      {".state.json.0123456789abcdef.tmp.x", "file", 3600, false},
      {".other.json.0123456789abcdef.tmp", "file", 3600, false},
      {".state.json.2222222222222222.tmp", "link", 3600, false},
      {".state.json.3333333333333333.tmp", "folder", 3600, false},
      {".state.json.4444444444444444.tmp", "nobody's", 3600, ::geteuid() != 0},
  };
  testing::write_text(dir / "elsewhere", "kept");
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    if (c.kind == "link") {
      fs::create_symlink(dir / "elsewhere", path);
    } else if (c.kind == "folder") {
      fs::create_directory(path);
    } else {
      testing::write_text(path, "partial");
      // Only root can give a file away; anyone else makes one of their own, which goes.
      if (c.kind == "nobody's" && ::geteuid() == 0) {
        ASSERT_TRUE(testing::chown_nobody(path.string()));
      }
    }
    ASSERT_TRUE(testing::make_older(path, c.age)) << c.name;
  }
  // Only when asked: other callers' folders are left as they are.
  ASSERT_TRUE(files::atomic_replace(target, "one").ok());
  EXPECT_TRUE(fs::exists(dir / cases[0].name));
  ASSERT_TRUE(files::atomic_replace(target, "two", {.clear_stale = true}).ok());
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.removed) << c.name;
  EXPECT_EQ(testing::read_text(target), "two");
  EXPECT_EQ(testing::read_text(dir / "elsewhere"), "kept");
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
