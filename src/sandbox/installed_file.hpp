// Reading the files an installed program is made of without hanging on them: a FIFO or a device named like
// a script, a "package.json" or a library must never block a lookup or a launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/fd.hpp"

namespace corvinex::sandbox::installed {

// Opens read-only without blocking (links in the path are followed); gives an invalid Fd unless
// the file is a regular file. `error` is errno of the failed open (ENOENT when missing), or 0.
Fd open_regular(const std::filesystem::path& path, int& error);

// Reads exactly `size` bytes at `offset`; false on a short file, an offset beyond what the system can
// address, or any read error.
bool read_at(int fd, std::uint64_t offset, std::size_t size, void* out);

// One read of at most `size` bytes from the start: the count read, or -1.
long read_once(int fd, std::size_t size, void* out);

}  // namespace corvinex::sandbox::installed
