#include "cli/cli_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/as_user.hpp"
#include "support/scoped_env.hpp"

namespace corvinex::connect {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

void make_program(const fs::path& path, mode_t mode = 0755) {
  write_text(path, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void cache(Vendor vendor, Cli cli) {
  auto found = FOUND().lock();
  ASSERT_TRUE(found.ok());
  (**found)[vendor] = std::move(cli);
}

void clear_cache() {
  auto found = FOUND().lock();
  ASSERT_TRUE(found.ok());
  (**found).clear();
}

TEST(Executable, RegularFileWithAnExecuteBit) {
  TempDir dir;
  make_program(dir / "bin" / "tool");
  make_program(dir / "bin" / "others-only", 0601);
  make_program(dir / "bin" / "plain", 0644);
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "links");
  fs::create_symlink("../bin/tool", dir / "links" / "tool");

  EXPECT_EQ(executable(dir / "bin" / "tool"), dir / "bin" / "tool");
  EXPECT_EQ(executable(dir / "bin" / "others-only"), dir / "bin" / "others-only");
  EXPECT_EQ(executable(dir / "links" / "tool"), dir / "bin" / "tool");
  EXPECT_EQ(executable(dir / "bin" / "plain"), std::nullopt);
  EXPECT_EQ(executable(dir / "folder"), std::nullopt);
  EXPECT_EQ(executable(dir / "missing"), std::nullopt);
  EXPECT_EQ(executable(fs::relative(dir / "bin" / "tool")), std::nullopt);
}

TEST(Fallbacks, FixedOrderAndNvmDefaultAlias) {
  TempDir home;
  auto h = home.path();
  auto nvm_entry = [&](const char* version) { return h / ".nvm/versions/node" / version / "bin/claude"; };
  const std::vector<fs::path> fixed = {h / ".claude/local/claude",   h / ".local/bin/claude",
                                       "/opt/homebrew/bin/claude",   "/usr/local/bin/claude",
                                       h / ".npm-global/bin/claude", h / ".volta/bin/claude",
                                       h / ".bun/bin/claude",        h / "Library/pnpm/claude"};
  EXPECT_EQ(fallbacks(h, "claude"), fixed);

  struct Case {
    std::string alias;
    std::optional<fs::path> entry;
  };
  const Case cases[] = {
      {"v20.11.1\n", nvm_entry("v20.11.1")},
      {" 20.11.1 ", nvm_entry("v20.11.1")},
      {"20.11", std::nullopt},
      {"lts/iron", std::nullopt},
      {"node", std::nullopt},
      {"vv20.11.1", std::nullopt},
      {"1234567.1.1", std::nullopt},
      {"20.11.1" + std::string(55, ' ') + "\xE2\x82\xAC", std::nullopt},  // 64 bytes end inside a character
      {"20.+1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(h / ".nvm/alias/default", c.alias);
    auto found = fallbacks(h, "claude");
    auto expected = fixed;
    if (c.entry) expected.push_back(*c.entry);
    EXPECT_EQ(found, expected) << c.alias;
  }

  EXPECT_EQ(fallbacks(std::nullopt, "codex"),
            (std::vector<fs::path>{"/opt/homebrew/bin/codex", "/usr/local/bin/codex"}));
  EXPECT_EQ(fallback_dirs(std::nullopt, "codex"),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(Inside, ComparesThePathAndItsCanonicalForm) {
  TempDir dir;
  fs::create_directories(dir / "w" / "bin");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "w" / "bin", dir / "elsewhere" / "bin");
  std::vector<fs::path> writable{dir / "w"};
  EXPECT_TRUE(inside(dir / "w" / "bin", writable));
  EXPECT_TRUE(inside(dir / "elsewhere" / "bin", writable));  // through the link
  EXPECT_FALSE(inside(dir / "wx", writable));
  EXPECT_FALSE(inside(dir / "elsewhere", writable));
  EXPECT_TRUE(inside(dir / "w" / "not-yet", writable));  // cannot be resolved: compared as given
  // ".." is a component like any other: "later" may become a link that leads anywhere.
  EXPECT_TRUE(inside(dir / "w" / "later/../../bin", writable));
  EXPECT_TRUE(inside(dir / "w/../wx", writable));  // as written it starts inside w
  EXPECT_EQ(path_outside((dir / "w/later/../../bin").string() + ":/usr/bin", writable), "/usr/bin");
}

// A PATH entry is kept only when where it leads can be told and lies outside every writable folder; names are
// bytes, compared whole.
TEST(PathOutside, WhereEachEntryLeads) {
  TempDir dir;
  const fs::path d = fs::canonical(dir.path());
  const fs::path granted = d / "gr\nant \xff";
  fs::create_directories(granted);
  fs::create_directories(d / "other \xff/bin");
  fs::create_directories(d / "open/bin");
  fs::create_directories(d / "closed/bin");
  ::chmod(d.c_str(), 0755);
  ::chmod((d / "open").c_str(), 0755);
  ::chmod((d / "closed").c_str(), 0);
  fs::create_symlink(granted / "later", d / "dangling");  // leads nowhere until someone makes "later"
  fs::create_symlink(granted, d / "to-grant");
  const std::vector<fs::path> writable{granted};
  struct Case {
    fs::path entry;
    bool kept;
  };
  const Case cases[] = {
      {granted / "bin", false},
      {d / "gr\nant", true},
      {d / "other \xff/bin", true},
      {d / "missing/bin", true},                   // cannot be made but by whoever may write the folder
      {d / "missing/../gr\nant \xff/bin", false},  // climbs out of a folder that does not exist yet
      {d / "dangling/bin", false},
      {d / "to-grant/not/yet", false},
      {d / "open/bin", true},
      {d / "closed/bin", ::geteuid() == 0},  // only root may search a folder without permissions
  };
  std::string path = ":rel/bin";
  std::string kept;
  for (const auto& c : cases) {
    path += ":" + c.entry.string();
    if (c.kept) kept += (kept.empty() ? "" : ":") + c.entry.string();
  }
  EXPECT_EQ(path_outside(path + ":.:", writable), kept);
  // Unprivileged, a folder that cannot be searched hides where the entry leads: it goes.
  const std::string unprivileged = ::geteuid() == 0 ? kept.substr(0, kept.rfind(':')) : kept;
  EXPECT_EQ(testing::run_as_nobody([&] { return path_outside(path, writable); }), unprivileged);
  ::chmod((d / "closed").c_str(), 0755);
}

TEST(ChildPath, UncachedCliGetsTheFixedPlacesWithoutWritableFolders) {
  TempDir dir;
  auto writable_bin = dir / "granted" / "bin";
  fs::create_directories(writable_bin);
  std::vector<fs::path> writable{dir / "granted"};
  cache(Vendor::Claude, Cli{dir / "install" / "claude", "/elsewhere"});
  testing::ScopedEnv env;
  env.unset("HOME");  // no home folder: only the system-wide places
  env.set("PATH", writable_bin.string() + ":/usr/bin");
  auto stray = writable_bin / "codex";
  EXPECT_EQ(child_path(stray, writable), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(found_in_dropped(stray, writable), writable_bin.string());
  EXPECT_EQ(child_path(dir / "install" / "claude", writable), "/elsewhere");
  clear_cache();
}

TEST(FoundInDropped, NeverWaitsForTheCache) {
  TempDir dir;
  auto bin = dir / "granted" / "bin";
  cache(Vendor::Codex, Cli{dir / "cached" / "codex", bin.string()});
  testing::ScopedEnv env;
  env.unset("HOME");
  env.set("PATH", "/usr/bin");
  auto held = FOUND().lock();
  ASSERT_TRUE(held.ok());
  // While another thread holds the cache, the PATH is rebuilt from the fixed places (no granted entry there).
  auto answer = std::async(std::launch::async,
                           [&] { return found_in_dropped(dir / "cached" / "codex", {dir / "granted"}); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "");
  (**held).clear();
}

}  // namespace
}  // namespace corvinex::connect
