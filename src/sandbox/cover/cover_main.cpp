// The first program of a sandbox whose launch covers files or walked trees: it hands the sandbox's mount
// namespace to the program over the channel it was given, waits until every file is covered and the trees are
// found as they were judged, then becomes the relay. Nothing of the sandbox runs before that, and the channel
// does not reach the relay or the CLI.
//
// Usage: corvinex-cover CHANNEL PROGRAM [ARGUMENT...]
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/fd_passing.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    dprintf(2, "usage: corvinex-cover CHANNEL PROGRAM [ARGUMENT...]\n");
    return 125;
  }
  char* end = nullptr;
  const long channel = strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || channel < 3 || channel > 65535) {
    dprintf(2, "corvinex-cover: bad channel\n");
    return 125;
  }
  const int fd = static_cast<int>(channel);
  const int mounts = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) {
    dprintf(2, "corvinex-cover: cannot open the mount namespace: %s\n", strerror(errno));
    return 125;
  }
  const char ask = 'c';
  const ssize_t sent = corvinex::fd_passing::send(fd, &ask, 1, mounts);
  // 'y', or 'n' followed by what stopped the covers.
  char answer[8192];
  ssize_t got = -1;
  if (sent == 1) {
    while ((got = recv(fd, answer, sizeof answer - 1, 0)) < 0 && errno == EINTR) {
    }
  }
  close(mounts);
  close(fd);
  if (got < 1 || answer[0] != 'y') {
    answer[got > 1 ? got : 1] = '\0';
    dprintf(2, "corvinex-cover: the sandbox cannot start%s%s\n", got > 1 ? ": " : "", answer + 1);
    return 125;
  }
  execv(argv[2], argv + 2);
  dprintf(2, "corvinex-cover: cannot start %s: %s\n", argv[2], strerror(errno));
  return 127;
}
