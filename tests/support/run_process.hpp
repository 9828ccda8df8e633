// Runs a program to its end with the given standard input and environment, collecting what it writes, for
// tests that drive real tools (curl, openssl).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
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

// The file `name` of /proc/PID (e.g. "cmdline", "environ") for every process, by process id. A process that
// ends while it is read is left out: its file then fails to read, which is no fault of the test.
std::vector<std::pair<pid_t, std::string>> process_files(const char* name);
// Every process's command line, its arguments joined by NULs.
inline std::vector<std::pair<pid_t, std::string>> command_lines() {
  return process_files("cmdline");
}

// A program left running, with an empty environment, and killed when this goes.
class RunningProgram {
 public:
  explicit RunningProgram(const std::vector<std::string>& argv);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the process runs the program file `program` now (it has passed its exec).
  bool runs(const std::filesystem::path& program) const;
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace corvinex::testing
