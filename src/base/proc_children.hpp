// The children of a process, read from /proc: for the keeper, which kills what is below it, and for the
// program, which does the same for a keeper that no longer runs. Header only, allocates nothing.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace corvinex::proc {

// A process's parent and state letter ('Z' for one that ended and waits to be reaped), from /proc/PID/stat,
// and when it started (in clock ticks after the boot): with its id, what tells it from a later process.
struct Standing {
  pid_t parent = 0;
  char state = '?';
  unsigned long long start = 0;
};

inline bool standing(pid_t pid, Standing* out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // The state and the parent are the first fields after the command name, which ends at the last ")"; the
  // start is the twentieth.
  const char* name_end = strrchr(text, ')');
  long parent = 0;
  char state = '?';
  unsigned long long start = 0;
  if (!name_end ||
      sscanf(name_end + 1, " %c %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
             &state, &parent, &start) != 3)
    return false;
  out->parent = static_cast<pid_t>(parent);
  out->state = state;
  out->start = start;
  return true;
}

// The children of `parent` (with `living`, those that have not ended), at most `room` of them.
inline std::size_t children_of(pid_t parent, pid_t* out, std::size_t room, bool living) {
  std::size_t count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    Standing found;
    if (!standing(static_cast<pid_t>(pid), &found) || found.parent != parent) continue;
    if (living && found.state == 'Z') continue;
    if (count < room) out[count++] = static_cast<pid_t>(pid);
  }
  closedir(proc);
  return count;
}

}  // namespace corvinex::proc
