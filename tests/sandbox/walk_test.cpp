// The walk of the allowed trees that finds what a launch covers, at the limits a desktop process meets: trees
// deeper than it holds open or than a path can name, and open files running out. What it cannot judge is
// covered whole, never left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "sandbox/enforce.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A "readwrite" grant of `root` with the secret names denied in it, as a launch's rules give them.
Rules grant(const fs::path& root) {
  Rules rules;
  rules.push_back({Action::Deny, {"default"}, {}});
  rules.push_back({Action::Allow, {"file-read*", "file-write*"}, {*subpath(root)}});
  for (auto& secret : patterns::secret_names())
    rules.push_back({Action::Deny, {"file-read*", "file-write*"}, {std::move(secret)}});
  return rules;
}

// The folders `plan` covers whole: those the walk found, and those covered with an empty file system by path.
std::vector<std::string> covered_folders(const MountPlan& plan) {
  std::vector<std::string> out;
  for (const auto& cover : plan.covers)
    if (cover.kind == Cover::Kind::Folder) out.push_back(cover.path);
  for (std::size_t i = 0; i + 1 < plan.mounts.size(); ++i)
    if (plan.mounts[i] == "--tmpfs") out.push_back(plan.mounts[i + 1]);
  return out;
}

// Whether `path` is covered by `plan`: the file itself, or a folder above it covered whole.
bool covered(const MountPlan& plan, const std::string& path) {
  for (const auto& cover : plan.covers)
    if (path == cover.path) return true;
  for (const auto& folder : covered_folders(plan))
    if (path.starts_with(folder + "/")) return true;
  return false;
}

std::size_t folder_covers(const MountPlan& plan) {
  return covered_folders(plan).size();
}

// A chain of `depth` folders named `name` below `root`, each holding a secret; made through descriptors,
// since its paths may be longer than a path may be. The secrets' paths, the deepest last.
std::vector<std::string> chain(const fs::path& root, int depth, const std::string& name) {
  std::vector<std::string> secrets;
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = root.native();
  for (int i = 0; i < depth && folder; ++i) {
    Fd secret(::openat(folder.get(), ".env", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    secrets.push_back(path + "/.env");
    EXPECT_EQ(::mkdirat(folder.get(), name.c_str(), 0700), 0);
    folder.reset(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    path += "/" + name;
  }
  EXPECT_TRUE(folder);
  return secrets;
}

// Too deep to hold every folder open, or to name an entry by its path: the folder where the walk stops is
// covered whole, and every secret above it by itself.
TEST(Walk, ATreeDeeperThanTheWalkHoldsIsCoveredWholeWhereItStops) {
  struct Case {
    int depth;
    std::string name;
  };
  for (const auto& c : {Case{150, "d"}, Case{20, std::string(250, 'n')}}) {
    TempDir temp;
    const fs::path root = *paths::canonical(temp.path());
    const auto secrets = chain(root, c.depth, c.name);
    testing::write_text(root / "notes.txt", "plain");
    const MountPlan plan = mount_plan(grant(root), {});
    for (const auto& secret : secrets) EXPECT_TRUE(covered(plan, secret)) << secret.size() << " " << secret;
    EXPECT_EQ(folder_covers(plan), 1u) << c.name.size();
    EXPECT_FALSE(covered(plan, (root / "notes.txt").native()));
    // The walk went as deep as it could, and its cover can be named by its path.
    const auto& folder = std::find_if(plan.covers.begin(), plan.covers.end(), [](const Cover& cover) {
                           return cover.kind == Cover::Kind::Folder;
                         })->path;
    EXPECT_GT(std::count(folder.begin(), folder.end(), '/'), c.name.size() == 1 ? 100 : 10);
    EXPECT_LT(folder.size(), std::size_t{PATH_MAX});
  }
}

// With the open files almost used up, the walk cannot hold what it would walk: whatever it could not open or
// list is covered whole, the rest by name.
TEST(Walk, RunningOutOfOpenFilesCoversWhatCouldNotBeWalked) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors of their own, which this test uses up";
#endif
  TempDir temp;
  const fs::path root = *paths::canonical(temp.path());
  auto secrets = chain(root, 30, "d");
  for (int i = 0; i < 40; ++i) {
    testing::write_text(root / ("wide" + std::to_string(i)) / ".env", "SECRET=1");
    secrets.push_back((root / ("wide" + std::to_string(i)) / ".env").native());
  }
  const Rules rules = grant(root);
  // Each mount holds what it binds open, the system's files among them.
  const std::size_t bound = mount_plan(rules, {}).bound.size();
  const std::string seen = testing::run_in_child([&] {
    // A few descriptors beyond those already open and those the mounts hold: enough to hold the folders on
    // the way to the grant and the grant itself, not enough to walk it.
    const int lowest = ::fcntl(0, F_DUPFD, 0);
    ::close(lowest);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest + bound + 4);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no limit");
    const MountPlan plan = mount_plan(rules, {});
    std::string out = "folders covered whole: " + std::to_string(folder_covers(plan) > 0);
    for (const auto& secret : secrets)
      if (!covered(plan, secret)) out += "\nbare: " + secret;
    return out;
  });
  EXPECT_EQ(seen, "folders covered whole: 1");
}

}  // namespace
}  // namespace corvinex::sandbox
