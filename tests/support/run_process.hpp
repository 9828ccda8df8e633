// Runs a program to its end with the given standard input and environment, collecting what it writes, for
// tests that drive real tools (curl, openssl).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvinex::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `argv[0]` is the program's path. `env` replaces the environment ("NAME=value" entries).
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input,
                          const std::vector<std::string>& env);

}  // namespace corvinex::testing
