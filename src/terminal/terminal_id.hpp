// Terminal ids: 32 lower-case hexadecimal digits from the system's random source, used for terminals, their
// approval cards and the names under which stray entries of the terminal folder are set aside.
#pragma once

#include <string>

#include "base/result.hpp"

namespace corvinex::terminal {

// 16 random bytes as one zero-padded 128-bit hexadecimal number; "Cannot create terminal id" when the
// random source fails.
Result<std::string> new_id();

}  // namespace corvinex::terminal
