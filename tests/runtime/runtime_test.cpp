#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvinex::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a task on the runtime and blocks the test thread for its answer (at most 5 s).
template <typename T>
T run_task(Runtime& runtime, asio::awaitable<T> task) {
  auto [sender, receiver] = Oneshot<T>::channel();
  runtime.spawn([](asio::awaitable<T> task, typename Oneshot<T>::Sender sender) -> asio::awaitable<void> {
    sender.send(co_await std::move(task));
  }(std::move(task), std::move(sender)));
  auto answer = receiver.wait_for(5s);
  if (!answer) throw std::runtime_error("the task did not answer");
  return std::move(*answer);
}

TEST(Runtime, SpawnBlockingRunsOnTheBoundedPool) {
  Runtime runtime({.blocking_threads = 2});
  auto answer = run_task(runtime, [](Runtime& runtime) -> asio::awaitable<std::string> {
    bool on_runtime = runtime.on_runtime_thread();
    auto value = co_await runtime.spawn_blocking([&] { return runtime.on_runtime_thread() ? 0 : 42; });
    auto thrown = co_await runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    auto done = co_await runtime.spawn_blocking([] {});
    co_return std::to_string(on_runtime) + " " + std::to_string(value.value_or(-1)) + " " +
        std::to_string(thrown.has_value()) + " " + std::to_string(done);
  }(runtime));
  EXPECT_EQ(answer, "1 42 0 1");

  // Four blocking calls on two threads: never more than two at once, and the runtime stays responsive.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto busy = [&] {
    int now = ++running;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(60ms);
    --running;
  };
  auto start = Clock::now();
  int finished = run_task(runtime, [](Runtime& runtime, decltype(busy) busy) -> asio::awaitable<int> {
    auto [sender, receiver] = Oneshot<int>::channel();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto shared_sender = std::make_shared<Oneshot<int>::Sender>(std::move(sender));
    for (int i = 0; i < 4; ++i) {
      runtime.spawn([](Runtime& runtime, decltype(busy) busy, std::shared_ptr<std::atomic<int>> count,
                       std::shared_ptr<Oneshot<int>::Sender> sender) -> asio::awaitable<void> {
        co_await runtime.spawn_blocking(busy);
        if (++*count == 4) sender->send(4);
      }(runtime, busy, count, shared_sender));
    }
    co_return (co_await receiver.receive()).value_or(0);
  }(runtime, busy));
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(most.load(), 2);
  EXPECT_GE(Clock::now() - start, 110ms);
}

TEST(Runtime, WithDeadlineCancelsOnTimeAndDropsALateAnswer) {
  Runtime runtime;
  // A task that honours cancellation is stopped at the deadline: the code after its sleep never runs and its
  // frame is gone soon after (without the cancellation it would sleep on for ten seconds).
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  };
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  auto timed_out = run_task(runtime,
                            [](std::shared_ptr<std::atomic<bool>> reached_end,
                               std::shared_ptr<std::atomic<bool>> stopped) -> asio::awaitable<bool> {
                              auto answer = co_await with_deadline(
                                  [](std::shared_ptr<std::atomic<bool>> reached_end,
                                     std::shared_ptr<std::atomic<bool>> stopped) -> asio::awaitable<int> {
                                    Mark mark{stopped};
                                    co_await sleep_for(10s);
                                    *reached_end = true;
                                    co_return 1;
                                  }(reached_end, stopped),
                                  50ms);
                              co_return answer.has_value();
                            }(reached_end, stopped));
  EXPECT_FALSE(timed_out);
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_LT(Clock::now() - start, 2s);
  for (int i = 0; i < 200 && !*stopped; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(*reached_end);

  // A task that cannot be interrupted (a blocking call) still gives way on time; its answer goes nowhere.
  auto late_done = std::make_shared<std::atomic<bool>>(false);
  auto late = run_task(
      runtime, [](Runtime& runtime, std::shared_ptr<std::atomic<bool>> late_done) -> asio::awaitable<int> {
        auto answer = co_await with_deadline(
            [](Runtime& runtime, std::shared_ptr<std::atomic<bool>> late_done) -> asio::awaitable<int> {
              auto slow = [late_done] {
                std::this_thread::sleep_for(300ms);
                *late_done = true;
                return 7;
              };
              auto value = co_await runtime.spawn_blocking(std::move(slow));
              co_return value.value_or(-1);
            }(runtime, late_done),
            50ms);
        co_return answer.value_or(0);
      }(runtime, late_done));
  EXPECT_EQ(late, 0);
  EXPECT_FALSE(*late_done);  // answered before the blocking call ended
  for (int i = 0; i < 600 && !*late_done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*late_done);  // it did run to its end, and nothing received its answer

  // In time: the answer passes through; a void task answers true.
  auto quick = run_task(runtime, []() -> asio::awaitable<std::string> {
    auto value = co_await with_deadline([]() -> asio::awaitable<int> { co_return 5; }(), 1s);
    auto finished = co_await with_deadline(sleep_for(1ms), 1s);
    co_return std::to_string(value.value_or(0)) + std::to_string(finished);
  }());
  EXPECT_EQ(quick, "51");
}

