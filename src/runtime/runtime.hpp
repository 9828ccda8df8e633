// The async runtime: tasks as asio coroutines on one runtime thread, a bounded pool for blocking work,
// timers, deadlines, one-shot and watch channels, an async mutex, and the hop to the main thread that the
// shell fills.
#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Compiler caution (g++ 12): a temporary made by aggregate initialisation (a lambda that captures by value,
// a struct built with braces such as `proc::Command{...}`) inside a co_await expression is destroyed twice.
// Name such values first and move them in:
//   auto work = [path] { return files::read_file(path); };
//   auto text = co_await runtime.spawn_blocking(std::move(work));
namespace corvinex::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Says why a task ended with an exception; cancellations (the usual way a task is stopped) stay quiet.
void report_task_exception(std::exception_ptr error, const char* what) noexcept;

namespace detail {

// One coroutine parked until another thread wakes it, its deadline passes or its task is cancelled. A channel
// keeps the Parking while the coroutine waits and calls wake() (from any thread) with the channel's mutex
// held.
class Parking {
 public:
  Parking(const asio::any_io_executor& executor, std::optional<TimePoint> deadline);
  void wake();
  // Waits for a wake, the deadline or a cancellation; answers false when the task was cancelled.
  asio::awaitable<bool> park();

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<asio::steady_timer> timer_;
};

inline std::optional<TimePoint> deadline_after(std::optional<Duration> limit) {
  if (!limit) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // A limit too large to add stands for no deadline.
  if (*limit > TimePoint::max() - now) return std::nullopt;
  return now + *limit;
}

inline bool passed(std::optional<TimePoint> deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

// The wake-up lists shared by the channels: parked coroutines and blocked threads. A parked coroutine owns
// its Parking, so a task dropped while it waits leaves nothing behind here but an expired pointer.
struct Wakers {
  std::vector<std::weak_ptr<Parking>> parked;
  std::condition_variable blocked;

  void wake_all() {
    for (auto& weak : parked) {
      if (auto parking = weak.lock()) parking->wake();
    }
    parked.clear();
    blocked.notify_all();
  }
  void forget(const std::shared_ptr<Parking>& parking) {
    std::erase_if(parked, [&](const std::weak_ptr<Parking>& weak) {
      auto alive = weak.lock();
      return !alive || alive == parking;
    });
  }
};

// Waits until `ready()` holds (checked with the state's mutex held), the deadline passes or the task is
// cancelled; answers whether it holds. `State` has `mutex` and `wakers`.
template <typename State, typename Ready>
asio::awaitable<bool> wait_until(State& state, Ready ready, std::optional<TimePoint> deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto parking = std::make_shared<Parking>(executor, deadline);
    {
      std::lock_guard lock(state.mutex);
      if (ready()) co_return true;
      if (passed(deadline)) co_return false;
      state.wakers.parked.push_back(parking);
    }
    bool running = co_await parking->park();
    std::lock_guard lock(state.mutex);
    state.wakers.forget(parking);
    if (ready()) co_return true;
    if (!running) co_return false;
  }
}

// The blocking form of wait_until, for plain threads; the lock stays held on return.
template <typename State, typename Ready>
bool block_until(State& state, std::unique_lock<std::mutex>& lock, Ready ready,
                 std::optional<TimePoint> deadline) {
  if (!deadline) {
    state.wakers.blocked.wait(lock, ready);
    return true;
  }
  return state.wakers.blocked.wait_until(lock, *deadline, ready);
}

// The sending end of a channel: dropping it closes the channel and wakes every waiter. `State` has `mutex`,
// `closed` and `wakers`.
template <typename State>
class SendingEnd {
 public:
  SendingEnd(SendingEnd&&) noexcept = default;
  SendingEnd& operator=(SendingEnd&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SendingEnd() { close(); }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wakers.wake_all();
    state_.reset();
  }

 protected:
  explicit SendingEnd(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Owns the runtime thread and the blocking pool. Tasks run on the one runtime thread, so two tasks never run
// at the same time; everything that blocks belongs on the pool. Destroying the Runtime stops both and drops
// the tasks that have not finished.
class Runtime {
 public:
  struct Options {
    std::size_t blocking_threads = 8;  // at most this many blocking calls run at once; the others queue
  };
  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Starts a task; callable from any thread. An exception that escapes the task is logged and ends only it.
  void spawn(asio::awaitable<void> task);

  // Runs `fn` on the blocking pool; awaiting gives its result, or nothing when it threw (logged). For a `fn`
  // returning void the answer is true when it returned normally.
  template <typename F>
  auto spawn_blocking(F fn);

  // The hop to the main thread. The shell installs the hook (it answers false when its loop is gone);
  // post_to_main may be called from any thread and answers false when the work could not be posted.
  void set_main_hook(std::function<bool(std::function<void()>)> hook);
  bool post_to_main(std::function<void()> work);

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::mutex hook_mutex_;
  std::function<bool(std::function<void()>)> main_hook_;  // guarded by hook_mutex_
  std::thread thread_;
};

// Waits `duration` without holding a thread. Cancelling the task interrupts it with asio's operation_aborted.
asio::awaitable<void> sleep_for(Duration duration);

// One value, sent once from any thread, received by one awaiting task or blocked thread.
//   auto [tx, rx] = Oneshot<int>::channel();
template <typename T>
class Oneshot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;  // the sender sent or was dropped
    detail::Wakers wakers;
  };

