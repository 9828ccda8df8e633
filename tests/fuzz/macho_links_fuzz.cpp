// libFuzzer target over the Mach-O link reader, run by hand (not part of CTest). Each input is written to a
// memory file and read through its /proc path, as the reader reads installed programs.
//
//   clang++-14 -std=gnu++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/fuzz/macho_links_fuzz.cpp src/sandbox/macho.cpp src/sandbox/installed_file.cpp \
//     src/base/paths.cpp src/base/unicode.cpp $(pkg-config --libs icu-uc icu-i18n) -o /tmp/macho_links_fuzz
//   /tmp/macho_links_fuzz -max_total_time=600 -max_len=70000

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sandbox/macho.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("macho", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  std::uint64_t budget = corvinex::sandbox::kLinkBudget;
  (void)corvinex::sandbox::macho_links("/proc/self/fd/" + std::to_string(fd), budget);
  return 0;
}
