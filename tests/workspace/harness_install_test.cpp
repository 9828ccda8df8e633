// Installing a harness into a scope's .tovra folder, in real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "workspace/harness.hpp"
#include "workspace/tree_hash.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A small harness with a digest of its own.
struct Fixture {
  // The tree holds one file for each rule the tests check: a direct .md child, a nested .md, a
  // .txt beside them, an executable in the top bin folder and another in a bin folder deeper down.
  Fixture() {
    write_text(dir / "harness/README.md", "doc");
    write_text(dir / "harness/agents/a.md", "agent a");
    write_text(dir / "harness/agents/notes/x.md", "nested");
    write_text(dir / "harness/agents/readme.txt", "text");
    write_text(dir / "harness/commands/go.md", "go");
    write_text(dir / "harness/bin/run", "#!/bin/sh\n");
    write_text(dir / "harness/lib/bin/x", "x");
    fs::permissions(dir / "harness/bin/run", fs::perms(0750));
    fs::permissions(dir / "harness/lib/bin/x", fs::perms(0755));
    fs::create_directories(dir / "scope");
    // The digest is taken once, after the files are written. A test that edits the harness later
    // therefore makes install() fail its integrity check.
    digest = tree_hash::of(tree_hash::files(harness()).value());
  }
  fs::path harness() const { return dir / "harness"; }
  fs::path scope() const { return dir / "scope"; }
  Result<void> install() const { return harness::install(harness(), scope(), digest); }
  TempDir dir;
  std::string digest;
};

// Paths are relative and sorted, because directory order is unspecified. A missing root gives an
// empty list, so callers may ask about a folder that was not created. Links to folders are listed
// but not entered.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reports on a link itself, not its target. The mask keeps the permission bits with setuid,
// setgid and sticky, and 0 means the path could not be read.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The first install creates .tovra from nothing; the second runs over a folder with user files in
// it, to show which parts are replaced and which are kept.
TEST(HarnessInstall, FirstInstallAndReinstall) {
  Fixture f;
  ASSERT_TRUE(f.install());
  const auto tovra = f.scope() / ".tovra";
  EXPECT_EQ(listing(tovra / "harness"),
            (std::vector<std::string>{"README.md", "agents", "agents/a.md", "agents/notes",
                                      "agents/notes/x.md", "agents/readme.txt", "bin", "bin/run", "commands",
                                      "commands/go.md", "lib", "lib/bin", "lib/bin/x"}));
  // Only direct .md children reach the Claude folders.
  EXPECT_EQ(listing(tovra / "claude/agents"), std::vector<std::string>{"a.md"});
  EXPECT_EQ(listing(tovra / "claude/commands"), std::vector<std::string>{"go.md"});
  EXPECT_EQ(mode_of(tovra / "harness/bin/run"), 0750u);
  // Execute permission survives only under the top-level bin folder: lib/bin/x was 0755 in the
  // source and loses it, while bin/run keeps its full 0750.
  EXPECT_EQ(mode_of(tovra / "harness/lib/bin/x") & 0111, 0u);
  EXPECT_TRUE(fs::is_directory(tovra / "memory"));
  EXPECT_TRUE(listing(tovra / ".staging").empty());

  // A reinstall replaces each tree whole: what the user added is gone, memory is untouched.
  write_text(tovra / "harness/mine", "user");
  write_text(tovra / "claude/agents/mine.md", "user");
  write_text(tovra / "memory/notes.md", "kept");
  ASSERT_TRUE(f.install());
  EXPECT_FALSE(fs::exists(tovra / "harness/mine"));
  EXPECT_FALSE(fs::exists(tovra / "claude/agents/mine.md"));
  EXPECT_EQ(read_text(tovra / "memory/notes.md"), "kept");
  EXPECT_EQ(read_text(tovra / "harness/agents/a.md"), "agent a");
  EXPECT_TRUE(listing(tovra / ".staging").empty());
}

// Each case takes a new Fixture, breaks one thing in setup and expects install() to fail. A null
// error accepts whatever message comes back.
TEST(HarnessInstall, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"one changed byte", [](Fixture& f) { write_text(f.harness() / "agents/a.md", "agent b"); },
       "The bundled tovra harness failed its integrity check; reinstall Corvinex"},
      {".tovra is a link",
       [](Fixture& f) {
         // The link target sits next to the scope folder, inside the same temporary folder, so
         // anything written through the link appears in the listing of "outside".
         fs::create_directories(f.dir / "outside");
         fs::create_directory_symlink(f.dir / "outside", f.scope() / ".tovra");
       },
       "The initiative's .tovra folder must be a plain folder"},
      {".tovra/claude is a link",
       [](Fixture& f) {
         fs::create_directories(f.dir / "outside");
         fs::create_directories(f.scope() / ".tovra");
         fs::create_directory_symlink(f.dir / "outside", f.scope() / ".tovra/claude");
       },
       "The initiative's Claude config must be a plain folder"},
      {".tovra is a file", [](Fixture& f) { write_text(f.scope() / ".tovra", ""); },
       "The initiative's .tovra folder must be a plain folder"},
      {"no harness", [](Fixture& f) { fs::remove_all(f.harness()); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    // Taken after setup, so that what the case itself created is not mistaken for the work of
    // install().
    const auto before = listing(f.scope());
    auto result = f.install();
    ASSERT_FALSE(result);
    if (c.error) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(listing(f.dir / "outside").empty());  // nothing written through a link
    // The changed file has the same length as the old one, so the digest has to cover contents.
    // The check must come before the first write, or the scope would differ from its earlier
    // listing.
    if (std::string(c.name) == "one changed byte") {
      EXPECT_EQ(listing(f.scope()), before);  // not even .tovra was made
    }
  }
}

