// Process tracking for terminals: finds every process a terminal's CLI started (through parent, group and
// session on /proc, and through the keeper the CLI was started below, to which whatever leaves the CLI's
// family comes) and hangs up or kills them all, through pidfds so that a reused process id is never hit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/guarded.hpp"

namespace corvinex::terminal {

// When a process started. Boot-relative: only ever compared, together with the process id, to tell a
// process from a later one that reused its id.
struct StartTime {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;

  friend bool operator==(const StartTime&, const StartTime&) = default;
};

// One entry of the system's process list, from /proc/PID/stat.
struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  StartTime start;
};

// A process found to belong to a terminal, held by a pidfd opened while its start time still matched.
struct TrackedProcess {
  pid_t pid = 0;
  StartTime start;
  Fd pidfd;
};

// The processes of one terminal. Behind its own lock, shared by the terminal's registry entry (or its stop
// thread) and its waiter thread; whoever reaps the leader sets `exited` in the same hold of the lock.
struct Procs {
  std::vector<TrackedProcess> tracked;  // the leader excluded
  std::optional<pid_t> leader;          // the CLI's process id, the id of its session and process group
  Fd leader_pidfd;                      // refuses every signal once the leader is reaped
  // The keeper the leader was started below, a child of this program: every process handed to it belongs to
  // the terminal, also after the leader has ended. Never signalled itself.
  std::optional<pid_t> keeper;
  Fd keeper_pidfd;
  // The leader has ended: its group is no longer signalled, and new processes are looked for only below the
  // keeper.
  bool exited = false;

  // Brings `tracked` up to date; the caller holds the lock. A process stays tracked after its parent is gone
  // or after it moved to another group or session, as long as it was seen once while connected.
  void track();
  // Drops every entry whose process is gone or whose id now names another process.
  void drop_gone();
};

using SharedProcs = std::shared_ptr<Guarded<Procs>>;

// A new tracker; `leader` is set only when `pid` is known and at least 2, `keeper` likewise.
SharedProcs group(std::optional<pid_t> pid, std::optional<pid_t> keeper = std::nullopt);

// The system's process list, in ascending id order; processes whose record cannot be read are left out.
std::vector<ProcessRecord> processes();
// One process's record, or nothing when it is gone or unreadable.
std::optional<ProcessRecord> process_record(pid_t pid);

// Send SIGHUP or SIGKILL to the leader's process group (while the leader is not reaped) and to every tracked
// process. Nothing happens when the tracker's lock is unusable; processes that are gone are skipped.
void hang_up(Guarded<Procs>& procs);
void kill(Guarded<Procs>& procs);

}  // namespace corvinex::terminal
