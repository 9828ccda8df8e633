// The harness shipped in resources/tovra agrees with what the build compiled in about it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/json.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "workspace/harness.hpp"
#include "workspace/initiative_roster.hpp"
#include "workspace/tovra_install.hpp"
#include "workspace/tree_hash.hpp"

namespace corvinex {
namespace {

// CORVINEX_SOURCE_TREE is set by the build, so these tests read the source tree itself and need it
// to be present when they run.
std::filesystem::path shipped() {
  return std::filesystem::path(CORVINEX_SOURCE_TREE) / "resources/tovra";
}

TEST(ShippedHarness, BuiltDigestIdentifierAndIncludeMatchTheTree) {
  auto files = tree_hash::files(shipped());
  ASSERT_TRUE(files) << files.error();
  // The digest is computed again from the files on disk, so a changed, added or removed file fails
  // here until the compiled-in value matches.
  EXPECT_EQ(harness::expected_digest(), tree_hash::of(*files));

  const std::string sha(tovra_install::tovra_sha());
  // Only the form is checked: 40 lowercase hexadecimal digits.
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto description = json::parse_strict(harness::description());
  ASSERT_TRUE(description);
  for (const char* key : {"repo", "ref", "include", "exclude"})
    EXPECT_TRUE(description->contains(key)) << key;
  std::set<std::string> included, shipped_paths;
  for (const auto& path : (*description)["include"]) included.insert(path.get<std::string>());
  for (const auto& file : *files) shipped_paths.insert(file.path);
  // Comparing whole sets catches both directions, a shipped file the list leaves out and a listed
  // path that is not shipped. Order and repeated entries make no difference.
  EXPECT_EQ(included, shipped_paths);
}

TEST(ShippedHarness, InstallsAndItsHelpersWork) {
  testing::TempDir dir;
  const auto scope = dir / "scope";
  std::filesystem::create_directories(scope);
  ASSERT_TRUE(harness::install(shipped(), scope));
  auto claude = tovra_install::install(shipped(), dir / "claude");
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_TRUE(claude->empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "claude/corvinex-tovra/bin/tovra-roster"));
  EXPECT_TRUE(std::filesystem::is_regular_file(scope / ".tovra/claude/agents/roster-keeper.md"));

  // The second agent has no description, which covers the output line that is a bare name without
  // a colon.
  json::Json roster = {{"agents",
                        {initiative::agent_entry("a", {{"name", "Scout"}, {"description", "Finds things"}}),
                         initiative::agent_entry("b", {{"name", "Quiet"}})}}};
  ASSERT_TRUE(initiative::save_agents(scope, roster));
  // The helpers get this PATH and nothing else, so they cannot depend on variables of the user
  // running the tests.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const auto bin = (scope / ".tovra/harness/bin").string();
  auto run = [&](std::vector<std::string> argv) {
    // env -C changes into the scope before starting the helper, which receives no scope argument
    // and has to work from its current folder.
    argv.insert(argv.begin(), {"/usr/bin/env", "-C", scope.string()});
    return testing::run_process(argv, "", env);
  };
  auto listed = run({bin + "/tovra-roster"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, "Scout: Finds things\nQuiet\n");

  // An error stored beside an empty agent list is what the helper prints, in place of an empty
  // listing.
  ASSERT_TRUE(initiative::save_agents(
      scope, {{"agents", json::Json::array()}, {"error", "Sign in to Corvinex first"}}));
  EXPECT_EQ(run({bin + "/tovra-roster"}).out, "error: Sign in to Corvinex first\n");

  auto noted = run({bin + "/tovra-note", "check", "the", "build"});
  EXPECT_EQ(noted.exit_code, 0) << noted.err;
  EXPECT_EQ(noted.out, ".tovra/memory/notes.md\n");
  const std::string notes = testing::read_text(scope / ".tovra/memory/notes.md");
  // The words given as separate arguments are joined by blanks into one note. Only the two ends of
  // the text are compared; what stands between them is left open.
  EXPECT_TRUE(notes.starts_with("- ") && notes.ends_with(" check the build\n")) << notes;
  // Without any words there is nothing to note, and the helper reports that as exit code 2.
  EXPECT_EQ(run({bin + "/tovra-note"}).exit_code, 2);
}

}  // namespace
}  // namespace corvinex