// An install cleans up only its own staging folder. One with another name may belong to a
// different run, so it stays with its contents, even after a successful install.
TEST(HarnessInstall, InterruptedStagingFolderStays) {
  Fixture f;
  write_text(f.scope() / ".tovra/.staging/harness-1f/left", "from a killed run");
  ASSERT_TRUE(f.install());
  EXPECT_EQ(listing(f.scope() / ".tovra/.staging"),
            (std::vector<std::string>{"harness-1f", "harness-1f/left"}));
}

TEST(HarnessInstall, TreeSwappedBeforeTheCheckIsRemoved) {
  Fixture f;
  fs::create_directories(f.scope() / ".tovra");
  auto stage = harness::stage(f.scope() / ".tovra", "harness-");
  ASSERT_TRUE(stage);
  harness::TreeFiles files{{"a", "1"}};
  // The callback runs when the tree already stands at .tovra/harness but has not been checked yet.
  // It moves that tree away and plants another under the same name, so install_tree has to notice
  // that the folder it finds is not the one it wrote.
  auto result = harness::install_tree(*stage, f.harness(), stage->folder.get(), "harness", files, [&] {
    fs::rename(f.scope() / ".tovra/harness", f.dir / "written");
    write_text(f.scope() / ".tovra/harness/planted", "x");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The tovra harness was swapped before it was installed");
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.scope() / ".tovra/harness")));
  EXPECT_TRUE(listing(f.scope() / ".tovra/.staging").empty());

  // Every one of these has a part that is "..", "." or empty: "/x" begins with an empty part and
  // "a//b" has one in the middle. Each try gets its own stage, and nothing may remain in the
  // staging folder afterwards.
  for (const char* bad : {"../x", "/x", "a/./b", "a//b", ""}) {
    auto again = harness::stage(f.scope() / ".tovra", "harness-");
    ASSERT_TRUE(again);
    auto escaped = harness::install_tree(*again, f.harness(), again->folder.get(), "t", {{bad, "1"}});
    ASSERT_FALSE(escaped) << bad;
    EXPECT_EQ(escaped.error(), "Tovra harness path escaped") << bad;
  }
  EXPECT_TRUE(listing(f.scope() / ".tovra/.staging").empty());
}

// One thread keeps replacing .tovra with a link to "outside" while the other installs 100 times.
// Single installs may succeed or fail depending on timing, so their results are ignored; the only
// rule is that "outside" stays empty.
TEST(HarnessInstall, AFolderSwappedForALinkDuringInstallsIsNeverWrittenThrough) {
  Fixture f;
  ASSERT_TRUE(f.install());
  fs::create_directories(f.dir / "outside");
  const auto tovra = f.scope() / ".tovra";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Errors go into ec and are ignored. An install can create its own .tovra while the real one
    // is set aside, and the swap steps then fail without ending the loop.
    std::error_code ec;
    while (!stop) {
      fs::rename(tovra, f.scope() / "held", ec);
      fs::create_directory_symlink(f.dir / "outside", tovra, ec);
      std::this_thread::yield();
      // remove deletes the link and leaves its target alone, so "outside" keeps whatever might
      // have been written into it.
      fs::remove(tovra, ec);
      fs::rename(f.scope() / "held", tovra, ec);
    }
  });
  for (int i = 0; i < 100; ++i) (void)f.install();
  // The flag must be set before join, or the swapper would loop forever and join would not return.
  stop = true;
  swapper.join();
  EXPECT_TRUE(listing(f.dir / "outside").empty());
}

// The 16 bytes form one number with the lowest byte first. With 0x0a in byte 15 the digits are "a"
// and then two zeros for each of the 15 lower bytes, 30 in all. Zero still yields one digit, so
// the name does not end at its prefix.
TEST(HarnessStagingName, LittleEndianHexWithoutLeadingZeros) {
  std::array<std::uint8_t, 16> zero{}, one{}, top{}, all{};
  one[0] = 1;
  top[15] = 0x0a;
  all.fill(0xff);
  EXPECT_EQ(harness::staging_name("p-", zero), "p-0");
  EXPECT_EQ(harness::staging_name("p-", one), "p-1");
  EXPECT_EQ(harness::staging_name("p-", top), "p-a" + std::string(30, '0'));
  EXPECT_EQ(harness::staging_name("", all), std::string(32, 'f'));
}

}  // namespace
}  // namespace corvinex