 public:
  class Sender : public detail::SendingEnd<State> {
   public:
    // Delivers the value; false when it was already sent or nobody can receive it any more (it is dropped).
    bool send(T value) {
      if (!this->state_) return false;
      auto state = std::move(this->state_);
      std::lock_guard lock(state->mutex);
      bool receiver_alive = state.use_count() > 1;
      if (receiver_alive) state->value = std::move(value);
      state->closed = true;
      state->wakers.wake_all();
      return receiver_alive;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : detail::SendingEnd<State>(std::move(state)) {}
  };

  class Receiver {
   public:
    // The value; nothing when the sender was dropped without sending, the limit passed, or the task was
    // cancelled.
    asio::awaitable<std::optional<T>> receive(std::optional<Duration> limit = std::nullopt) {
      auto& state = *state_;
      co_await detail::wait_until(
          state, [&state] { return state.closed; }, detail::deadline_after(limit));
      std::lock_guard lock(state.mutex);
      co_return take();
    }
    // The blocking form, for plain threads.
    std::optional<T> wait_for(std::optional<Duration> limit = std::nullopt) {
      auto& state = *state_;
      std::unique_lock lock(state.mutex);
      detail::block_until(
          state, lock, [&state] { return state.closed; }, detail::deadline_after(limit));
      return take();
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take() { return std::exchange(state_->value, std::nullopt); }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

// The latest of a series of values with a closed state: one sender, any number of receivers, each of which
// can wait for a value newer than the last one it looked at.
//   auto [tx, rx] = Watch<std::optional<Decision>>::channel(std::nullopt);
template <typename T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;  // the sender was dropped or closed
    detail::Wakers wakers;
  };

 public:
  class Receiver {
   public:
    // The current value; it counts as seen.
    T get() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    bool closed() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed;
    }
    // Waits for a value newer than the last one seen: true when there is one (read it with get()), false when
    // the channel closed first, the limit passed or the task was cancelled.
    asio::awaitable<bool> changed(std::optional<Duration> limit = std::nullopt) {
      auto& state = *state_;
      auto seen = seen_;
      co_return co_await detail::wait_until(
          state, [&state, seen] { return state.version != seen || state.closed; },
          detail::deadline_after(limit)) &&
          fresh();
    }
    // The blocking form, for plain threads.
    bool changed_within(std::optional<Duration> limit = std::nullopt) {
      auto& state = *state_;
      std::unique_lock lock(state.mutex);
      detail::block_until(
          state, lock, [&] { return state.version != seen_ || state.closed; }, detail::deadline_after(limit));
      return state.version != seen_;
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}
    bool fresh() {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  class Sender : public detail::SendingEnd<State> {
   public:
    // Replaces the value and wakes every receiver; callable from any thread.
    void send(T value) {
      if (!this->state_) return;
      std::lock_guard lock(this->state_->mutex);
      this->state_->value = std::move(value);
      ++this->state_->version;
      this->state_->wakers.wake_all();
    }
    // A new receiver that has seen the current value.
    Receiver subscribe() const {
      std::lock_guard lock(this->state_->mutex);
      return Receiver(this->state_, this->state_->version);
    }
    // close(): ends the series; receivers keep the last value and stop waiting. Dropping the sender does the
    // same.

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : detail::SendingEnd<State>(std::move(state)) {}
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<State>(std::move(initial));
    return {Sender(state), Receiver(state, 0)};
  }
};

// A lock for tasks (a semaphore with one permit): waiting for it never holds a thread, and the permit goes to
// the waiters in the order they asked. It cannot be poisoned.
class AsyncMutex {
  struct Waiter;
  struct State;

 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  // The permit, or nothing when the limit passed (or the task was cancelled) before it was free.
  asio::awaitable<std::optional<Guard>> lock(std::optional<Duration> limit = std::nullopt);
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<State> state_;
};

// Runs `task` with a time limit. When the limit passes first the task is cancelled and the answer is nothing
// at once; whatever the task still delivers afterwards is dropped. For a task of void the answer is true when
// it finished in time. A task that ends with an exception answers nothing (the exception is logged).
template <typename T>
asio::awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_deadline(
    asio::awaitable<T> task, Duration limit) {
  using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = Oneshot<Value>::channel();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      executor,
      [](asio::awaitable<T> task, typename Oneshot<Value>::Sender sender,
         std::shared_ptr<asio::cancellation_signal>) -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            sender.send(true);
          } else {
            sender.send(co_await std::move(task));
          }
        } catch (...) {
          report_task_exception(std::current_exception(), "a task with a deadline");
        }
      }(std::move(task), std::move(sender), cancel),
      asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  auto answer = co_await receiver.receive(limit);
  // Only the time limit (or our own cancellation) leaves the task running; stop it. Emitting from the task's
  // own executor keeps the signal and the task on one thread.
  if (!answer) cancel->emit(asio::cancellation_type::terminal);
  if constexpr (std::is_void_v<T>) {
    co_return answer.has_value();
  } else {
    co_return answer;
  }
}

template <typename F>
auto Runtime::spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Answer = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  // Plain handlers rather than nested coroutines: the function runs on a pool thread, then the awaiting task
  // resumes on its own executor, which is kept busy (tracked) meanwhile.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      [](auto handler, asio::thread_pool& pool, F fn) {
        auto resume_on =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), resume_on, fn = std::move(fn)]() mutable {
          Answer answer{};
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              answer = true;
            } else {
              answer = Answer(fn());
            }
          } catch (...) {
            report_task_exception(std::current_exception(), "a blocking task");
          }
          asio::post(resume_on, [handler = std::move(handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
          });
        });
      },
      asio::use_awaitable, std::ref(pool_), std::move(fn));
}

}  // namespace corvinex::runtime
