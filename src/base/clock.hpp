// Wall and monotonic time behind a seam that tests can replace.
#pragma once

#include <chrono>

namespace corvinex {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }
  virtual std::chrono::steady_clock::time_point steady() const { return std::chrono::steady_clock::now(); }
};

// The real clock.
inline const Clock& system_clock() {
  static const Clock instance;
  return instance;
}

}  // namespace corvinex
