// The dictation engine's callbacks as a test saw them, and a wait for the engine's threads to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvinex::testing {

// Every engine callback as it came, for tests that start the engine directly.
struct SpeechCall {
  std::uint64_t gen = 0;
  std::int32_t kind = 0;
  std::optional<std::string> a, b;
  bool operator==(const SpeechCall&) const = default;
};
class SpeechCalls {
 public:
  static void record(std::uint64_t gen, std::int32_t kind, const char* a, const char* b);
  static std::vector<SpeechCall> all();
  static void clear();
  // Waits until a call matches; false after the limit.
  static bool wait_for(const std::function<bool(const std::vector<SpeechCall>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
};

// Waits until every engine thread has ended.
bool engine_quiet(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace corvinex::testing
