// A TCP server on 127.0.0.1 that writes small pieces, each its own segment, to the one connection it accepts
// as fast as that connection takes them, until it is destroyed: the sender a slow reader falls behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "base/fd.hpp"

namespace corvinex::testing {

class PieceWriter {
 public:
  explicit PieceWriter(std::size_t piece = 40);
  ~PieceWriter();
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  std::uint16_t port() const { return port_; }
  // CPU seconds the writing thread has used so far.
  double cpu_seconds();

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace corvinex::testing
