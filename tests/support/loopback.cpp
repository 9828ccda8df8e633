/*
 * Opens a listening IPv4 TCP socket on a free port the kernel picks; the caller owns the returned
 * descriptor, and failures throw std::runtime_error.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvinex::testing {

int listen_on_loopback(int backlog, std::uint16_t& port) {
  return listen_on("127.0.0.1", backlog, port);
}

int listen_on(const std::string& ipv4, int backlog, std::uint16_t& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves sin_port at 0, which makes bind choose a free port; the incoming value of
  // `port` is never read.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("not an IPv4 address: " + ipv4);
  }
  socklen_t size = sizeof address;
  // The order matters: getsockname overwrites `address` with the bound one, the only source of the
  // chosen port.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("cannot listen on " + ipv4);
  }
  // Reached only on success, so a throw leaves `port` untouched.
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace corvinex::testing
