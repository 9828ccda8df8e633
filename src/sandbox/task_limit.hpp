// How many tasks (processes and threads alike) one launch may hold. The program, its proxies and every other
// launch run as the same user and count against the same process limit, so one launch gets only a share.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace corvinex::sandbox {

// A quarter of the user's process limit leaves three quarters for the program's own threads (a proxy thread
// for each connection of each launch), the other launches, and whatever else the user runs. Never more than
// kLaunchTasksMost, which a real CLI does not come near: a node-based CLI holds 10 to 20 threads and runs
// each tool as a process of its own, with threads of its own. Never fewer than kLaunchTasksLeast, below
// which such a CLI with a tool or two running would fail to start them; under a limit that small the user's
// own limit is the tighter bound anyway.
inline constexpr std::uint64_t kLaunchTasksShare = 4;
inline constexpr std::uint64_t kLaunchTasksLeast = 128;
inline constexpr std::uint64_t kLaunchTasksMost = 1024;

// The bound for a user whose (soft) process limit is `limit`.
constexpr std::uint64_t launch_tasks(rlim_t limit) {
  if (limit == RLIM_INFINITY) return kLaunchTasksMost;
  return std::clamp<std::uint64_t>(limit / kLaunchTasksShare, kLaunchTasksLeast, kLaunchTasksMost);
}

// The bound under this process's own limit, which the launches inherit.
inline std::uint64_t launch_tasks() {
  rlimit limit{};
  return launch_tasks(::getrlimit(RLIMIT_NPROC, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY);
}

}  // namespace corvinex::sandbox
