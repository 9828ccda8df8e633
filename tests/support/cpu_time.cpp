/*
 * Reads usage from the kernel: getrusage and a thread's CPU clock for time, and the text files
 * under /proc for status figures and mapped files. A file that cannot be opened gives no lines, so
 * those lookups end in 0 or false.
 */
#include "support/cpu_time.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvinex::testing {

namespace {

double seconds_of(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

}  // namespace

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec now{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &now) != 0)
    return 0;
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::uint64_t own_status(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the name directly, so a field that is only the beginning of a longer
    // one does not match. "Threads:\t5" gives 5, as strtoull skips the tab.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

bool maps_library(std::string_view prefix, pid_t pid) {
  std::ifstream maps(pid ? "/proc/" + std::to_string(pid) + "/maps" : std::string("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    // Only the part after the last slash is compared: "/usr/lib/libcurl.so.4" is tested as
    // "libcurl.so.4". Lines without a slash, such as "[heap]", are passed over.
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && std::string_view(line).substr(slash + 1).starts_with(prefix))
      return true;
  }
  return false;
}

}  // namespace corvinex::testing
