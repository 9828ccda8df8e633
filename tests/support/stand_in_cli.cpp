/*
 * Reads a pseudo-terminal under a deadline, turns the report in its output into key/value pairs,
 * and finds processes by a pair in their environment. A wait keeps all text it reads and moves a
 * mark past each match, so successive waits go forward through the output. Killing and waiting for
 * processes both build on the same environment scan, which is done afresh on each call.
 */
#include "support/stand_in_cli.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "base/random.hpp"
#include "support/run_process.hpp"

namespace corvinex::testing {

std::string stand_in_cli() {
  return std::string(CORVINEX_TEST_SUPPORT_DIR) + "/stand_in_cli.sh";
}

bool TerminalOutput::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Text already read is searched before polling. With "ab ab", a first wait for "ab" sets
    // consumed_ to 2, and the next one matches at 3 instead of seeing the same text again.
    if (auto at = text_.find(text, consumed_); at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    // An interrupted poll goes back to the top, where the time left is worked out again, so
    // signals cannot stretch the limit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    text_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::multimap<std::string, std::string> parse_report(const std::string& output) {
  std::multimap<std::string, std::string> report;
  auto begin = output.find("report-begin\r\n");
  auto end = output.find("report-end");
  if (begin == std::string::npos || end == std::string::npos) return report;
  std::istringstream lines(output.substr(begin, end - begin));
  std::string line;
  // Drops the "report-begin" line itself.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto equals = line.find('=');
    // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c".
    if (equals != std::string::npos) report.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return report;
}

std::vector<std::string> report_values(const std::multimap<std::string, std::string>& report,
                                       const std::string& key) {
  std::vector<std::string> values;
  auto [first, last] = report.equal_range(key);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

std::string new_token() {
  return random::hex_token(16);
}

std::string token_variable() {
  return "CORVINEX_TEST_TOKEN";
}

std::vector<pid_t> processes_carrying(std::string_view token) {
  std::string wanted = token_variable() + "=" + std::string(token);
  std::vector<pid_t> found;
  for (const auto& [pid, text] : process_files("environ")) {
    std::istringstream pairs(text);
    // Entries in environ end in a zero byte, not a newline.
    for (std::string pair; std::getline(pairs, pair, '\0');) {
      // Comparing the whole pair keeps a token from matching a longer one that starts with it.
      if (pair == wanted) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

void kill_processes_carrying(std::string_view token) {
  for (pid_t pid : processes_carrying(token)) ::kill(pid, SIGKILL);
}

bool wait_until_none_carry(std::string_view token, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Scans before looking at the clock, so even a zero limit succeeds when none is left.
  while (!processes_carrying(token).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvinex::testing
