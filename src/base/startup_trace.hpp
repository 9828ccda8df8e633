// Timestamps of named start-up steps for the start-up benchmark. Nothing is written unless the environment
// variable CORVINEX_STARTUP_TRACE names a file when the first step is marked.
#pragma once

namespace corvinex::startup_trace {

// Appends "`step` <monotonic clock in ns>\n" to the trace file, when there is one. Callable from any thread.
void mark(const char* step);

}  // namespace corvinex::startup_trace
