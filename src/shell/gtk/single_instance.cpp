/*
 * Lets one process per user hold a set of folders and hands the arguments of later launches to it.
 * acquire locks a file in each usable folder; when another process already holds one, the
 * arguments go through that folder's socket instead. The holder then listens beside each of its
 * locks and watches all the sockets through one epoll descriptor, which accept_launch polls. The
 * lock has to come before the socket, because only its holder may remove and rebind the socket's
 * name.
 */
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/private_folder.hpp"

namespace corvinex::shell::gtk {

namespace {

constexpr std::size_t MAX_MESSAGE = 64 * 1024;
constexpr std::string_view LOCK_NAME = "instance.lock";
constexpr std::string_view SOCKET_NAME = "instance.sock";

// The socket is named through the held folder: the name is short whatever the folder's path, and it leads to
// the folder that was checked, not to one put in its place since.
Result<sockaddr_un> socket_address(int folder) {
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(SOCKET_NAME);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The bound leaves room for the terminating zero copied below: with Linux's 108-byte field, 107
  // characters still fit.
  if (path.size() >= sizeof address.sun_path) return fail("Runtime folder path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The folder must be ours and private: another user must neither plant the socket nor read the arguments.
Result<Fd> open_place(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error is not looked at, because a missing parent shows up when the folder itself is opened
  // next.
  std::filesystem::create_directories(folder.parent_path(), ec);
  auto opened = private_folder::open(folder, private_folder::Role::Private, true);
  if (opened) return std::move(*opened);
  log::diag("no single-instance lock in " + opened.error().text);
  if (opened.error().kind == private_folder::Refusal::Kind::Unmade)
    return fail("Cannot create the runtime folder");
  return fail("The runtime folder is not private");
}

// Sends each argument followed by a zero byte, so "a" and "bc" travel as five bytes and an empty
// argument survives as a lone zero. Closing the socket on return marks the end of the message.
// Success means the bytes were sent, not that the holder acted on them.
Result<void> forward(int folder, const std::vector<std::string>& args) {
  auto address = TRY(socket_address(folder));
  std::string message;
  for (const auto& arg : args) message.append(arg).push_back('\0');
  // The holder takes its lock before it listens, so a launch in between finds no socket yet. Hence
  // the repeated attempts, 50 ms apart; at least one is made.
  auto deadline = std::chrono::steady_clock::now() + SingleInstance::CONNECT_PATIENCE;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(std::string(SingleInstance::UNREACHABLE));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        // MSG_NOSIGNAL turns a vanished receiver into an error return instead of a signal that
        // would end this process. A send may take only part of the message, so the loop goes on
        // from `sent`.
        ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::string(SingleInstance::UNREACHABLE));
        sent += static_cast<std::size_t>(n);
      }
      return ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(SingleInstance::UNREACHABLE));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Compares device and inode, so two paths to one folder count as the same. If either cannot be
// read, they count as different.
bool same_folder(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& args) {
  return acquire(std::vector<std::filesystem::path>{folder}, args);
}

// There are three outcomes: an instance when this process is the holder, a null pointer when the
// arguments went to another one, and a failure. A place that cannot be used is passed over, and
// the first reason is reported only if no place could be locked.
Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::vector<std::filesystem::path>& places, const std::vector<std::string>& args) {
  std::vector<Fd> folders, locks;
  std::optional<std::string> passed_over;
  for (const auto& place : places) {
    auto folder = open_place(place);
    if (!folder) {
      if (!passed_over) passed_over = folder.error();
      continue;
    }
    // A flock belongs to the open file, not the process. Locking the same folder twice would
    // collide with our own lock and look like another instance, so a repeated place is skipped.
    if (std::any_of(folders.begin(), folders.end(),
                    [&](const Fd& held) { return same_folder(held.get(), folder->get()); }))
      continue;
    Fd lock(::openat(folder->get(), std::string(LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600));
    const char* refused = !lock ? "Cannot open the instance lock" : nullptr;
    // The kernel drops the lock when its last descriptor closes, even after a crash, so a lock
    // file left on disk does not block the next launch.
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        refused = "Cannot take the instance lock";
      } else {
        // One lock held elsewhere settles the matter: locks already taken in earlier places are
        // released on return. If the holder cannot be reached, acquire fails instead of starting a
        // second instance.
        TRY(forward(folder->get(), args));
        return std::unique_ptr<SingleInstance>();
      }
    }
    if (refused) {
      log::diag(std::string("no single-instance lock in ") + place.native() + ": " + refused);
      if (!passed_over) passed_over = refused;
      continue;
    }
    folders.push_back(std::move(*folder));
    locks.push_back(std::move(lock));
  }
  if (locks.empty()) return fail(passed_over.value_or("Cannot take the instance lock"));

  Fd watch(::epoll_create1(EPOLL_CLOEXEC));
  if (!watch) return fail("Cannot listen for second launches");
  std::vector<Fd> listeners;
  for (const auto& folder : folders) {
    // The lock is ours, so a socket left behind belongs to an instance that has ended.
    ::unlinkat(folder.get(), std::string(SOCKET_NAME).c_str(), 0);
    auto address = TRY(socket_address(folder.get()));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    epoll_event watched{};
    watched.events = EPOLLIN;
    // accept_launch reads this back to learn which listener has a launch waiting.
    watched.data.fd = listener.get();
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::epoll_ctl(watch.get(), EPOLL_CTL_ADD, listener.get(), &watched) != 0)
      return fail("Cannot listen for second launches");
    listeners.push_back(std::move(listener));
  }
  // The folder descriptors close on return. They were needed to reach the names inside; the open
  // locks and bound sockets work without them.
  return std::unique_ptr<SingleInstance>(
      new SingleInstance(std::move(locks), std::move(listeners), std::move(watch)));
}

// Takes at most one launch per call; others stay pending for the next. An empty list is a launch
// without arguments, whereas no value means nothing was waiting or the message was dropped.
std::optional<std::vector<std::string>> SingleInstance::accept_launch() const {
  epoll_event ready{};
  if (::epoll_wait(watch_.get(), &ready, 1, 0) != 1) return std::nullopt;
  Fd peer(::accept4(ready.data.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies the peer's user id, and a connection from a different user is dropped
  // unread.
  if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.uid != ::geteuid())
    return std::nullopt;
  // A launch sends its few arguments at once; a peer that stalls must not hold the main thread.
  timeval timeout{1, 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The one-second timeout ends up here as well, so a message cut short is discarded whole.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > MAX_MESSAGE) return std::nullopt;
  }
  std::vector<std::string> args;
  for (std::size_t start = 0; start < message.size();) {
    std::size_t end = message.find('\0', start);
    // Every argument must end in a zero byte. "a", zero, "bc" without a final zero is refused
    // entirely rather than yielding just "a".
    if (end == std::string::npos) return std::nullopt;
    args.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace corvinex::shell::gtk
