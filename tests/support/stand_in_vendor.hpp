// The stand-in vendor CLI (stand_in_vendor.sh) installed into a test's folder under a vendor's executable
// name: the test scripts its answer to each kind of command line and reads back every call it got.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvinex::testing {

class StandInVendor {
 public:
  // Copies the stand-in to folder/name (created when missing) with mode 0755.
  StandInVendor(const std::filesystem::path& folder, std::string_view name);

  const std::filesystem::path& path() const { return path_; }
  // Shell code run for calls of one kind ("version", "status", "login", "mcp"); its exit status is the
  // call's.
  void on(std::string_view kind, std::string_view shell_code) const;
  // Every call so far, its arguments joined by spaces.
  std::vector<std::string> calls() const;
  // Calls of one kind: those whose arguments contain `word` as a whole word.
  std::size_t count(std::string_view word) const;

 private:
  std::filesystem::path path_;
};

// True once the process has ended within `limit` (a zombie waiting for its new parent counts as ended).
bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The process ids written to `file`, one a line.
std::vector<pid_t> read_pids(const std::filesystem::path& file);

}  // namespace corvinex::testing
