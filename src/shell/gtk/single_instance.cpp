#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvinex::shell::gtk {

namespace {

constexpr std::size_t MAX_MESSAGE = 64 * 1024;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return fail("Runtime folder path too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The folder must be ours and private: another user must neither plant the socket nor read the arguments.
Result<void> private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("Cannot create the runtime folder");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return fail("The runtime folder is not private");
  return ok();
}

Result<void> forward(const std::filesystem::path& socket_path, const std::vector<std::string>& args) {
  auto address = TRY(socket_address(socket_path));
  std::string message;
  for (const auto& arg : args) message.append(arg).push_back('\0');
  auto deadline = std::chrono::steady_clock::now() + SingleInstance::CONNECT_PATIENCE;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("Cannot reach the running instance");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("Cannot reach the running instance");
        sent += static_cast<std::size_t>(n);
      }
      return ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("Cannot reach the running instance");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& folder,
                                                                const std::vector<std::string>& args) {
  TRY(private_folder(folder));
  auto socket_path = folder / "instance.sock";
  Fd lock(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail("Cannot open the instance lock");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("Cannot take the instance lock");
    TRY(forward(socket_path, args));
    return std::unique_ptr<SingleInstance>();
  }
  // The lock is ours, so a socket left behind belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  auto address = TRY(socket_address(socket_path));
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return fail("Cannot listen for second launches");
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(listener)));
}

std::optional<std::vector<std::string>> SingleInstance::accept_launch() const {
  Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return std::nullopt;
  ucred credentials{};
  socklen_t length = sizeof credentials;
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
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > MAX_MESSAGE) return std::nullopt;
  }
  std::vector<std::string> args;
  for (std::size_t start = 0; start < message.size();) {
    std::size_t end = message.find('\0', start);
    if (end == std::string::npos) return std::nullopt;
    args.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace corvinex::shell::gtk
