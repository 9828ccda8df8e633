// A listening TCP socket on 127.0.0.1 with a port the kernel picks, for the test servers.
#pragma once

#include <cstdint>
#include <string>

namespace corvinex::testing {

// Returns the close-on-exec listening descriptor and sets `port`; throws when it cannot listen.
int listen_on_loopback(int backlog, std::uint16_t& port);
// The same on another IPv4 address of this host (one added to the loopback device of a test's own network
// namespace).
int listen_on(const std::string& ipv4, int backlog, std::uint16_t& port);

}  // namespace corvinex::testing
