#include "runtime/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "base/log.hpp"

namespace corvinex::runtime {

void report_task_exception(std::exception_ptr error, const char* what) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // the task was cancelled
    log::diag(std::string(what) + " failed: " + e.what());
  } catch (const std::exception& e) {
    log::diag(std::string(what) + " failed: " + e.what());
  } catch (...) {
    log::diag(std::string(what) + " failed");
  }
}

namespace detail {

Parking::Parking(const asio::any_io_executor& executor, std::optional<TimePoint> deadline)
    : executor_(executor), timer_(std::make_shared<asio::steady_timer>(executor)) {
  timer_->expires_at(deadline.value_or(TimePoint::max()));
}

void Parking::wake() {
  // The timer belongs to its executor's thread; moving its expiry into the past there ends a pending wait and
  // makes a wait that has not started yet return at once, so no wake is lost.
  asio::post(executor_, [weak = std::weak_ptr<asio::steady_timer>(timer_)] {
    if (auto timer = weak.lock()) timer->expires_at(TimePoint::min());
  });
}

asio::awaitable<bool> Parking::park() {
  asio::error_code ignored;
  co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace detail

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(context_)),
      pool_(std::max<std::size_t>(1, options.blocking_threads)),
      thread_([this] {
        // Handlers only throw when a task's completion does; tasks catch their own exceptions, so this is a
        // last guard that keeps the runtime thread alive.
        for (;;) {
          try {
            context_.run();
            return;
          } catch (...) {
            report_task_exception(std::current_exception(), "the runtime");
          }
        }
      }) {}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(
      context_,
      [](asio::awaitable<void> task) -> asio::awaitable<void> {
        try {
          co_await std::move(task);
        } catch (...) {
          report_task_exception(std::current_exception(), "a task");
        }
      }(std::move(task)),
      asio::detached);
}

void Runtime::set_main_hook(std::function<bool(std::function<void()>)> hook) {
  std::lock_guard lock(hook_mutex_);
  main_hook_ = std::move(hook);
}

bool Runtime::post_to_main(std::function<void()> work) {
  std::function<bool(std::function<void()>)> hook;
  {
    std::lock_guard lock(hook_mutex_);
    hook = main_hook_;
  }
  // The hook runs outside the lock: it may block briefly on the shell's own queue.
  return hook && hook(std::move(work));
}

asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct AsyncMutex::Waiter {
  std::weak_ptr<detail::Parking> parking;  // set while the waiting task is parked
  bool granted = false;                    // the permit was handed to this waiter
  bool taken = false;                      // and the waiter took it
};

struct AsyncMutex::State {
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Hands the permit to the first waiter, or frees it. Called with the mutex held.
  void release_locked() {
    if (waiters.empty()) {
      held = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    if (auto parking = next->parking.lock()) parking->wake();
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Guard released(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->release_locked();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->held) return std::nullopt;
  state_->held = true;
  return Guard(state_);
}

namespace {

// Keeps a waiter's queue entry honest on every way out of lock(), including a task dropped while it waits:
// the entry leaves the queue, and a permit handed over but never taken goes on to the next waiter.
template <typename State, typename Waiter>
struct Enqueued {
  std::shared_ptr<State> state;
  std::shared_ptr<Waiter> waiter;
  ~Enqueued() {
    std::lock_guard lock(state->mutex);
    if (waiter->granted) {
      if (!waiter->taken) state->release_locked();
    } else {
      std::erase(state->waiters, waiter);
    }
  }
};

}  // namespace

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock(std::optional<Duration> limit) {
  auto deadline = detail::deadline_after(limit);
  auto executor = co_await asio::this_coro::executor;
  auto state = state_;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state->mutex);
    if (!state->held) {
      state->held = true;
      co_return Guard(state);
    }
    if (detail::passed(deadline)) co_return std::nullopt;
    state->waiters.push_back(waiter);
  }
  Enqueued<State, Waiter> enqueued{state, waiter};
  for (;;) {
    auto parking = std::make_shared<detail::Parking>(executor, deadline);
    {
      std::lock_guard lock(state->mutex);
      if (waiter->granted) {
        waiter->taken = true;
        co_return Guard(state);
      }
      if (detail::passed(deadline)) co_return std::nullopt;
      waiter->parking = parking;
    }
    bool running = co_await parking->park();
    if (!running) {
      std::lock_guard lock(state->mutex);
      if (!waiter->granted) co_return std::nullopt;
    }
  }
}

}  // namespace corvinex::runtime
