// Guarded<T>: data behind a mutex whose lock reports a fixed message once a holder threw while holding it,
// so that half-changed state is never used again.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace corvinex {

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // The underlying lock, for condition variables.
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Guarded(std::string unavailable_message, Args&&... args)
      : message_(std::move(unavailable_message)), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Callable from any thread.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load()) return fail(message_);
    return Guard(this, std::move(lock));
  }

  // The lock even when an earlier holder threw: only for clean-up that must run whatever state it finds, such
  // as releasing waiters. Callable from any thread.
  Guard lock_even_poisoned() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // Without waiting, from any thread that does not hold it: a guard, or nothing when another thread holds the
  // lock or it is poisoned.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_.load()) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  bool poisoned() const { return poisoned_.load(); }
  const std::string& unavailable_message() const { return message_; }

 private:
  std::string message_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace corvinex
