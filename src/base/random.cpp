/*
 * Fills buffers from the kernel through getentropy, in one form that aborts on refusal and one
 * that reports it, and turns random bytes into hex text for tokens.
 */
#include "base/random.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/encoding.hpp"

namespace corvinex {
namespace {

class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      // getentropy fails for requests above 256 bytes, so a 600-byte span takes three calls: 256,
      // 256 and 88.
      std::size_t n = out.size() < 256 ? out.size() : 256;
      if (::getentropy(out.data(), n) != 0) std::abort();
      out = out.subspan(n);
    }
  }
};

}  // namespace

Random& system_random() {
  static SystemRandom instance;
  return instance;
}

std::string random::hex_token(std::size_t bytes, Random& source) {
  std::vector<std::uint8_t> buffer(bytes);
  source.fill(buffer);
  return encoding::hex(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

bool random::try_entropy(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t n = out.size() < 256 ? out.size() : 256;
    if (::getentropy(out.data(), n) != 0) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace corvinex
