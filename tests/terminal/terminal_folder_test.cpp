/*
 * Checks on real temporary directories how the working folder of a terminal is chosen, repaired
 * and held on to. terminal_folder returns a granted folder unless it touches a reserved one, and
 * otherwise the vendor's scratch folder under Corvinex/Terminals, which must belong to the user.
 * Folders that others could write are brought back to mode 0700, and what may have been planted
 * there is renamed, not deleted. launch_folder and pin_folder serve the step after the user's
 * approval and refuse a path that no longer leads to the approved folder.
 */
#include "terminal/terminal_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"
#include "terminal/terminal_id.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Gives a known time, so the millisecond part of set-aside names can be matched exactly.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  }
};

struct Home {
  // The members are initialised from top to bottom, each from the one before, so their order
  // matters. Corvinex itself is not created here: a test that needs it makes it.
  TempDir dir;
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path terminals = home / "Corvinex/Terminals";
  Home() { fs::create_directories(home); }
};

// lstat reads the entry itself, not a link's target, and the mask also keeps set-id and sticky
// bits, so a stray one fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting lets the tests address names by index.
  std::sort(names.begin(), names.end());
  return names;
}

// A folder is refused if it is a reserved one, lies inside one, or contains one, as home and / do.
TEST(CwdAllowed, KeepsTerminalsOutOfTheWorkspaceFolders) {
  Home h;
  fs::create_directories(h.home / "Corvinex/Projects/p1");
  fs::create_directories(h.home / "Corvinex/Service");
  fs::create_directories(h.home / "Corvinex/TerminalsOld");
  fs::create_directories(h.dir / "elsewhere");
  fs::create_directory_symlink(h.home / "Corvinex/Projects/p1", h.dir / "into_projects");
  const std::pair<fs::path, bool> table[] = {
      {h.home / "Corvinex", false},
      {h.home, false},
      {"/", false},
      {h.home / "Corvinex/Projects/p1", false},
      {h.home / "Corvinex/Terminals", false},
      {h.home / "Corvinex/TerminalState/x", false},
      {h.dir / "into_projects", false},  // its canonical form lies inside a reserved folder
      {h.home / "Corvinex/Service", true},
      {h.home / "Corvinex/TerminalsOld", true},  // whole components only
      {h.dir / "elsewhere", true},
  };
  for (const auto& [folder, allowed] : table)
    EXPECT_EQ(terminal::cwd_allowed(h.home, folder), allowed) << folder;

  // A linked workspace root reserves the same names at its target.
  fs::create_directories(h.dir / "ws/Initiatives/i1");
  fs::rename(h.home / "Corvinex", h.dir / "old");
  fs::create_directory_symlink(h.dir / "ws", h.home / "Corvinex");
  EXPECT_FALSE(terminal::cwd_allowed(h.home, h.dir / "ws/Initiatives/i1"));
  EXPECT_TRUE(terminal::cwd_allowed(h.home, h.dir / "elsewhere"));
}

TEST(TerminalFolder, GrantOrScratchFolder) {
  Home h;
  fs::create_directories(h.dir / "granted");
  EXPECT_EQ(*terminal::terminal_folder(h.home, Vendor::Codex, h.dir / "granted", {}), h.dir / "granted");

  auto scratch = terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {});
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  EXPECT_EQ(*scratch, h.terminals / "claude");
  EXPECT_EQ(mode_of(h.terminals), 0700u);
  EXPECT_EQ(names_in(h.terminals), std::vector<std::string>{"claude"});

  // A grant that touches a reserved folder falls back to the scratch folder.
  EXPECT_EQ(*terminal::terminal_folder(h.home, Vendor::Codex, h.home / "Corvinex", {}),
            h.terminals / "codex");

  fs::remove_all(h.home / "Corvinex");
  write_text(h.home / "Corvinex", "");
  EXPECT_EQ(terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {}).error(),
            "Cannot create terminal folder: ~/Corvinex is not a folder");
}

