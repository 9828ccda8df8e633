// Update signatures made by Debian's minisign with pairs each test makes; every answer of the verifier is set
// beside minisign's own verdict on the same bytes.
#include <gtest/gtest.h>

#include <functional>

#include "app/update_facility.hpp"
#include "base/encoding.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::updater {
namespace {

using testing::MinisignKey;
using testing::TempDir;

// Replaces one line of a signature text (0-based).
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  // Splits at newlines, swaps one line and joins again. A final newline adds no empty line, so
  // "a\nb\n" gives two lines, and the output ends in a newline even if the input did not.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < signature.size()) {
    auto end = signature.find('\n', start);
    // Without a further newline end is npos, and substr cuts the oversized length down to the rest
    // of the text.
    lines.push_back(signature.substr(start, end - start));
    start = end == std::string::npos ? signature.size() : end + 1;
  }
  // at() throws when the signature has fewer lines than expected, so a bad index cannot pass
  // unnoticed.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Runs each case through both minisign and Facility::verify. The two may differ in one direction
// only: verify also refuses signatures that minisign accepts when their trusted comment does not
// name exactly the offered version.
TEST(UpdateSignature, VerifiesAsMinisignDoesAndDemandsTheVersion) {
  TempDir dir;
  MinisignKey key(dir / "keys", "maker");
  MinisignKey other(dir / "keys", "other");
  const std::string archive_bytes = "corvinex release archive\n" + std::string(4096, '\x7f');
  testing::write_text(dir / "archive.tar.gz", archive_bytes);
  std::string flipped = archive_bytes;
  // Index 100 lies in the filler after the 25-byte heading, so 0x7f becomes 0x7e and the length
  // stays the same. The refusal therefore cannot come from a size mismatch.
  flipped[100] ^= 0x01;
  testing::write_text(dir / "flipped.tar.gz", flipped);

  const std::string version = "0.1.24";
  const std::string token = "version:" + version;
  const std::string mismatch = "The update signature was made for version 0.1.22, not 0.1.24.";
  const std::string invalid = "The update signature is not valid.";

  // The signature line of `signature` with its key id replaced by that of `key`.
  auto with_key_id = [&](const std::string& signature, const MinisignKey& owner) {
    auto pub = *encoding::from_base64(owner.setting());
    // Skips the comment line of the key text and decodes the 56 characters after it, which give 42
    // bytes with the key id at offsets 2 to 9.
    auto pub_raw = *encoding::from_base64(pub.substr(pub.find('\n') + 1, 56));
    auto line_start = signature.find('\n') + 1;
    auto raw = *encoding::from_base64(signature.substr(line_start, signature.find('\n', line_start) - line_start));
    // Only the id changes; the algorithm letters before it and the signature bytes after it stay,
    // so the id check and the signature check can be tested apart.
    raw.replace(2, 8, pub_raw.substr(2, 8));
    return with_line(signature, 1, encoding::base64(raw));
  };

  struct Case {
    const char* name;
    // A function, so that signing happens inside the loop, where a failure is reported under the
    // case's name.
    std::function<std::string()> signature;
    const char* file;
    std::string error;  // empty: accepted
    bool minisign_accepts;
  };
  // A foreign key id gives the "another key" message even when the signature itself was made by
  // our key. With our id in front of a foreign signature, the id matches and the signature check
  // has to fail.
  const std::vector<Case> cases = {
      {"prehashed (default)", [&] { return key.sign(dir / "archive.tar.gz", {"-t", token}); }, "archive.tar.gz", "",
       true},
      {"legacy (-l)", [&] { return key.sign(dir / "archive.tar.gz", {"-l", "-t", "build " + token + " x"}); },
       "archive.tar.gz", "", true},
      {"one flipped byte", [&] { return key.sign(dir / "archive.tar.gz", {"-t", token}); }, "flipped.tar.gz",
       invalid, false},
      {"one flipped byte, legacy", [&] { return key.sign(dir / "archive.tar.gz", {"-l", "-t", token}); },
       "flipped.tar.gz", invalid, false},
      {"another key", [&] { return other.sign(dir / "archive.tar.gz", {"-t", token}); }, "archive.tar.gz",
       "The update was signed with another key.", false},
      {"another key behind our key id",
       [&] { return with_key_id(other.sign(dir / "archive.tar.gz", {"-t", token}), key); }, "archive.tar.gz",
       invalid, false},
      {"another key id", [&] { return with_key_id(key.sign(dir / "archive.tar.gz", {"-t", token}), other); },
       "archive.tar.gz", "The update was signed with another key.", false},
      {"edited trusted comment",
       [&] {
         // Signed for 0.1.22, then relabelled as 0.1.24. The file's own signature still fits, so
         // only the signature over the trusted comment can expose the edit.
         return with_line(key.sign(dir / "archive.tar.gz", {"-t", "version:0.1.22"}), 2,
                          "trusted comment: " + token);
       },
       "archive.tar.gz", invalid, false},
      {"no version token", [&] { return key.sign(dir / "archive.tar.gz", {"-t", "release 0.1.24"}); },
       "archive.tar.gz", kUnsignedVersionMessage, true},
      {"default trusted comment", [&] { return key.sign(dir / "archive.tar.gz"); }, "archive.tar.gz",
       kUnsignedVersionMessage, true},
      {"another version", [&] { return key.sign(dir / "archive.tar.gz", {"-t", "version:0.1.22"}); },
       "archive.tar.gz", mismatch, true},
      {"two version tokens",
       [&] { return key.sign(dir / "archive.tar.gz", {"-t", token + " version:0.1.22"}); }, "archive.tar.gz",
       invalid, true},
      {"a line missing",
       [&] {
         auto full = key.sign(dir / "archive.tar.gz", {"-t", token});
         // Searching from size - 2 steps over the final newline and finds the one before the last
         // line. For "a\nb\n" that is index 1, which leaves "a\n".
         return full.substr(0, full.rfind('\n', full.size() - 2) + 1);
       },
       "archive.tar.gz", invalid, false},
  };

  // The running version is older than 0.1.24, so no case here fails for not being newer.
  auto made = Facility::make({{"https://releases.example.test/latest.json"}, key.setting(), true}, "0.1.23");
  ASSERT_TRUE(made.ok()) << made.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once and kept, so minisign and verify judge the same signature text.
    const std::string signature = c.signature();
    const std::string bytes = testing::read_text(dir / c.file);
    EXPECT_EQ(key.accepts(dir / c.file, signature), c.minisign_accepts);
    // The size is taken from the bytes just read, which keeps it consistent with the flipped
    // archive too.
    auto verified = made->verify(Release{version, "https://releases.example.test/c.tar.gz", bytes.size(), signature},
                                 bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.ok()) << verified.error();
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

// Here the signature is genuine and its token matches the release, which leaves the comparison
// with the running version as the reason for refusal. This stops an old signed release from being
// installed again.
TEST(UpdateSignature, ASignedReleaseNotNewerThanTheRunningOneIsRefused) {
  TempDir dir;
  MinisignKey key(dir / "keys", "maker");
  testing::write_text(dir / "archive.tar.gz", "old release");
  auto made = Facility::make({{"https://releases.example.test/latest.json"}, key.setting(), true}, "0.1.23");
  ASSERT_TRUE(made.ok()) << made.error();
  // Equal, older, a pre-release that ranks below its release, and build metadata that ranks as
  // equal: none counts as newer than 0.1.23.
  for (const char* version : {"0.1.23", "0.1.22", "0.1.23-rc.1", "0.1.23+rebuild"}) {
    auto signature = key.sign(dir / "archive.tar.gz", {"-t", std::string("version:") + version});
    // 11 is the length of "old release", so the stated size agrees with the bytes.
    auto verified = made->verify(Release{version, "https://r.example.test/a", 11, signature}, "old release");
    ASSERT_FALSE(verified.ok()) << version;
    EXPECT_EQ(verified.error(),
              std::string("The update ") + version + " is not newer than the running version 0.1.23.");
  }
}

}  // namespace
}  // namespace corvinex::updater
