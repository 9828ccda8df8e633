/*
 * Opens a path and tests the type on the resulting descriptor, then reads with positioned reads
 * that leave the file offset alone.
 */
#include "sandbox/installed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace corvinex::sandbox::installed {

Fd open_regular(const std::filesystem::path& path, int& error) {
  error = 0;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return {};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = EINVAL;
    return {};
  }
  return fd;
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, void* out) {
  constexpr auto kLimit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Written as a subtraction because offset + size could wrap; the first test keeps kLimit -
  // offset from going below zero.
  if (offset > kLimit || size > kLimit - offset) return false;
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so a short file fails.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

long read_once(int fd, std::size_t size, void* out) {
  for (;;) {
    ssize_t n = ::pread(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

}  // namespace corvinex::sandbox::installed
