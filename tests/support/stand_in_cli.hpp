// Driving the stand-in CLI (stand_in_cli.sh) in a real pseudo-terminal: its path, reading its output with
// time limits, and finding the processes a test started by a token in their environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvinex::testing {

// The absolute path of the stand-in CLI script.
std::string stand_in_cli();

// Everything read so far from a pseudo-terminal's master side.
class TerminalOutput {
 public:
  explicit TerminalOutput(int fd) : fd_(fd) {}
  // Reads until `text` appears after everything an earlier wait consumed; true when it did in time.
  // Generous: a wait that succeeds returns at once, and a loaded machine (sanitizers, few cores) is slow.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& text() const { return text_; }

 private:
  int fd_;
  std::string text_;
  std::size_t consumed_ = 0;
};

// The stand-in's start-up report: every "key=value" line between "report-begin" and "report-end", values of
// a repeated key in order.
std::multimap<std::string, std::string> parse_report(const std::string& output);
std::vector<std::string> report_values(const std::multimap<std::string, std::string>& report,
                                       const std::string& key);

// A fresh token and the environment pair that carries it into every process a test starts.
std::string new_token();
std::string token_variable();

// Processes, zombies left out, whose initial environment holds token_variable()=token.
std::vector<pid_t> processes_carrying(std::string_view token);
// SIGKILLs them: the clean-up of a test that failed halfway.
void kill_processes_carrying(std::string_view token);
// Waits until none is left; true when that happened in time.
bool wait_until_none_carry(std::string_view token, std::chrono::milliseconds limit = std::chrono::seconds(3));

// A fresh token whose carriers are killed when it is dropped: whatever the outcome of a test, nothing it
// started is left running.
struct SweptToken {
  std::string value = new_token();
  SweptToken() = default;
  SweptToken(const SweptToken&) = delete;
  SweptToken& operator=(const SweptToken&) = delete;
  ~SweptToken() { kill_processes_carrying(value); }
};

}  // namespace corvinex::testing
