/*
 * Installs a copy of a shell script under a chosen name and talks to it through plain files in the
 * same folder: one file per kind of call going in, a list of calls coming out. Separate helpers
 * read process ids from a file and poll /proc until a process has ended.
 */
#include "support/stand_in_vendor.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace corvinex::testing {

namespace fs = std::filesystem;

StandInVendor::StandInVendor(const fs::path& folder, std::string_view name) : path_(folder / name) {
  fs::create_directories(folder);
  fs::copy_file(fs::path(CORVINEX_TEST_SUPPORT_DIR) / "stand_in_vendor.sh", path_,
                fs::copy_options::overwrite_existing);
  ::chmod(path_.c_str(), 0755);
}

void StandInVendor::on(std::string_view kind, std::string_view shell_code) const {
  write_text(path_.parent_path() / ("on-" + std::string(kind)), std::string(shell_code) + "\n");
}

std::vector<std::string> StandInVendor::calls() const {
  std::vector<std::string> out;
  // A file that does not exist yet reads as no calls.
  std::ifstream in(path_.parent_path() / "calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t StandInVendor::count(std::string_view word) const {
  std::size_t n = 0;
  for (const auto& call : calls()) {
    std::istringstream words(call);
    for (std::string w; words >> w;)
      if (w == word) {
        ++n;
        // Counts a call once however often the word occurs in it.
        break;
      }
  }
  return n;
}

bool process_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may hold ")" itself, so the last one is taken. In
    // "12 (sh) Z 1" it is at 6 and the state letter at 8.
    auto close = text.rfind(')');
    if (text.empty() || close == std::string::npos || text.compare(close + 2, 1, "Z") == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

}  // namespace corvinex::testing
