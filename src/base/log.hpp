// Diagnostics: one line on standard error per call, written with a single write so lines never interleave.
#pragma once

#include <string_view>

namespace corvinex::log {

// Writes `prefix` + `line` + "\n"; newlines inside `line` become spaces. Callable from any thread.
void line(std::string_view prefix, std::string_view line);
// The program's own diagnostics: "corvinex: ...".
inline void diag(std::string_view text) { line("corvinex: ", text); }

}  // namespace corvinex::log
