/*
 * Opens a terminal's master and slave descriptors and wraps the master for reading, writing and
 * sizing. open_pty depends on its order of calls: the master is granted and unlocked before its
 * slave path is opened, and the size is set before the caller gets the pair. Readers and writers
 * each work on their own duplicate of the master's descriptor.
 */
#include "cli/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"

namespace corvinex::terminal {
namespace {

Result<Fd> duplicate(int fd, const char* message) {
  // The copy shares the master's open file description, so a flag such as O_NONBLOCK set through
  // one handle holds for the others too.
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(message);
  return copy;
}

winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}

}  // namespace

std::size_t PtyReader::read(std::span<char> buffer) {
  for (;;) {
    // `buffer` must not be empty: a read of size 0 returns 0, which a caller takes as the end of
    // the terminal.
    ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) {
      // A writer made the shared description non-blocking: wait for output instead.
      pollfd ready{fd_.get(), POLLIN, 0};
      // Waits without a limit; a hang-up wakes it too, and the read that follows then reports the
      // end.
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return 0;
      continue;
    }
    if (errno != EINTR) return 0;
  }
}

bool PtyWriter::write_all(std::string_view bytes) { return files::write_all(fd_.get(), bytes); }

Result<PtyReader> PtyMaster::reader() const {
  return PtyReader(TRY(duplicate(fd_.get(), "Cannot read PTY")));
}

Result<PtyWriter> PtyMaster::writer() const {
  return PtyWriter(TRY(duplicate(fd_.get(), "Cannot write PTY")));
}

Result<void> PtyMaster::resize(PtySize size) const {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail("Cannot resize PTY");
  return ok();
}

std::optional<PtySize> PtyMaster::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return PtySize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

std::optional<std::string> PtyMaster::slave_path() const {
  char name[128];
  if (::ptsname_r(fd_.get(), name, sizeof name) != 0) return std::nullopt;
  return std::string(name);
}

Result<PtyPair> open_pty(PtySize size) {
  // Not openpty/forkpty: they open descriptors without close-on-exec, which another thread's process start
  // could inherit in between.
  PtyMaster master(Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)));
  // A failed posix_openpt leaves a negative descriptor, and the short circuit keeps grantpt and
  // unlockpt from running on it.
  if (master.fd() < 0 || ::grantpt(master.fd()) != 0 || ::unlockpt(master.fd()) != 0)
    return fail("Cannot open PTY");
  auto path = master.slave_path();
  if (!path) return fail("Cannot open PTY");
  Fd slave(::open(path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return fail("Cannot open PTY");
  if (!master.resize(size)) return fail("Cannot open PTY");
  return PtyPair{std::move(master), std::move(slave)};
}

}  // namespace corvinex::terminal
