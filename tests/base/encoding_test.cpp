/*
 * Checks the encoding and crypto helpers in two ways: fixed vectors pin known outputs and rejected
 * inputs, then a sweep over lengths 0 to 800 compares base64 with OpenSSL's encoder. The URL-safe
 * expectation is derived from OpenSSL's result, so both alphabets share one reference.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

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
  // The bytes fb ff split into 62, 63 and 60, giving "+/8", so this case covers both characters
  // that differ between the alphabets.
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::base64(c.raw), c.b64);
    EXPECT_EQ(encoding::base64url(c.raw), c.b64url);
    EXPECT_EQ(encoding::from_base64(c.b64), c.raw);
    EXPECT_EQ(encoding::from_base64url(c.b64url), c.raw);
  }
  EXPECT_FALSE(encoding::from_base64("Zh=="));  // non-zero leftover bits
  EXPECT_FALSE(encoding::from_base64url("+/8"));
  // The explicit length is needed because the expected string starts with a NUL, which would
  // otherwise end it at once.
  EXPECT_EQ(encoding::from_hex("00ff"), std::string("\0\xff", 2));
  EXPECT_FALSE(encoding::from_hex("0g"));
  EXPECT_TRUE(crypto::equal("abc", "abc"));
  EXPECT_FALSE(crypto::equal("abc", "abd"));
  EXPECT_FALSE(crypto::equal("abc", "ab"));
}

TEST(Encoding, Base64AgreesWithOpenSslAtEveryLength) {
  std::string bytes;
  // 167 is odd, so each run of 256 steps hits all byte values; i / 256 shifts the next run.
  for (int i = 0; i < 800; ++i) bytes += static_cast<char>((i * 167 + i / 256) & 0xFF);  // every byte value
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view raw = std::string_view(bytes).substr(0, length);
    // One extra byte holds the NUL that EVP_EncodeBlock writes; its return value excludes it, so
    // length 4 allocates 9 and keeps 8.
    std::string expected((length + 2) / 3 * 4 + 1, '\0');
    expected.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(length))));
    std::string url = expected;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    // For empty input npos + 1 wraps to 0, and erasing from 0 is harmless.
    url.erase(url.find_last_not_of('=') + 1);
    std::string appended = "{\"d\":\"";
    encoding::append_base64(appended, raw);
    ASSERT_EQ(encoding::base64(raw), expected) << length;
    ASSERT_EQ(encoding::base64url(raw), url) << length;
    ASSERT_EQ(appended, "{\"d\":\"" + expected) << length;
    ASSERT_EQ(encoding::from_base64(expected), raw) << length;
  }
}

}  // namespace
}  // namespace corvinex
