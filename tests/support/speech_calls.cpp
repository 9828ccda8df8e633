// Records the dictation engine's callbacks for tests.

#include "support/speech_calls.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "speech_engine.hpp"

namespace corvinex::testing {

namespace {
// Held for each access to calls, because the recording side and the waiting test may be on
// different threads.
std::mutex calls_mutex;
std::condition_variable calls_changed;
std::vector<SpeechCall> calls;
}  // namespace

void SpeechCalls::record(std::uint64_t gen, std::int32_t kind, const char* a, const char* b) {
  {
    std::lock_guard lock(calls_mutex);
    SpeechCall call{gen, kind, {}, {}};
    // A null pointer leaves the field empty, so a test can tell null from an empty string.
    if (a) call.a = a;
    if (b) call.b = b;
    calls.push_back(std::move(call));
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  calls_changed.notify_all();
}
std::vector<SpeechCall> SpeechCalls::all() {
  std::lock_guard lock(calls_mutex);
  return calls;
}
void SpeechCalls::clear() {
  std::lock_guard lock(calls_mutex);
  calls.clear();
}
bool SpeechCalls::wait_for(const std::function<bool(const std::vector<SpeechCall>&)>& done,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(calls_mutex);
  // The predicate runs with calls_mutex held, so it must not call record(), all() or clear(). It
  // is tried before sleeping, so calls already recorded count.
  return calls_changed.wait_for(lock, limit, [&] { return done(calls); });
}

bool engine_quiet(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (dictation::running_threads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvinex::testing
