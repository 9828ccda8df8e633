// Test helper: replaces the file named by its argument over and over, each time with one letter repeated,
// until it is killed. The kill test checks that the file is never a mix of two versions.
#include <cstdio>
#include <string>

#include "base/files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::size_t size = std::stoul(argv[2]);
  for (unsigned round = 0;; ++round) {
    std::string content(size, static_cast<char>('a' + round % 26));
    if (!corvinex::files::atomic_replace(argv[1], content, {.sync = false}).ok()) return 1;
    if (round == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
