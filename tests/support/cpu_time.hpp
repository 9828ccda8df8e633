// What this process and one of its threads use, for tests and benchmarks that check what waiting or a load
// costs: CPU time, the figures the kernel keeps of the process, and the shared libraries a process has
// loaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <thread>

namespace corvinex::testing {

// CPU seconds (user and system) this process has used so far.
double process_cpu_seconds();
// CPU seconds the running thread `thread` has used so far; 0 when it cannot be told.
double thread_cpu_seconds(std::thread& thread);
// A field of this process's /proc status ("VmRSS", "VmHWM", "Threads" ...) in the unit it is given in there
// (KiB for sizes); 0 when it is missing.
std::uint64_t own_status(std::string_view field);
// Whether process `pid` (this one when 0) has a file mapped whose name begins with `prefix` ("libcurl.so."):
// a shared library it has loaded.
bool maps_library(std::string_view prefix, pid_t pid = 0);

}  // namespace corvinex::testing
