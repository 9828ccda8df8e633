// Byte encodings and digests over OpenSSL: hex, base64, base64url, SHA-256, HMAC-SHA256, constant-time compare.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvinex::encoding {

std::string hex(std::string_view bytes);  // lower case
std::optional<std::string> from_hex(std::string_view text);
std::string base64(std::string_view bytes);       // padded, standard alphabet
void append_base64(std::string& out, std::string_view bytes);  // base64(bytes) appended to `out`
std::string base64url(std::string_view bytes);    // unpadded, URL alphabet
std::optional<std::string> from_base64(std::string_view text);     // padded or not, standard alphabet
std::optional<std::string> from_base64url(std::string_view text);  // padded or not, URL alphabet

}  // namespace corvinex::encoding

namespace corvinex::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
Digest hmac_sha256(std::string_view key, std::string_view message);
// Compares without leaking where the first difference lies; different lengths are unequal.
bool equal(std::string_view a, std::string_view b);

// Incremental SHA-256 for streams and trees.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  void* ctx_;
};

}  // namespace corvinex::crypto
