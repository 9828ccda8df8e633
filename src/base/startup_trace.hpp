// Timestamps of named start-up steps for the start-up benchmark. Nothing is written unless the environment
// variable CORVINEX_STARTUP_TRACE names a file when the first step is marked.
#pragma once

namespace corvinex::startup_trace {

// Appends "`step` <monotonic clock in ns>\n" to the trace file, when there is one. Callable from any thread.
void mark(const char* step);

// The step that names the web views' acceleration policy, followed by the policy's name ("never", ...): the
// start-up benchmark prints it for each side it compares.
inline constexpr const char* kAccelerationStep = "acceleration policy ";

}  // namespace corvinex::startup_trace
