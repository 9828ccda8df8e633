// The harness shipped in resources/tovra agrees with what the build compiled in about it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "base/json.hpp"
#include "workspace/harness.hpp"
#include "workspace/tovra_install.hpp"
#include "workspace/tree_hash.hpp"

namespace corvinex {
namespace {

std::filesystem::path shipped() {
  return std::filesystem::path(std::getenv("CORVINEX_SOURCE_DIR")) / "resources/tovra";
}

TEST(ShippedHarness, BuiltDigestIdentifierAndIncludeMatchTheTree) {
  auto files = tree_hash::files(shipped());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(harness::expected_digest(), tree_hash::of(*files));

  const std::string sha(tovra_install::tovra_sha());
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto description = json::parse_strict(harness::description());
  ASSERT_TRUE(description);
  for (const char* key : {"repo", "ref", "include", "exclude"})
    EXPECT_TRUE(description->contains(key)) << key;
  std::set<std::string> included, shipped_paths;
  for (const auto& path : (*description)["include"]) included.insert(path.get<std::string>());
  for (const auto& file : *files) shipped_paths.insert(file.path);
  EXPECT_EQ(included, shipped_paths);
}

}  // namespace
}  // namespace corvinex
