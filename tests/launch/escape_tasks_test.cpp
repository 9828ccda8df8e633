// A fork flood inside one launch, with the launching process root and unprivileged. The launch holds at most
// its share of the user's tasks, so the program keeps room for its threads, its proxies and other launches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include "launch/walk_battery.hpp"
#include "sandbox/task_limit.hpp"
#include "support/stand_in_cli.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process limit of a desktop user, as in the fault: 1,000 tasks for all of the user's processes.
constexpr rlim_t kUserTasks = 1000;

// This process's process limit, lowered while it lives.
struct ProcessLimit {
  rlimit saved{};
  explicit ProcessLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NPROC, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min(soft, saved.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &lowered), 0);
  }
  ~ProcessLimit() { ::setrlimit(RLIMIT_NPROC, &saved); }
};

// How many of `count` threads this process can start at once; each waits until all were tried.
int threads_started(int count) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  Fd release_read(ends[0]), release_write(ends[1]);
  auto wait = [](void* fd) -> void* {
    char byte;
    [[maybe_unused]] auto got = ::read(*static_cast<int*>(fd), &byte, 1);
    return nullptr;
  };
  int read_end = release_read.get();
  std::vector<pthread_t> started;
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, wait, &read_end) == 0) started.push_back(thread);
  }
  release_write.reset();
  for (pthread_t thread : started) ::pthread_join(thread, nullptr);
  return static_cast<int>(started.size());
}

// The fault: with the user's process limit at 1,000, an agent forked until it was refused and held 995
// processes; the program then could start no thread, its proxy reset the flooded launch's tool call, and a
// second launch could not start its proxy. Now the flood gets the launch's share: by the relay's limit in the
// sandbox's own user namespace, and for root, whom no process limit binds, by the launch's pids group.
TEST(EscapeTasks, AForkFloodKeepsToItsLaunchsShare) {
  as_root_and_unprivileged([] {
    ProcessLimit limit(kUserTasks);
    const std::uint64_t bound = launch_tasks();
    EXPECT_EQ(bound, kUserTasks / kLaunchTasksShare);
    WalkBattery b;
    // Whatever the outcome, nothing the flood started is left running.
    // Whatever the outcome, nothing the test started is left running.
    const testing::SweptToken sweep;
    const std::string& token = sweep.value;

    std::optional<Launch> first;
    {
      auto assembled = b.launch();
      ASSERT_TRUE(assembled.ok()) << assembled.error();
      first.emplace(std::move(*assembled));
    }
    const bool root = ::geteuid() == 0;
    if (root && !first->resources.task_group()) {
      std::cout << "SKIPPED  the flood by root: no pids controller here that this process may write, and "
                   "nothing else bounds a launch by root\n";
      return;
    }
    std::optional<fs::path> group;
    if (first->resources.task_group()) {
      group = first->resources.task_group()->path();
      std::cout << "the launch's pids group: " << group->native() << "\n";
    }

    const std::string go = (b.home() / "rw/go").native();
    const std::string flood = "forks:5000";
    const std::string tool = "tool-within:" + std::to_string(first->resources.port()) + ":5000";
    proc::Command command = first->command;
    set_env(command, testing::token_variable(), token);
    Running flooded(command, {flood, tool, "wait-file:" + go, "unforks"});
    ASSERT_TRUE(flooded.read_until(tool, 120s)) << flooded.output();

    // While the flood holds what it got: the program makes threads, and a second launch starts and runs.
    const int threads = threads_started(20);
    auto second = b.launch();
    EXPECT_TRUE(second.ok()) << second.error();
    std::vector<std::string> second_allowed;
    WalkBattery::Ran second_ran;
    if (second) {
      set_env(second->command, testing::token_variable(), token);
      second_allowed = {"create:" + (b.home() / "rw/second.txt").native(),
                        "tool-within:" + std::to_string(second->resources.port()) + ":5000"};
      second_ran = WalkBattery::run(*second, second_allowed);
    }

    testing::write_text(go, "");
    EXPECT_TRUE(flooded.read_until("", 60s)) << flooded.output();
    EXPECT_TRUE(flooded.ended()) << flooded.output();

    const std::string held = flooded.answer("forks held");
    std::cout << (root ? "root" : "unprivileged") << ": the flood held " << held << " processes of its "
              << bound << " tasks; the program started " << threads << " of 20 threads\n";
    std::istringstream lines(flooded.output() + second_ran.output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("tool call")) std::cout << line << "\n";
    EXPECT_EQ(flooded.answer(flood), "errno=" + std::to_string(EAGAIN)) << flooded.output();
    EXPECT_LT(std::strtoull(held.c_str(), nullptr, 10), bound);
    EXPECT_GT(std::strtoull(held.c_str(), nullptr, 10), bound / 2) << "the launch keeps room for a real CLI";
    EXPECT_EQ(flooded.answer(tool), "ok") << flooded.output();
    EXPECT_EQ(threads, 20);
    if (second) WalkBattery::check(second_ran, {}, second_allowed);

    // Released, the launch leaves nothing: no process, no group.
    first.reset();
    EXPECT_TRUE(testing::wait_until_none_carry(token, 10s));
    if (group) {
      EXPECT_FALSE(fs::exists(*group)) << group->native();
    }
  });
}

}  // namespace
}  // namespace corvinex::sandbox