TEST(TerminalFolder, LooseFoldersAreTightenedAndStrayEntriesSetAside) {
  Home h;
  FixedClock clock;
  fs::create_directories(h.terminals / "claude");
  fs::create_directories(h.terminals / "codex");
  write_text(h.terminals / "planted", "x");
  // The link itself must be renamed; following it would lead to the root directory.
  fs::create_directory_symlink("/", h.terminals / "planted_link");
  fs::permissions(h.terminals, fs::perms(0775));
  ASSERT_TRUE(terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {}, clock).ok());
  EXPECT_EQ(mode_of(h.terminals), 0700u);
  auto names = names_in(h.terminals);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "claude");
  EXPECT_EQ(names[1], "codex");
  const std::regex aside(R"((planted|planted_link)\.quarantine-1700000000123-[0-9a-f]{32})");
  EXPECT_TRUE(std::regex_match(names[2], aside)) << names[2];
  EXPECT_TRUE(std::regex_match(names[3], aside)) << names[3];
  EXPECT_TRUE(fs::is_symlink(h.terminals / names[3]) || fs::is_symlink(h.terminals / names[2]));

  // Only readable by others: tightened, nothing set aside.
  fs::permissions(h.terminals, fs::perms(0755));
  ASSERT_TRUE(terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {}, clock).ok());
  EXPECT_EQ(mode_of(h.terminals), 0700u);
  EXPECT_EQ(names_in(h.terminals).size(), 4u);

  // A scratch folder others could write is set aside with its content and made anew.
  write_text(h.terminals / "codex/left", "x");
  fs::permissions(h.terminals / "codex", fs::perms(0777));
  auto fresh = terminal::terminal_folder(h.home, Vendor::Codex, std::nullopt, {}, clock);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(mode_of(*fresh), 0700u);
  EXPECT_TRUE(fs::is_empty(*fresh));
  names = names_in(h.terminals);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_TRUE(std::regex_match(names[2], std::regex(R"(codex\.quarantine-1700000000123-[0-9a-f]{32})")));
  EXPECT_EQ(testing::read_text(h.terminals / names[2] / "left"), "x");
  // The set-aside folder was 0777; it is closed as well, so others can no longer change what it
  // keeps.
  EXPECT_EQ(mode_of(h.terminals / names[2]), 0700u);
}

TEST(TerminalFolder, StrayNamesOfAnyLengthAreSetAside) {
  Home h;
  FixedClock clock;
  fs::create_directories(h.terminals / "claude");
  // The added suffix takes 58 bytes: 12 for ".quarantine-", 13 digits, a dash and 32 hex digits. A
  // name may have 255, so at most 197 remain for the old one and all four inputs must be cut.
  // Bytes of \xff are not valid UTF-8 and come back as U+FFFD, three bytes each. The last name
  // holds two-byte characters, which a cut must not split.
  const std::string names[] = {std::string(240, 'n'), std::string(255, 'm'), std::string(200, '\xff'),
                               std::string(80, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(120, 'b')};
  for (const auto& name : names) write_text(h.terminals / name, "planted");
  fs::permissions(h.terminals, fs::perms(0777));
  auto opened = terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {}, clock);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(mode_of(h.terminals), 0700u);
  const std::regex aside(R"((n+|m+|(\xef\xbf\xbd)+|a+(\xc3\xa9)*b*)\.quarantine-1700000000123-[0-9a-f]{32})");
  auto left = names_in(h.terminals);
  // claude and four renamed files: cutting the names lost none of them to a clash.
  ASSERT_EQ(left.size(), 5u);
  for (const auto& name : left) {
    if (name == "claude") continue;
    EXPECT_TRUE(std::regex_match(name, aside)) << name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(testing::read_text(h.terminals / name), "planted");
  }
}

