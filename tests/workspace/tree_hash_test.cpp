/*
 * Builds small trees on disk and checks how tree_hash lists, orders, refuses and hashes them.
 * There are two routes to a digest: files() collects the contents and of() hashes the list, while
 * digest() streams from the disk. digest_of runs both on one root and expects the same answer.
 * Each test works in its own TempDir, so no files are shared between tests.
 */
#include "workspace/tree_hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The digest of the tree, or its error; the streamed digest must always give the same answer as the digest
// of the collected file list.
std::string digest_of(const fs::path& root) {
  auto list = tree_hash::files(root);
  std::string collected = list ? tree_hash::of(*list) : "error: " + list.error();
  auto streamed = tree_hash::digest(root);
  // Failures are compared too, as "error: " plus the message, so both routes must refuse a tree
  // for the same stated reason.
  EXPECT_EQ(streamed ? *streamed : "error: " + streamed.error(), collected) << root;
  return collected;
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
  // Folders alone give an empty list, not an error.
  EXPECT_EQ(digest_of(dir / "only_empty"), tree_hash::of({}));
}

TEST(TreeHashFiles, SortedByRelativePathBytes) {
  TempDir dir;
  write_text(dir / "t/a/b", "1");
  write_text(dir / "t/a.txt", "2");
  write_text(dir / "t/Z", "3");
  auto list = tree_hash::files(dir / "t");
  ASSERT_TRUE(list.ok()) << list.error();
  // Stops the test here on a wrong count, since the lines below index up to 2.
  ASSERT_EQ(list->size(), 3u);
  // Bytes decide, not the alphabet: "Z" is 0x5A and "a" is 0x61.
  EXPECT_EQ((*list)[0].path, "Z");
  EXPECT_EQ((*list)[1].path, "a.txt");  // "." sorts before "/"
  EXPECT_EQ((*list)[2].path, "a/b");
  EXPECT_EQ((*list)[2].contents, "1");
}

TEST(TreeHashFiles, RefusedTrees) {
  TempDir dir;
  write_text(dir / "real/f", "x");
  fs::create_directory_symlink(dir / "real", dir / "root_link");

  // The link sits one folder down, so checking the root's own entries is not enough.
  write_text(dir / "inner_link/sub/f", "x");
  fs::create_symlink("f", dir / "inner_link/sub/g");  // even a link pointing inside the tree

  write_text(dir / "fifo/f", "x");
  // A plain blocking open of a pipe with no writer would hang, so a regression here may show as a
  // stuck test.
  ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);

  // In UTF-8 the byte 0xE9 opens a three-byte sequence, so a name that ends with it is malformed.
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
  for (const auto& c : cases) EXPECT_EQ(digest_of(c.root), "error: " + c.message) << c.root;
}

TEST(TreeHashFiles, SameDigestWhateverTheOrderOfTheWalk) {
  // Names that sort differently as whole relative paths than folder by folder, and a backslash that reads as
  // a folder separator.
  TempDir dir;
  write_text(dir / "t/a/b", "1");
  write_text(dir / "t/a/c", "2");
  write_text(dir / "t/a.txt", "3");
  write_text(dir / "t/a\\b", "4");
  write_text(dir / "t/ab", "5");
  write_text(dir / "t/a0/x", "6");
  auto list = tree_hash::files(dir / "t");
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> order;
  for (const auto& file : *list) order.push_back(file.path + "=" + file.contents);
  // After the shared "a" the next bytes are "." 0x2E, "/" 0x2F, "0" 0x30 and "b" 0x62. A walk that
  // finished folder "a" first would put a/b ahead of a.txt. The file named with a backslash is
  // listed as a/b too, so that path appears twice and both entries count.
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt=3", "a/b=1", "a/b=4", "a/c=2", "a0/x=6", "ab=5"}));
  EXPECT_EQ(*tree_hash::digest(dir / "t"), tree_hash::of(*list));
}

TEST(TreeHashFiles, AFolderSwappedForALinkNeverLeadsOutside) {
  TempDir dir;
  write_text(dir / "tree/sub/f", "inside");
  write_text(dir / "tree/top", "top");
  write_text(dir / "outside/f", "outside");
  fs::create_directory_symlink(dir / "outside", dir / "swap");
  // Taken before the flipper starts, while tree/sub is surely the real folder.
  const std::string inside = digest_of(dir / "tree");
  const std::string outside =
      tree_hash::of({{"sub/f", "outside"}, {"top", "top"}});  // what following the link would give

  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one atomic step, so tree/sub always exists, as either
  // the folder or the link. Nothing may return early until the join, because destroying a joinable
  // thread ends the process.
  std::thread flipper([&] {
    while (!stop.load())
      ::renameat2(AT_FDCWD, (dir / "tree/sub").c_str(), AT_FDCWD, (dir / "swap").c_str(), RENAME_EXCHANGE);
  });
  std::map<std::string, int> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    auto streamed = tree_hash::digest(dir / "tree");
    ++seen[streamed ? *streamed : streamed.error()];
    auto collected = tree_hash::files(dir / "tree");
    ++seen[collected ? tree_hash::of(*collected) : collected.error()];
  }
  // Must come before the join, or the flipper would loop forever.
  stop = true;
  flipper.join();
  EXPECT_EQ(seen.count(outside), 0u);
  // Timing decides which outcomes turn up, so none is required; each one seen must be the inside
  // digest or a refusal.
  for (const auto& [outcome, count] : seen) {
    EXPECT_TRUE(outcome == inside || outcome == "The tovra harness must hold only plain files" ||
                outcome == "Cannot read the tovra harness")
        << outcome << " x" << count;
  }
}

TEST(TreeHashFiles, StreamedDigestHoldsNoWholeFile) {
  // A 256 MiB file (sparse, so it costs no disk) is hashed in a child whose peak memory is compared.
  TempDir dir;
  fs::create_directories(dir / "big");
  {
    Fd file(::open((dir / "big/zeros").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    // Extends the file to 268435456 bytes without writing any; they read back as zeros.
    ASSERT_EQ(::ftruncate(file.get(), 256l << 20), 0);
  }
  const std::string grown = testing::run_in_child([&]() -> std::string {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    auto digest = tree_hash::digest(dir / "big");
    if (!digest) return digest.error();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is a high-water mark, in KiB on Linux, so the difference is only growth past the
    // earlier peak. Holding the whole file would add about 256, well over the limit of 64.
    return std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024);  // MiB
  });
  // An error text from the child fails here and is printed, before stol could throw on it.
  ASSERT_TRUE(std::all_of(grown.begin(), grown.end(), ::isdigit)) << grown;
  EXPECT_LT(std::stol(grown), 64) << "MiB more at the peak";
}

}  // namespace
}  // namespace corvinex
