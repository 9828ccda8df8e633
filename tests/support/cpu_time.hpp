// CPU time of this process and of one of its threads, for tests and benchmarks that check what waiting costs.
#pragma once

#include <thread>

namespace corvinex::testing {

// CPU seconds (user and system) this process has used so far.
double process_cpu_seconds();
// CPU seconds the running thread `thread` has used so far; 0 when it cannot be told.
double thread_cpu_seconds(std::thread& thread);

}  // namespace corvinex::testing
