/*
 * Builds the whole line in one buffer first, so that one write call normally carries it; the loop
 * only sends what a short write left over.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <string>

namespace corvinex::log {

void line(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size() + 1);
  out.append(prefix);
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvinex::log
