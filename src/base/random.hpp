// Random bytes from the system source, behind a seam that tests can replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvinex {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// getentropy-backed source; aborts the program if the kernel refuses (nothing safe can follow).
Random& system_random();

namespace random {
// `bytes` random bytes as lower-case hex.
std::string hex_token(std::size_t bytes, Random& source = system_random());
// Fills `out` from getentropy; false, with `out` unusable, when the kernel refuses. For callers whose
// design answers a failed random source instead of stopping.
bool try_entropy(std::span<std::uint8_t> out);
}  // namespace random

}  // namespace corvinex
