#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace corvinex {
namespace {

TEST(Encoding, KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto mac = crypto::hmac_sha256("key", "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(encoding::hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  struct Case {
    const char* raw;
    const char* b64;
    const char* b64url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::base64(c.raw), c.b64);
    EXPECT_EQ(encoding::base64url(c.raw), c.b64url);
    EXPECT_EQ(encoding::from_base64(c.b64), c.raw);
    EXPECT_EQ(encoding::from_base64url(c.b64url), c.raw);
  }
  EXPECT_FALSE(encoding::from_base64("Zh=="));  // non-zero leftover bits
  EXPECT_FALSE(encoding::from_base64url("+/8"));
  EXPECT_EQ(encoding::from_hex("00ff"), std::string("\0\xff", 2));
  EXPECT_FALSE(encoding::from_hex("0g"));
  EXPECT_TRUE(crypto::equal("abc", "abc"));
  EXPECT_FALSE(crypto::equal("abc", "abd"));
  EXPECT_FALSE(crypto::equal("abc", "ab"));
}

}  // namespace
}  // namespace corvinex
