/*
 * Turns bytes into hex and base64 text and back, and wraps OpenSSL for digests, keyed digests and
 * comparison. Encoding is a matter of two steps that must agree: encoded_size works out the exact
 * length, then encode_into fills that room without checking bounds. The standard and URL forms
 * share this code and differ in the alphabet passed in and in padding. Decoders answer nullopt for
 * malformed text, while an empty text decodes to an empty string.
 */
#include "base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace corvinex::encoding {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Writes the base64 of `bytes` at `out`, which has room for all of it. Two letters per table look-up: a table
// of every 12-bit value's letter pair keeps the loop to a few loads and one store per six bytes.
void encode_into(char* out, std::string_view bytes, const char* alphabet, bool pad) {
  struct Pairs {
    std::uint16_t letters[4096];  // the two letters of each 12-bit value, in memory order
  };
  // Entry v holds the letters for its high and low six bits, so v = 1 gives "AB". Copying the pair
  // as bytes keeps the letters in output order on either byte order.
  auto pairs_of = [](const char* letters) {
    Pairs pairs{};
    for (int v = 0; v < 4096; ++v) {
      const char pair[2] = {letters[v >> 6], letters[v & 63]};
      std::memcpy(&pairs.letters[v], pair, 2);
    }
    return pairs;
  };
  // Built once, on the first call, and only read afterwards, so concurrent callers can share them.
  static const Pairs kStdPairs = pairs_of(kStd);
  static const Pairs kUrlPairs = pairs_of(kUrl);
  // The alphabet is recognised by its address, not its contents: pass kStd or kUrl itself. Any
  // other pointer would take its pairs from the URL table but its last letters from its own.
  const std::uint16_t* pairs = (alphabet == kStd ? kStdPairs : kUrlPairs).letters;
  constexpr bool kLittle = std::endian::native == std::endian::little;
  const char* in = bytes.data();
  std::size_t i = 0;
  // Six bytes to eight letters at a time, from one eight-byte load of which two bytes are not used.
  for (; i + 8 <= bytes.size(); i += 6, out += 8) {
    std::uint64_t v;
    std::memcpy(&v, in + i, 8);
    // Makes the first input byte the most significant one. The shift below then drops the two
    // surplus bytes and leaves 48 bits, four 12-bit values.
    if constexpr (kLittle) v = __builtin_bswap64(v);
    v >>= 16;
    const std::uint64_t a = pairs[(v >> 36) & 0xFFF], b = pairs[(v >> 24) & 0xFFF];
    const std::uint64_t c = pairs[(v >> 12) & 0xFFF], d = pairs[v & 0xFFF];
    // The first pair has to land at the lowest address, which is the low end of the word on a
    // little-endian machine and the high end otherwise.
    const std::uint64_t letters = kLittle ? a | b << 16 | c << 32 | d << 48 : a << 48 | b << 32 | c << 16 | d;
    std::memcpy(out, &letters, 8);
  }
  auto byte = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(in[k])}; };
  // At most seven bytes are left here, so this runs at most twice. "Man" is 0x4D616E, split into
  // 0x4D6 and 0x16E, which give "TW" and "Fu".
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    std::memcpy(out, &pairs[v >> 12], 2);
    std::memcpy(out + 2, &pairs[v & 0xFFF], 2);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One leftover byte gives two letters and two leftover bytes give three, with the missing low
  // bits zero. "M" becomes "TQ", then "==" when padded.
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  *out++ = alphabet[(v >> 18) & 63];
  *out++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *out++ = alphabet[(v >> 6) & 63];
  if (pad) std::memset(out, '=', 3 - rest);
}

// Must equal what encode_into writes, to the byte. Four bytes take 8 characters padded, and 4 + 2
// = 6 unpadded.
std::size_t encoded_size(std::size_t bytes, bool pad) {
  return pad ? (bytes + 2) / 3 * 4 : bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out(encoded_size(bytes.size(), pad), '\0');
  encode_into(out.data(), bytes, alphabet, pad);
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single letter over a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  int table[256];
  // Characters outside the alphabet stay at -1 and fail the whole text, including white space and
  // an '=' before the end.
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, as at most 12 of its low bits are still wanted
    // at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every text decodes to one byte string only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  // Each byte needs two digits, so an odd length is refused. Upper and lower case are both taken,
  // even mixed.
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string base64(std::string_view bytes) { return encode(bytes, kStd, true); }
// Grows the string once and encodes straight into the new tail. `bytes` must not point into `out`,
// because the resize may move its storage.
void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  out.resize(at + encoded_size(bytes.size(), true));
  encode_into(out.data() + at, bytes, kStd, true);
}
std::string base64url(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> from_base64(std::string_view text) { return decode(text, kStd); }
std::optional<std::string> from_base64url(std::string_view text) { return decode(text, kUrl); }

}  // namespace corvinex::encoding

namespace corvinex::crypto {

// Aborts the process when no context can be set up, so update and finish can rely on a ready one.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Ends the computation without starting another: one object gives one digest, and update must not
// follow.
Digest Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return encoding::hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

// The early return depends on the lengths alone. For equal lengths CRYPTO_memcmp goes through
// every byte, where memcmp could stop at the first difference.
bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvinex::crypto
