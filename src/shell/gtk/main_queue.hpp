// Work handed to the GTK main thread from any thread: a FIFO drained by the GLib main loop, and calls that
// wait for their result. GTK and WebKit objects are only ever touched from the thread that drains it.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/result.hpp"

namespace corvinex::shell::gtk {

inline constexpr const char* ENDED = "The application has ended";

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  MainQueue() : main_thread_(std::this_thread::get_id()) {}

  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Queues `fn` to run on the main thread after everything queued before it. False once closed.
  bool post(std::function<void()> fn);

  // Runs `fn` on the main thread and gives its result: at once on the main thread, else after waiting.
  // After the loop has ended (or when `fn` throws) the result is a failure.
  template <typename F>
  auto call(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (is_main_thread()) return guarded<R>(fn);
    // Only the queued work holds the promise, so that dropping it unrun (the loop ended, see close) breaks
    // the promise and wakes this caller instead of leaving it waiting for good.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!post([promise = std::move(promise), &fn] { promise->set_value(guarded<R>(fn)); })) return fail(ENDED);
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail(ENDED);  // dropped unrun because the loop ended
    }
  }

  // Runs what is queued; called on the main thread by the idle source.
  void drain();
  // No more work is accepted; what is still queued is dropped (waiting callers then fail).
  void close();

 private:
  template <typename R, typename F>
  static R guarded(F& fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return fail(std::string("Shell operation failed: ") + e.what());
    } catch (...) {
      return fail("Shell operation failed");
    }
  }

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace corvinex::shell::gtk
