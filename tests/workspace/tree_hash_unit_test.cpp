/*
 * Pins the digest format and the hex helper to fixed values without touching the disk, by handing
 * of() its path and contents pairs directly.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "workspace/tree_hash.hpp"

namespace corvinex {
namespace {

TEST(TreeHashOf, KnownDigests) {
  EXPECT_EQ(tree_hash::of({{"a.txt", "abc"}}),
            "641065b51358d6c475d161b79876d3653393f67ead92a0458384c40813245f0a");
  // The digest is one SHA-256 over "path NUL hex(sha256(contents)) LF" per file.
  EXPECT_EQ(tree_hash::of({{"a.txt", "abc"}}),
            crypto::sha256_hex(std::string("a.txt\0", 6) +
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"));
  // No files means no bytes are fed to the hash.
  EXPECT_EQ(tree_hash::of({}), crypto::sha256_hex(""));
  EXPECT_NE(tree_hash::of({{"a.txt", "abc"}}), tree_hash::of({{"b.txt", "abc"}}));
}

TEST(TreeHashHex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(tree_hash::hex(""), "");
  EXPECT_EQ(tree_hash::hex("\n"), "0a");
  // The explicit length 3 keeps the leading NUL, which would otherwise end the string.
  EXPECT_EQ(tree_hash::hex(std::string("\x00\xff\xAB", 3)), "00ffab");
}

}  // namespace
}  // namespace corvinex
