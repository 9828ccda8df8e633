// A pids control group of the program's own for one launch: it bounds the tasks a launch may hold where the
// user's process limit cannot, since the kernel never counts root's tasks against that limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace corvinex::sandbox {

// This process's own control group in a hierarchy that holds the pids controller: a folder of a cgroup2 mount
// (`unified`) or of a cgroup mount with the pids option.
struct PidsHierarchy {
  std::filesystem::path folder;
  bool unified = false;
  bool operator==(const PidsHierarchy&) const = default;
};

// The hierarchies that may hold the pids controller, from the texts of /proc/self/mountinfo and
// /proc/self/cgroup, the pids mount of the first kind first. A cgroup2 mount is listed whatever controllers
// it holds; `TaskGroup::make` finds out whether pids is one of them.
std::vector<PidsHierarchy> pids_hierarchies(std::string_view mountinfo, std::string_view own_groups);

class TaskGroup {
 public:
  // A new group for one launch that holds at most `tasks` tasks, made below this process's own group in the
  // first of `hierarchies` (by default the ones of this process) whose pids controller this process may use.
  // Nothing when there is none. Groups of the same name pattern whose program has ended are removed first.
  static std::optional<TaskGroup> make(std::uint64_t tasks);
  static std::optional<TaskGroup> make(std::uint64_t tasks, const std::vector<PidsHierarchy>& hierarchies);

  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&& other) noexcept;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // What still runs in the group is killed, and the group removed.
  ~TaskGroup();

  // The file through which a started process joins it, open for writing: the process writes "0" to it
  // (proc::Command::cgroup_fd). In a cgroup v1 hierarchy that is the group's tasks file, which moves the
  // writing thread alone: a process just forked has no other, and the kernel then moves it without the
  // system-wide lock that a write to cgroup.procs waits for (a grace period of the whole machine,
  // milliseconds at best and tens of them on a busy one, on every launch). In a cgroup2 hierarchy, whose
  // groups refuse a thread from another group, it is cgroup.procs.
  int joining() const { return joining_.get(); }
  std::filesystem::path path() const { return path_; }

  // "corvinex-launch-PID-START-": the groups of the program whose process PID started at START.
  static std::string name_prefix(pid_t pid, unsigned long long start);

 private:
  TaskGroup() = default;
  void release();

  Fd parent_;  // the folder the group was made in
  std::string name_;
  std::filesystem::path path_;
  Fd joining_;
};

}  // namespace corvinex::sandbox
