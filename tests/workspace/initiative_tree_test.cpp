#include "workspace/initiative_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using initiative::DirError;
using initiative::Why;
using testing::TempDir;
using testing::write_text;

// Whether every folder from `path` up to "/" belongs to root or the current user and nobody else may write
// it: what a linked workspace root's target needs. Empty when it does, else the first folder that fails.
std::string unsuitable_chain(const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & 022) != 0 ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()))
      return at.string() + " can be written by others";
    if (at == at.parent_path()) return "";
  }
}

// For root: this test process's own view of /var/tmp, a fresh memory file system that only root may write,
// so the linked-root tests run wherever the build folder lies (below /tmp for a clean clone). The mount is
// private to the process and ends with it; nothing on disk is touched.
std::optional<fs::path> private_var_tmp() {
  static const bool mounted = [] {
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("corvinex-test", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
  }();
  if (!mounted) return std::nullopt;
  return fs::path("/var/tmp");
}

// A temporary folder whose ancestors nobody else can write (unlike anything below /tmp), where a linked
// workspace root may point: below a private /var/tmp when running as root, else below the build folder when
// its ancestors allow. Tests that need one skip only when neither is possible.
class PrivateDir {
 public:
  PrivateDir() {
    fs::path base = fs::path(CORVINEX_BUILD_DIR) / "test-private";
    if (auto var_tmp = private_var_tmp()) {
      base = *var_tmp / "corvinex-private";
    } else if (auto why = unsuitable_chain(CORVINEX_BUILD_DIR); !why.empty()) {
      why_ = why + ", and only root can make a private /var/tmp";
      return;
    }
    fs::create_directories(base);
    fs::permissions(base, fs::perms::owner_all);
    std::string pattern = (base / "XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = fs::canonical(pattern);
  }
  ~PrivateDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  // Empty when the chain from "/" is suitable.
  std::string unsuitable() const {
    if (!why_.empty()) return why_;
    if (path_.empty()) return "no private folder";
    return unsuitable_chain(path_);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
  std::string why_;
};

#define REQUIRE_PRIVATE(dir) \
  if (auto why = (dir).unsuitable(); !why.empty()) GTEST_SKIP() << why

struct Home {
  TempDir dir;
  fs::path home = dir / "home";
  Home() { fs::create_directories(home); }
};

std::string outcome(const Expected<fs::path, DirError>& walked) {
  if (walked) return "ok " + walked->string();
  return walked.error().reason("~") + " | " + walked.error().detail;
}

Expected<fs::path, DirError> walk(const fs::path& home, std::vector<std::string> names,
                                  std::vector<fs::path> writable = {}) {
  return initiative::ensure_home_dir(home, names, writable);
}

TEST(EnsureHomeDir, CreatesPrivateFoldersAndIsIdempotent) {
  Home h;
  auto first = walk(h.home, {"Corvinex"});
  ASSERT_TRUE(first.ok()) << outcome(first);
  EXPECT_EQ(*first, fs::canonical(h.home / "Corvinex"));
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
  auto again = walk(h.home, {"Corvinex"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  auto deep = walk(h.home, {"Corvinex", "Terminals", "claude"});
  ASSERT_TRUE(deep.ok()) << outcome(deep);
  EXPECT_EQ(*deep, fs::canonical(h.home) / "Corvinex/Terminals/claude");
  auto none = walk(h.home, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, fs::canonical(h.home));
}

TEST(EnsureHomeDir, RefusesWhatIsNotAPlainFolder) {
  Home h;
  write_text(h.home / "Corvinex", "file");
  auto walked = walk(h.home, {"Corvinex"});
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().reason("~"), "~/Corvinex is not a folder");
  EXPECT_EQ(walked.error().detail, (h.home / "Corvinex").string() + " must be a plain folder");

  // A link as a first name other than "Corvinex" is never a linked root.
  fs::create_directories(h.dir / "elsewhere");
  fs::create_directory_symlink(h.dir / "elsewhere", h.home / "Other");
  EXPECT_EQ(walk(h.home, {"Other"}).error().reason("~"), "~/Other is a link");

  EXPECT_EQ(walk(h.home, {std::string(300, 'x')}).error().code, Why::Unavailable);
  EXPECT_EQ(walk(h.dir / "missing-home", {"Corvinex"}).error().detail, "Folder unavailable");

  // Only single names are walked: ".." would give the home folder back, "a/b" would pass a link at "a".
  fs::remove(h.home / "Corvinex");
  for (const std::string& bad :
       {std::string(".."), std::string("."), std::string(""), std::string("Other/x")}) {
    auto refused = walk(h.home, {"Corvinex", bad});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().code, Why::Unavailable) << bad;
    EXPECT_FALSE(initiative::ensure_dir(h.home, {bad}).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(h.dir / "elsewhere/x"));
}

TEST(EnsureHomeDir, ReplacesDeeperLinksWithRealFolders) {
  Home h;
  write_text(h.dir / "target/keep", "keep");
  fs::create_directories(h.home / "Corvinex");
  fs::create_directory_symlink(h.dir / "target", h.home / "Corvinex/Terminals");
  auto walked = walk(h.home, {"Corvinex", "Terminals"});
  ASSERT_TRUE(walked.ok()) << outcome(walked);
  EXPECT_FALSE(fs::is_symlink(h.home / "Corvinex/Terminals"));
  EXPECT_TRUE(fs::is_empty(h.home / "Corvinex/Terminals"));
  EXPECT_EQ(testing::read_text(h.dir / "target/keep"), "keep");
}

TEST(EnsureDir, RefusesALinkAtItsFirstName) {
  Home h;
  fs::create_directories(h.dir / "target");
  fs::create_directories(h.home / "Corvinex");
  fs::create_directory_symlink(h.dir / "target", h.home / "Corvinex/Initiatives");
  auto walked = initiative::ensure_dir(h.home / "Corvinex", {"Initiatives", "abc"});
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error(), (h.home / "Corvinex/Initiatives").string() + " must be a plain folder");

  auto made = initiative::ensure_dir(h.home / "Corvinex", {"Projects", "scratch"});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, fs::canonical(h.home) / "Corvinex/Projects/scratch");
}

TEST(EnsureHomeDir, LinkedRootRefusals) {
  Home h;
  fs::path root = h.home / "Corvinex";
  fs::path granted = h.dir / "granted";
  fs::create_directories(granted / "inside");
  fs::create_directories(h.dir / "shared");
  struct Case {
    fs::path target;
    Why why;
  } cases[] = {
      {h.home, Why::LinkAboveHome},
      {h.dir.path(), Why::LinkAboveHome},
      {"/", Why::LinkAboveHome},
      {h.dir / "missing", Why::LinkMissing},
      {granted / "inside", Why::LinkIntoWritable},
      {h.dir / "shared", Why::LinkIntoShared},  // below /tmp, which everyone may write
  };
  for (const auto& c : cases) {
    fs::remove(root);
    fs::create_directory_symlink(c.target, root);
    auto walked = walk(h.home, {"Corvinex", "Terminals"}, {root, granted});
    ASSERT_FALSE(walked.ok()) << c.target;
    EXPECT_EQ(walked.error().code, c.why) << c.target << ": " << outcome(walked);
    EXPECT_EQ(walked.error().shown, "Corvinex");
    EXPECT_EQ(walked.error().detail, root.string() + " must be a plain folder");
  }
}

TEST(EnsureHomeDir, LinkedRootOfTheUsersOwnIsFollowed) {
  PrivateDir store;
  REQUIRE_PRIVATE(store);
  Home h;
  fs::create_directories(store / "Work");
  fs::create_directory_symlink(store / "Work", h.home / "Corvinex");
  auto walked = walk(h.home, {"Corvinex", "Terminals"}, {h.home / "Corvinex"});
  ASSERT_TRUE(walked.ok()) << outcome(walked);
  EXPECT_EQ(*walked, store.path() / "Work/Terminals");
  EXPECT_TRUE(fs::is_directory(store / "Work/Terminals"));

  // A folder on the way that others may write refuses the link.
  fs::create_directories(store / "open/Work");
  fs::permissions(store / "open", fs::perms::all);
  fs::remove(h.home / "Corvinex");
  fs::create_directory_symlink(store / "open/Work", h.home / "Corvinex");
  EXPECT_EQ(walk(h.home, {"Corvinex"}).error().code, Why::LinkIntoShared);
}

TEST(EnsureHomeDir, LinkedRootOwnedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  PrivateDir store;
  REQUIRE_PRIVATE(store);
  Home h;
  fs::create_directories(store / "Mine");
  fs::create_directories(store / "Theirs");
  ASSERT_TRUE(testing::chown_nobody((store / "Theirs").string()));
  fs::path root = h.home / "Corvinex";

  fs::create_directory_symlink(store / "Mine", root);
  ASSERT_TRUE(testing::chown_nobody(root.string()));  // a link planted by someone else
  EXPECT_EQ(walk(h.home, {"Corvinex"}).error().code, Why::LinkOtherOwner);

  fs::remove(root);
  fs::create_directory_symlink(store / "Theirs", root);
  EXPECT_EQ(walk(h.home, {"Corvinex"}).error().code, Why::LinkOtherOwner);

  // Another user's file where a folder is expected.
  fs::remove(root);
  write_text(root, "");
  ASSERT_TRUE(testing::chown_nobody(root.string()));
  EXPECT_EQ(walk(h.home, {"Corvinex"}).error().reason("~"), "~/Corvinex belongs to another user");
}

TEST(EnsureHomeDir, RefusalsSeenByAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Home h;
  fs::permissions(h.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(h.home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto as_nobody = [&](std::vector<std::string> names) {
    return testing::run_as_nobody([&] { return outcome(walk(h.home, names)); });
  };
  // The home folder belongs to root: nobody cannot create in it.
  EXPECT_EQ(as_nobody({"Corvinex"}),
            "~ belongs to another user | Cannot create " + (h.home / "Corvinex").string());

  fs::create_directories(h.home / "Corvinex/Locked");
  ASSERT_TRUE(testing::chown_nobody((h.home / "Corvinex").string()));
  ASSERT_TRUE(testing::chown_nobody((h.home / "Corvinex/Locked").string()));
  fs::permissions(h.home / "Corvinex", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(h.home / "Corvinex/Locked", fs::perms::none);
  EXPECT_EQ(as_nobody({"Corvinex", "Terminals"}),
            "~/Corvinex/Terminals is not writable by you | Cannot create " +
                (h.home / "Corvinex/Terminals").string());
  EXPECT_EQ(as_nobody({"Corvinex", "Locked"}), "~/Corvinex/Locked is not writable by you | " +
                                                   (h.home / "Corvinex/Locked").string() +
                                                   " must be a plain folder");
}

TEST(EnsureHomeDir, ImmutableFolderIsBlocked) {
  Home h;
  fs::create_directories(h.home / "Corvinex");
  Fd folder(::open((h.home / "Corvinex").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(folder.get(), FS_IOC_SETFLAGS, &immutable) != 0)
    GTEST_SKIP() << "cannot set the immutable flag";
  auto walked = walk(h.home, {"Corvinex", "Terminals"});
  ::ioctl(folder.get(), FS_IOC_SETFLAGS, &flags);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().code, Why::Blocked);
  // What Linux means by EPERM here, in the words of the other reasons.
  EXPECT_EQ(walked.error().reason("~"),
            "~/Corvinex/Terminals is blocked by a file attribute or a security module");
}

// Runs the walk over and over while `flip` changes the tree on another thread, until a refusal with `wanted`
// appears; every outcome must be a success or that refusal.
void race_until(const std::function<Expected<fs::path, DirError>()>& run, const std::function<void()>& flip,
                Why wanted) {
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    while (!stop.load()) flip();
  });
  bool seen = false;
  std::set<std::string> other;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto walked = run();
    if (walked) continue;
    if (walked.error().code == wanted) {
      seen = true;
    } else {
      other.insert(walked.error().reason("~"));
    }
  }
  stop = true;
  racer.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(other.empty()) << *other.begin();
}

TEST(EnsureHomeDir, FolderSwappedDuringTheWalk) {
  Home h;
  fs::create_directories(h.home / "Corvinex/Terminals");
  fs::create_directories(h.home / "Corvinex/Other");
  const auto base = h.home / "Corvinex";
  race_until(
      [&] {
        return walk(h.home, {"Corvinex", "Terminals"});
      },
      [&] {
        ::renameat2(AT_FDCWD, (base / "Terminals").c_str(), AT_FDCWD, (base / "Other").c_str(),
                    RENAME_EXCHANGE);
      },
      Why::Changed);
}

TEST(EnsureHomeDir, LinkedRootSwappedForACaseVariant) {
  PrivateDir store;
  REQUIRE_PRIVATE(store);
  Home h;
  fs::create_directories(store / "Work");
  fs::create_directories(store / "work");
  fs::create_directory_symlink(store / "Work", h.home / "Corvinex");
  fs::create_directory_symlink(store / "work", h.home / "corvinex-next");
  race_until([&] { return walk(h.home, {"Corvinex"}); },
             [&] {
               // Exchanging the two links atomically flips where "Corvinex" points.
               ::renameat2(AT_FDCWD, (h.home / "Corvinex").c_str(), AT_FDCWD,
                           (h.home / "corvinex-next").c_str(), RENAME_EXCHANGE);
             },
             Why::CaseDiffers);
}

}  // namespace
}  // namespace corvinex
