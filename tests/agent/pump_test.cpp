/*
 * Checks how pump cuts a byte stream into lines and turns them into chat events, using a real pipe
 * so that reads end at arbitrary points. A helper thread writes while the test thread pumps until
 * the pipe closes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cli/transcript.hpp"

namespace corvinex::transcript {
namespace {

// Feeds `output` through a real pipe from another thread and collects the events.
std::vector<std::string> pump_through_pipe(const std::string& output) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Holds output by reference, so the join below must come before the return.
  std::thread writer([w = fds[1], &output] {
    std::string_view rest = output;
    while (!rest.empty()) {
      auto n = ::write(w, rest.data(), std::min<std::size_t>(rest.size(), 100000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(w);
  });
  std::vector<std::string> events;
  // Runs before the join: output larger than the pipe would otherwise leave the writer stuck with
  // nobody reading.
  pump(Fd(fds[0]), Vendor::Claude, [&](const ChatEvent& e) { events.push_back(e.to_json().dump()); });
  writer.join();
  return events;
}

TEST(Pump, OverlongLineIsSkippedAndLastLineNeedsNoNewline) {
  std::string huge = R"({"type":"result","pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}";
  auto events = pump_through_pipe(huge + "\n" + R"({"type":"result","is_error":true})" + "\n" +
                                  "\xff\xfe{\"type\":\"result\"}\n" + R"({"type":"result"})");
  EXPECT_EQ(events, (std::vector<std::string>{R"({"kind":"turn_end","ok":false})", R"({"kind":"turn_end","ok":true})"}));
}

TEST(Pump, LineOfExactlyTheLimitIsKept) {
  std::string head = R"({"type":"result","pad":")";
  // The 2 stands for the closing quote and brace. The newline does not count towards the limit,
  // but the extra space below does.
  std::string line = head + std::string(kMaxLine - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxLine);
  EXPECT_EQ(pump_through_pipe(line + "\n").size(), 1u);
  EXPECT_EQ(pump_through_pipe(line + " \n").size(), 0u);
}

}  // namespace
}  // namespace corvinex::transcript