TEST(Channels, OneshotFromAnyThread) {
  Runtime runtime;
  {
    auto [sender, receiver] = Oneshot<std::string>::channel();
    std::thread other([sender = std::move(sender)]() mutable {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(sender.send("hello"));
    });
    auto got = run_task(runtime, [](Oneshot<std::string>::Receiver receiver) -> asio::awaitable<std::string> {
      co_return (co_await receiver.receive()).value_or("none");
    }(std::move(receiver)));
    other.join();
    EXPECT_EQ(got, "hello");
  }
  {
    // A sender dropped without sending ends the wait with nothing, async and blocking alike.
    auto [sender, receiver] = Oneshot<int>::channel();
    std::thread([sender = std::move(sender)] { std::this_thread::sleep_for(20ms); }).detach();
    EXPECT_FALSE(receiver.wait_for(5s).has_value());
    auto [sender2, receiver2] = Oneshot<int>::channel();
    auto start = Clock::now();
    EXPECT_FALSE(receiver2.wait_for(30ms).has_value());
    EXPECT_GE(Clock::now() - start, 30ms);
    auto timed = run_task(runtime, [](Oneshot<int>::Receiver receiver) -> asio::awaitable<bool> {
      co_return (co_await receiver.receive(20ms)).has_value();
    }(std::move(receiver2)));
    EXPECT_FALSE(timed);
    EXPECT_FALSE(sender2.send(1));  // the receiver is gone: the value is dropped
  }
}

TEST(Channels, WatchKeepsTheLatestValueAndCloses) {
  Runtime runtime;
  auto [sender, receiver] = Watch<int>::channel(0);
  auto follower = sender.subscribe();
  std::thread feeder([&sender] {
    std::this_thread::sleep_for(20ms);
    sender.send(1);
    sender.send(2);
  });
  auto seen = run_task(runtime, [](Watch<int>::Receiver receiver) -> asio::awaitable<int> {
    if (!co_await receiver.changed(5s)) co_return -1;
    co_await sleep_for(30ms);  // both values have been sent by now: only the latest is there
    co_return receiver.get();
  }(receiver));
  feeder.join();
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(follower.changed_within(1s));
  EXPECT_EQ(follower.get(), 2);
  EXPECT_FALSE(follower.changed_within(20ms));

  std::thread closer([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    sender.send(3);
    sender.close();
  });
  EXPECT_TRUE(follower.changed_within(5s));
  EXPECT_EQ(follower.get(), 3);
  EXPECT_FALSE(follower.changed_within(5s));  // closed: returns at once, no new value
  EXPECT_TRUE(follower.closed());
  closer.join();
  auto after_close = run_task(runtime, [](Watch<int>::Receiver receiver) -> asio::awaitable<int> {
    bool changed = co_await receiver.changed(5s);  // still sees 3 as new: it never looked
    int value = receiver.get();
    bool again = co_await receiver.changed(5s);
    co_return value * 100 + changed * 10 + again;
  }(receiver));
  EXPECT_EQ(after_close, 310);
}

TEST(Channels, AsyncMutexDeadlineOrderAndCancellation) {
  Runtime runtime;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  auto start = Clock::now();
  auto late = run_task(runtime, [](AsyncMutex& mutex) -> asio::awaitable<bool> {
    co_return (co_await mutex.lock(40ms)).has_value();
  }(mutex));
  EXPECT_FALSE(late);
  EXPECT_GE(Clock::now() - start, 40ms);

  // Waiters get the permit in the order they asked; one that is cancelled while waiting does not swallow it.
  auto order = std::make_shared<std::string>();
  auto [sender, receiver] = Oneshot<bool>::channel();
  auto finished = std::make_shared<Oneshot<bool>::Sender>(std::move(sender));
  auto waiter = [](AsyncMutex& mutex, std::shared_ptr<std::string> order, char name,
                   std::shared_ptr<Oneshot<bool>::Sender> finished) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock(5s);
    if (!guard) co_return;
    *order += name;
    co_await sleep_for(5ms);
    guard.reset();
    if (order->size() == 2) finished->send(true);
  };
  runtime.spawn(waiter(mutex, order, 'a', finished));
  runtime.spawn([](AsyncMutex& mutex) -> asio::awaitable<void> {
    co_await with_deadline(mutex.lock(), 20ms);  // gives up after 20 ms while queued second
  }(mutex));
  runtime.spawn(waiter(mutex, order, 'b', finished));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(*order, "");
  held.reset();
  EXPECT_TRUE(receiver.wait_for(5s).value_or(false));
  EXPECT_EQ(*order, "ab");
  EXPECT_TRUE(mutex.try_lock());  // the permit came back
}

TEST(Runtime, PostToMainUsesTheInstalledHook) {
  Runtime runtime;
  EXPECT_FALSE(runtime.post_to_main([] {}));

  // The test's stand-in for the shell's main loop: an io_context on a thread of its own.
  asio::io_context main_loop;
  auto work = asio::make_work_guard(main_loop);
  std::thread main_thread([&] { main_loop.run(); });
  runtime.set_main_hook([&](std::function<void()> fn) {
    asio::post(main_loop, std::move(fn));
    return true;
  });
  auto [sender, receiver] = Oneshot<std::thread::id>::channel();
  auto shared = std::make_shared<Oneshot<std::thread::id>::Sender>(std::move(sender));
  EXPECT_TRUE(runtime.post_to_main([shared] { shared->send(std::this_thread::get_id()); }));
  EXPECT_EQ(receiver.wait_for(5s), main_thread.get_id());
  work.reset();
  main_thread.join();
}

}  // namespace
}  // namespace corvinex::runtime
