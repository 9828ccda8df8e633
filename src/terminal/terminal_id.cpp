/*
 * Reads 16 bytes from getentropy and hex-encodes them; when the source fails, no id is made at
 * all.
 */
#include "terminal/terminal_id.hpp"

#include <unistd.h>

#include <array>

#include "base/encoding.hpp"

namespace corvinex::terminal {

Result<std::string> new_id() {
  std::array<char, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return fail("Cannot create terminal id");
  return encoding::hex(std::string_view(bytes.data(), bytes.size()));
}

}  // namespace corvinex::terminal
