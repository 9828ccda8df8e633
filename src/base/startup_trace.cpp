#include "base/startup_trace.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace corvinex::startup_trace {

void mark(const char* step) {
  static const int fd = [] {
    const char* path = std::getenv("CORVINEX_STARTUP_TRACE");
    return path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%s %lld\n", step,
                                   static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
  // One write per line: appended lines never interleave, and a failed write only loses the mark.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line) (void)!::write(fd, line, length);
}

}  // namespace corvinex::startup_trace
