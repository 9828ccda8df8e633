#include "workspace/tree_hash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::string digest_of(const fs::path& root) {
  auto list = tree_hash::files(root);
  return list ? tree_hash::of(*list) : "error: " + list.error();
}

TEST(TreeHashFiles, SingleFileAndWhatTheDigestIgnores) {
  TempDir dir;
  write_text(dir / "tree/a.txt", "abc");
  EXPECT_EQ(digest_of(dir / "tree"), "641065b51358d6c475d161b79876d3653393f67ead92a0458384c40813245f0a");

  // Permissions and empty folders do not count; a renamed file does.
  fs::permissions(dir / "tree/a.txt", fs::perms::owner_read);
  fs::create_directories(dir / "tree/empty/deeper");
  EXPECT_EQ(digest_of(dir / "tree"), "641065b51358d6c475d161b79876d3653393f67ead92a0458384c40813245f0a");
  fs::rename(dir / "tree/a.txt", dir / "tree/b.txt");
  EXPECT_NE(digest_of(dir / "tree"), "641065b51358d6c475d161b79876d3653393f67ead92a0458384c40813245f0a");

  fs::create_directories(dir / "only_empty/x");
  EXPECT_EQ(digest_of(dir / "only_empty"), tree_hash::of({}));
}

TEST(TreeHashFiles, SortedByRelativePathBytes) {
  TempDir dir;
  write_text(dir / "t/a/b", "1");
  write_text(dir / "t/a.txt", "2");
  write_text(dir / "t/Z", "3");
  auto list = tree_hash::files(dir / "t");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].path, "Z");
  EXPECT_EQ((*list)[1].path, "a.txt");  // "." sorts before "/"
  EXPECT_EQ((*list)[2].path, "a/b");
  EXPECT_EQ((*list)[2].contents, "1");
}

TEST(TreeHashFiles, RefusedTrees) {
  TempDir dir;
  write_text(dir / "real/f", "x");
  fs::create_directory_symlink(dir / "real", dir / "root_link");

  write_text(dir / "inner_link/sub/f", "x");
  fs::create_symlink("f", dir / "inner_link/sub/g");  // even a link pointing inside the tree

  write_text(dir / "fifo/f", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);

  write_text(dir / "latin1" / std::string("caf\xe9", 4), "x");

  struct Case {
    fs::path root;
    std::string message;
  } cases[] = {
      {dir / "missing", "Tovra harness missing"},
      {dir / "root_link", "The tovra harness must not be a link"},
      {dir / "inner_link", "The tovra harness must hold only plain files"},
      {dir / "fifo", "The tovra harness must hold only plain files"},
      {dir / "latin1", "Tovra harness path is not UTF-8"},
      {dir / "real/f", "Cannot read the tovra harness"},
  };
  for (const auto& c : cases) {
    auto list = tree_hash::files(c.root);
    ASSERT_FALSE(list.ok()) << c.root;
    EXPECT_EQ(list.error(), c.message) << c.root;
  }
}

}  // namespace
}  // namespace corvinex
