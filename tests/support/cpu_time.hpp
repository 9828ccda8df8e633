// What this process and one of its threads use, for tests and benchmarks that check what waiting or a load
// costs: CPU time, and the figures the kernel keeps of the process.
#pragma once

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

}  // namespace corvinex::testing