TEST(TerminalFolder, FailedCleanUpLeavesTheFolderOpenForTheNextOpen) {
  Home h;
  fs::create_directories(h.terminals / "claude");
  write_text(h.terminals / "CLAUDE.md", "planted");
  fs::permissions(h.terminals, fs::perms(0777));
  // An immutable entry cannot be renamed: the clean-up fails on it.
  Fd planted(::open((h.terminals / "CLAUDE.md").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // Both ioctls depend on the file system, and setting the flag also on privilege, so the test
  // skips where it cannot build the failure.
  if (::ioctl(planted.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(planted.get(), FS_IOC_SETFLAGS, &immutable) != 0)
    GTEST_SKIP() << "cannot set the immutable flag";
  // The flag is restored straight after the call, ahead of any ASSERT, since an immutable file
  // left behind could not be deleted with the temporary folder.
  auto refused = terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {});
  ::ioctl(planted.get(), FS_IOC_SETFLAGS, &flags);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error(),
      "Cannot create terminal folder: ~/Corvinex/Terminals could not be cleared of what others could write "
      "there (" +
          std::string(std::strerror(EPERM)) + ")");
  // The loose mode is the sign that the folder needs clearing. Tightening it after a failed
  // clean-up would make the next open leave the planted file in place.
  EXPECT_EQ(mode_of(h.terminals), 0777u);

  // The next open still sees a folder others could write, and clears it.
  auto opened = terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(mode_of(h.terminals), 0700u);
  EXPECT_FALSE(fs::exists(h.terminals / "CLAUDE.md"));
}

TEST(TerminalFolder, ScratchFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  Home h;
  fs::create_directories(h.terminals / "claude");
  fs::permissions(h.terminals / "claude", fs::perms(0777));
  ASSERT_TRUE(testing::chown_nobody((h.terminals / "claude").string()));
  // Ownership is judged before any repair: the folder is also 0777, yet it is neither tightened
  // nor set aside.
  EXPECT_EQ(
      terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {}).error(),
      "The terminal folder must be a plain folder only you can write: ~/Corvinex/Terminals/claude belongs to "
      "another user");
  EXPECT_EQ(mode_of(h.terminals / "claude"), 0777u);  // nothing of another user's is changed

  // Now both levels belong to another user and the message names the outer one, so Terminals is
  // checked before claude.
  ASSERT_TRUE(testing::chown_nobody(h.terminals.string()));
  EXPECT_EQ(terminal::terminal_folder(h.home, Vendor::Claude, std::nullopt, {}).error(),
            "The terminal folder must be a plain folder only you can write: ~/Corvinex/Terminals belongs to "
            "another "
            "user");
}

// The result says whether group or others had write permission, not whether the mode changed: 0750
// returns false and still ends as 0700.
TEST(OwnerOnly, ReportsOnlyFoldersThatOthersCouldWrite) {
  Home h;
  const std::pair<unsigned, bool> table[] = {
      {0700, false}, {0750, false}, {0770, true}, {0707, true}, {0777, true}};
  for (const auto& [mode, loose] : table) {
    fs::create_directories(h.dir / "f");
    fs::permissions(h.dir / "f", fs::perms(mode));
    EXPECT_EQ(terminal::owner_only(h.dir / "f"), loose) << std::oct << mode;
    EXPECT_EQ(mode_of(h.dir / "f"), 0700u);
  }
  fs::create_directory_symlink(h.dir / "f", h.dir / "link");
  fs::permissions(h.dir / "f", fs::perms(0777));
  // A link is not followed, so its 0777 target keeps that mode. False here means nothing was done,
  // unlike the false for 0750 above.
  EXPECT_FALSE(terminal::owner_only(h.dir / "link"));
  EXPECT_FALSE(terminal::owner_only(h.dir / "missing"));
  EXPECT_EQ(mode_of(h.dir / "f"), 0777u);
}

TEST(LaunchAndPin, TheApprovedFolderMustStillBeThere) {
  Home h;
  fs::create_directories(h.dir / "work");
  fs::create_directories(h.dir / "other");
  const fs::path approved = h.dir / "work";
  EXPECT_EQ(*terminal::launch_folder(approved, h.dir / "work"), approved);
  auto pinned = terminal::pin_folder(approved);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  struct stat held {
  }, named{};
  ASSERT_EQ(::fstat(pinned->get(), &held), 0);
  ASSERT_EQ(::stat(approved.c_str(), &named), 0);
  // The descriptor and the path lead to the same inode, so the handle holds the approved folder
  // itself, whatever the name leads to later.
  EXPECT_EQ(held.st_ino, named.st_ino);

  // Swapped for a link after the approval.
  fs::rename(h.dir / "work", h.dir / "work-moved");
  fs::create_directory_symlink(h.dir / "other", h.dir / "work");
  const std::string changed = "The folder changed while you were asked; open the terminal again";
  // The path still resolves to a folder, but to another one than was approved, so existence alone
  // is not enough.
  EXPECT_EQ(terminal::launch_folder(approved, h.dir / "work").error(), changed);
  EXPECT_EQ(terminal::pin_folder(h.dir / "work").error(), changed);
  // A link higher up the path: the handle's real name is not the path.
  fs::create_directories(h.dir / "other/inner");
  // Here the last component is a real folder, so refusing a link only at the end of the path would
  // not catch it.
  EXPECT_EQ(terminal::pin_folder(h.dir / "work/inner").error(), changed);
  EXPECT_EQ(terminal::pin_folder(h.dir / "missing").error(), changed);
}

TEST(TerminalId, ThirtyTwoHexDigits) {
  auto a = terminal::new_id();
  auto b = terminal::new_id();
  ASSERT_TRUE(a.ok() && b.ok());
  // regex_match covers the whole string, so a longer or shorter id fails too.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvinex
