/*
 * Runs folder-relative file primitives on real temporary trees and checks that a symbolic link is
 * refused or handled as an entry, with its target left alone. Most tests build a tree by path with
 * std::filesystem, open its folder as a descriptor, call the primitives with that descriptor and a
 * single name, then inspect the tree by path again. Only open_absolute takes a whole path.
 * Failures are told apart by errno value or by the invalid-input flag, so the kind of refusal
 * matters and not just that there was one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/as_user.hpp"
#include "support/temp_dir.hpp"
#include "workspace/harness_nofollow.hpp"
#include "workspace/initiative_tree.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
namespace nofollow = harness::nofollow;
using testing::TempDir;
using testing::write_text;

// Follows a link in the last component, since O_NOFOLLOW is not given, so callers pass real
// folders. A failed open is not reported here; it shows up in the caller's first use of the
// descriptor.
Fd open_dir(const fs::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Device and inode together identify a file however its path is spelled, which lets a test compare
// a descriptor with a path. This uses stat, so links in the path are followed.
nofollow::FileId id_of_path(const fs::path& path) {
  // Zeroed first because a failed EXPECT does not stop the function; the caller then gets an id of
  // zeros and not stack garbage.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

TEST(NofollowOpenAbsolute, AcceptsOnlyAbsoluteLinkFreePaths) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  fs::create_directory_symlink(dir / "a/b", dir / "link");

  auto root = nofollow::open_absolute("/");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*nofollow::id_of(root->get()), id_of_path("/"));

  // A doubled slash, a "." component and a trailing slash are tolerated and lead to the same
  // folder as the plain spelling.
  auto messy = nofollow::open_absolute(dir.path().native() + "//a/b/./c/");
  ASSERT_TRUE(messy.ok());
  EXPECT_EQ(*nofollow::id_of(messy->get()), id_of_path(dir / "a/b/c"));

  // Both "/a/../a" and the name with a NUL would reach the existing folder "a" if handed to the
  // kernel as they are, so they must be rejected for their form. The explicit length 4 keeps the
  // NUL and the "b" after it in the string.
  for (const std::string& bad :
       {std::string(""), std::string("relative/path"), dir.path().native() + "/a/../a",
        dir.path().native() + std::string("/a\0b", 4)}) {
    auto opened = nofollow::open_absolute(bad);
    ASSERT_FALSE(opened.ok()) << bad;
    EXPECT_TRUE(opened.error().is_invalid_input()) << bad;
  }

  auto through_link = nofollow::open_absolute(dir / "link/c");
  ASSERT_FALSE(through_link.ok());
  // The number depends on the open flags: O_NOFOLLOW alone reports a link as ELOOP, while Linux
  // can report ENOTDIR when O_DIRECTORY is given too.
  EXPECT_TRUE(through_link.error().number == ELOOP || through_link.error().number == ENOTDIR);
  EXPECT_EQ(nofollow::open_absolute(dir / "missing").error().number, ENOENT);
}

TEST(NofollowRemoveAll, RemovesLinksNeverTheirTargets) {
  TempDir dir;
  write_text(dir / "outside/keep.txt", "keep");
  fs::create_directories(dir / "tree/sub");
  write_text(dir / "tree/sub/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree/sub/to_outside");
  fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file_link");
  fs::create_directory_symlink(dir / "outside", dir / "top_link");
  Fd folder = open_dir(dir.path());

  // Removing a name that does not exist counts as success, so a caller can repeat a removal.
  EXPECT_TRUE(nofollow::remove_all(folder.get(), "missing").ok());
  EXPECT_TRUE(nofollow::remove_all(folder.get(), "top_link").ok());
  // symlink_status looks at the link itself. A plain exists() follows links, so it would answer
  // for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top_link")));
  EXPECT_TRUE(nofollow::remove_all(folder.get(), "tree").ok());
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // Three removed links pointed here: one at the top, one deep in the tree and one straight to the
  // file. Following any of them could have deleted it.
  EXPECT_EQ(testing::read_text(dir / "outside/keep.txt"), "keep");
}

TEST(NofollowRemoveAll, DeepTreeWithFewDescriptors) {
  // 600 levels, each holding a file, removed by a process that may open only 64 descriptors.
  TempDir dir;
  constexpr int kDepth = 600;
  {
    Fd level = open_dir(dir.path());
    ASSERT_EQ(::mkdirat(level.get(), "deep", 0700), 0);
    level = Fd(::openat(level.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Each pass puts a file and a folder "d" into the current level and steps into "d". The result
    // is 600 folders with a file each, "deep" and 599 of the "d" folders, plus an empty one at the
    // bottom.
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_TRUE(level);
      Fd file(::openat(level.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(file);
      ASSERT_EQ(::mkdirat(level.get(), "d", 0700), 0);
      level = Fd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  Fd folder = open_dir(dir.path());
  // The lowered limit applies to a whole process and an unprivileged one cannot raise its hard
  // limit again, so it is set in a child. The child uses the folder descriptor opened before it
  // started.
  const std::string outcome = testing::run_in_child([&]() -> std::string {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return "setrlimit failed";
    // Holding one descriptor open per level would hit the limit of 64 long before level 600 and
    // fail with EMFILE.
    auto removed = nofollow::remove_all(folder.get(), "deep");
    return removed ? "removed" : removed.error().text();
  });
  EXPECT_EQ(outcome, "removed");
  EXPECT_FALSE(fs::exists(dir / "deep"));
}

TEST(NofollowCreateAndFolders, NeverActThroughALink) {
  TempDir dir;
  fs::create_symlink(dir / "target", dir / "dangling");
  write_text(dir / "file", "f");
  fs::create_symlink(dir / "file", dir / "file_link");
  Fd folder = open_dir(dir.path());

  auto created = nofollow::create(folder.get(), "dangling");
  // Opening with O_CREAT but without O_EXCL would follow the dangling link and create "target".
  // EEXIST shows that the link itself counts as the name being taken.
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().number, EEXIST);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target")));

  auto fresh = nofollow::create(folder.get(), "fresh");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(::write(fresh->get(), "hi", 2), 2);

  EXPECT_EQ(*nofollow::make_mode(folder.get(), "made", 0700), true);
  EXPECT_EQ(fs::status(dir / "made").permissions() & fs::perms::all, fs::perms::owner_all);
  // False means the name was already taken and nothing was made. It is not an error, and it does
  // not promise a folder: a file or a dangling link gives the same answer.
  for (const char* name : {"made", "file", "file_link", "dangling"})
    EXPECT_EQ(*nofollow::make_mode(folder.get(), name, 0700), false) << name;
  EXPECT_EQ(nofollow::open(folder.get(), "file").error().number, ENOTDIR);
  auto via_link = nofollow::open(folder.get(), "file_link").error().number;
  EXPECT_TRUE(via_link == ELOOP || via_link == ENOTDIR);

  EXPECT_EQ(nofollow::link(folder.get(), "file", "fresh").error().number, EEXIST);
  EXPECT_EQ(testing::read_text(dir / "fresh"), "hi");
  // The hard link is made to the symbolic link itself. Following it would fail, as "dangling" has
  // no target, and the equal ids below confirm that both names share one inode.
  ASSERT_TRUE(nofollow::link(folder.get(), "dangling", "second").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "second"));
  EXPECT_EQ(*nofollow::id(folder.get(), "second"), *nofollow::id(folder.get(), "dangling"));
  EXPECT_TRUE(*nofollow::is_link(folder.get(), "dangling"));
  EXPECT_FALSE(*nofollow::is_link(folder.get(), "file"));
  EXPECT_EQ(nofollow::is_link(folder.get(), "missing").error().number, ENOENT);

  // The order matters: "fresh" holds "hi" and "file" holds "f". The first rename must refuse and
  // leave both in place, so that the second can replace "file" and "hi" is read from it.
  EXPECT_EQ(nofollow::rename_noreplace(folder.get(), "fresh", folder.get(), "file").error().number, EEXIST);
  ASSERT_TRUE(nofollow::rename(folder.get(), "fresh", folder.get(), "file").ok());
  EXPECT_EQ(testing::read_text(dir / "file"), "hi");
  EXPECT_EQ(nofollow::unlink(folder.get(), "made").error().number, EISDIR);
  EXPECT_TRUE(nofollow::remove_dir(folder.get(), "made").ok());
}

TEST(NofollowReadFile, OnlyPlainFilesAndNeverBlocks) {
  TempDir dir;
  write_text(dir / "plain", "content");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "folder");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Fd folder = open_dir(dir.path());

  auto plain = nofollow::read_file(folder.get(), "plain");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  char buffer[16] = {};
  EXPECT_EQ(::read((*plain)->get(), buffer, sizeof buffer), 7);
  // An entry of the wrong kind is a success without a value, while a missing name is an error with
  // ENOENT. Callers have to check both layers.
  for (const char* name : {"link", "folder", "fifo"}) {
    auto other = nofollow::read_file(folder.get(), name);
    ASSERT_TRUE(other.ok()) << name;
    EXPECT_FALSE(other->has_value()) << name;
  }
  EXPECT_EQ(nofollow::read_file(folder.get(), "missing").error().number, ENOENT);
}

TEST(NofollowEntries, RawNamesWithoutDotsAndFolderKeptOpen) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  Fd empty = open_dir(dir / "empty");
  EXPECT_TRUE(nofollow::entries(empty.get())->empty());

  const std::string latin1("caf\xe9", 4);
  write_text(dir / "plain", "");
  write_text(dir / latin1, "");
  Fd folder = open_dir(dir.path());
  // A descriptor copied with dup shares its read position, so a listing that did not start again
  // from the beginning would come back empty in the second round.
  for (int round = 0; round < 2; ++round) {  // the caller's descriptor stays usable for another listing
    auto names = *nofollow::entries(folder.get());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xe9", "empty", "plain"}));
  }
}

TEST(NofollowNames, AnythingButASingleNameIsInvalidInputEverywhere) {
  // The folder handed to the primitives sits inside a parent that must stay untouched, and holds a link in
  // a middle component ("x/l" leads outside).
  TempDir dir;
  write_text(dir / "keep", "keep");
  write_text(dir / "outside/ssl", "outside");
  write_text(dir / "work/a", "");
  fs::create_directories(dir / "work/x");
  fs::create_directory_symlink(dir / "outside", dir / "work/x/l");
  Fd folder = open_dir(dir / "work");
  auto invalid = [](const auto& result) { return !result.ok() && result.error().is_invalid_input(); };

  // "x/l/ssl" names an existing file reached through a link in the middle, which O_NOFOLLOW on the
  // last component would not catch. The length 3 keeps the NUL; cut there, the name would become
  // the existing "a".
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("x/l/ssl"),
                                 std::string("x/l"), std::string("/etc"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_TRUE(nofollow::single_name("a") && !nofollow::single_name(bad));
    EXPECT_TRUE(invalid(nofollow::open(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::create(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::make_mode(folder.get(), bad, 0700)));
    // The two-name calls get one bad name at a time, paired with a good one: "a" exists and "c" is
    // free. The bad name is then the only cause for refusal.
    EXPECT_TRUE(invalid(nofollow::rename(folder.get(), "a", folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::rename(folder.get(), bad, folder.get(), "c")));
    EXPECT_TRUE(invalid(nofollow::rename_noreplace(folder.get(), bad, folder.get(), "c")));
    EXPECT_TRUE(invalid(nofollow::link(folder.get(), "a", bad)));
    EXPECT_TRUE(invalid(nofollow::link(folder.get(), bad, "c")));
    EXPECT_TRUE(invalid(nofollow::unlink(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::remove_dir(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::remove_all(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::id(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::is_link(folder.get(), bad)));
    EXPECT_TRUE(invalid(nofollow::read_file(folder.get(), bad)));
    // lstat_at returns an optional without an error, so a refused name looks like a missing one.
    // The lookup of "a" after the loop shows that the call does find valid names.
    EXPECT_FALSE(initiative::lstat_at(folder.get(), bad).has_value());
  }
  EXPECT_TRUE(initiative::lstat_at(folder.get(), "a").has_value());
  // Nothing was acted on: not the parent, not what the link leads to, not a name cut at the NUL.
  EXPECT_EQ(testing::read_text(dir / "keep"), "keep");
  EXPECT_EQ(testing::read_text(dir / "outside/ssl"), "outside");
  EXPECT_TRUE(fs::exists(dir / "work/a"));
  EXPECT_FALSE(fs::exists(dir / "work/c"));
}

}  // namespace
}  // namespace corvinex
