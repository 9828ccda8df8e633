#include "terminal/terminal_procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <string_view>

namespace corvinex::terminal {
namespace {

// The fields of /proc/PID/stat counted after the command name, which ends at the last ")" (the name itself
// may hold spaces and parentheses): state, ppid, pgrp, session, ..., starttime.
constexpr int kParentField = 1;
constexpr int kGroupField = 2;
constexpr int kSessionField = 3;
constexpr int kStartField = 19;

// Whether the process behind `pidfd` still exists (running or not yet reaped), so that its id, and the
// group and session named after it, cannot have been reused.
bool present(const Fd& pidfd) {
  return pidfd && ::pidfd_send_signal(pidfd.get(), 0, nullptr, 0) == 0;
}

void send(const Fd& pidfd, int signal) {
  if (pidfd) ::pidfd_send_signal(pidfd.get(), signal, nullptr, 0);
}

bool same_process(const TrackedProcess& entry) {
  auto record = process_record(entry.pid);
  return record && record->start == entry.start && present(entry.pidfd);
}

bool already_tracked(const std::vector<TrackedProcess>& tracked, const ProcessRecord& record) {
  return std::any_of(tracked.begin(), tracked.end(), [&](const TrackedProcess& entry) {
    return entry.pid == record.pid && entry.start == record.start;
  });
}

void signal_all(Guarded<Procs>& guarded, int signal) {
  auto guard = guarded.lock();
  if (!guard) return;
  Procs& procs = **guard;
  procs.track();
  if (procs.leader && !procs.exited && present(procs.leader_pidfd)) ::kill(-*procs.leader, signal);
  procs.drop_gone();
  for (const auto& entry : procs.tracked) send(entry.pidfd, signal);
}

}  // namespace

std::optional<ProcessRecord> process_record(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char buffer[4096];
  std::size_t size = 0;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0 || (size += static_cast<std::size_t>(n)) == sizeof buffer) break;
  }
  std::string_view text(buffer, size);
  auto name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  text.remove_prefix(name_end + 1);

  ProcessRecord record;
  record.pid = pid;
  std::uint64_t start_ticks = 0;
  int found = 0;
  for (int field = 0; field <= kStartField; ++field) {
    auto begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);
    auto end = std::min(text.find(' '), text.size());
    std::string_view token = text.substr(0, end);
    text.remove_prefix(end);
    auto read = [&](auto& out) {
      auto [ptr, error] = std::from_chars(token.data(), token.data() + token.size(), out);
      if (error == std::errc() && ptr == token.data() + token.size()) ++found;
    };
    if (field == kParentField) read(record.parent);
    if (field == kGroupField) read(record.group);
    if (field == kSessionField) read(record.session);
    if (field == kStartField) read(start_ticks);
  }
  if (found != 4) return std::nullopt;
  static const std::uint64_t ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  record.start.seconds = start_ticks / ticks_per_second;
  record.start.microseconds = start_ticks % ticks_per_second * 1000000 / ticks_per_second;
  return record;
}

std::vector<ProcessRecord> processes() {
  std::vector<ProcessRecord> list;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return list;
  while (dirent* entry = ::readdir(proc.get())) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [ptr, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    if (auto record = process_record(pid)) list.push_back(*record);
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return list;
}

SharedProcs group(std::optional<pid_t> pid, std::optional<pid_t> keeper) {
  auto procs = std::make_shared<Guarded<Procs>>("Process tracker unavailable");
  auto guard = procs->lock();
  if (pid && *pid >= 2) {
    (*guard)->leader = *pid;
    (*guard)->leader_pidfd.reset(::pidfd_open(*pid, 0));
  }
  if (keeper && *keeper >= 2) {
    (*guard)->keeper = *keeper;
    (*guard)->keeper_pidfd.reset(::pidfd_open(*keeper, 0));
  }
  return procs;
}

void Procs::drop_gone() {
  std::erase_if(tracked, [](const TrackedProcess& entry) { return !same_process(entry); });
}

void Procs::track() {
  drop_gone();
  if (!leader) return;
  // A reaped leader's id may already name an unrelated process: its group and session prove nothing. The
  // keeper is a child of ours that is reaped only when the terminal is dropped, so its id stays its own.
  const bool by_leader = !exited && present(leader_pidfd);
  const bool by_keeper = keeper && present(keeper_pidfd);
  if (!by_leader && !by_keeper) return;
  auto list = processes();

  std::set<pid_t> family;
  for (const auto& record : list) {
    if ((by_leader && record.pid == *leader) || (by_keeper && record.pid == *keeper) ||
        already_tracked(tracked, record))
      family.insert(record.pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& record : list) {
      if (record.pid < 2 || family.count(record.pid)) continue;
      if (family.count(record.parent) ||
          (by_leader && (record.group == *leader || record.session == *leader))) {
        family.insert(record.pid);
        grew = true;
      }
    }
  }
  for (const auto& record : list) {
    if (record.pid == *leader || (keeper && record.pid == *keeper) || !family.count(record.pid) ||
        already_tracked(tracked, record))
      continue;
    // The pidfd names whatever holds the id now; it is kept only when the start time still matches after
    // it was opened, so it holds exactly the process that was listed.
    TrackedProcess entry{record.pid, record.start, Fd(::pidfd_open(record.pid, 0))};
    if (entry.pidfd && same_process(entry)) tracked.push_back(std::move(entry));
  }
}

void hang_up(Guarded<Procs>& procs) {
  signal_all(procs, SIGHUP);
}

void kill(Guarded<Procs>& procs) {
  signal_all(procs, SIGKILL);
}

}  // namespace corvinex::terminal
