// Pseudo-terminals of our own: a master/slave pair opened close-on-exec at a given size, with separate reader
// and writer handles on the master, resizing, and the slave's device path for the child's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::terminal {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// The master's output side. Blocking reads; owned by one thread.
class PtyReader {
 public:
  explicit PtyReader(Fd fd) : fd_(std::move(fd)) {}
  // Up to buffer.size() bytes. 0 means the terminal has ended or the read failed: Linux answers EIO once no
  // process holds the slave side any more, so the two are one condition for a reader.
  std::size_t read(std::span<char> buffer);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// The master's input side. Blocking writes; the caller serialises writers.
class PtyWriter {
 public:
  explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}
  // Writes all of `bytes`; false when the terminal refused.
  bool write_all(std::string_view bytes);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// The master side. Dropping it (and every reader and writer taken from it) hangs the terminal up.
class PtyMaster {
 public:
  explicit PtyMaster(Fd fd) : fd_(std::move(fd)) {}

  // A separate descriptor for reading: "Cannot read PTY" when it cannot be made.
  Result<PtyReader> reader() const;
  // A separate descriptor for writing: "Cannot write PTY" when it cannot be made.
  Result<PtyWriter> writer() const;
  // Sets the window size; the foreground process group of the terminal receives SIGWINCH.
  // "Cannot resize PTY" when the terminal refused.
  Result<void> resize(PtySize size) const;
  // The current window size, or nothing when it cannot be read.
  std::optional<PtySize> size() const;
  // The device path of the slave side ("/dev/pts/N"), or nothing.
  std::optional<std::string> slave_path() const;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

struct PtyPair {
  PtyMaster master;
  Fd slave;  // opened O_NOCTTY; the application drops it right after the child has started
};

// Opens a pair of the given size (set before any child starts), every descriptor close-on-exec.
// "Cannot open PTY" on failure.
Result<PtyPair> open_pty(PtySize size);

}  // namespace corvinex::terminal
