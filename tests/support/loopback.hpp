// A listening TCP socket on 127.0.0.1 with a port the kernel picks, for the test servers.
#pragma once

#include <cstdint>

namespace corvinex::testing {

// Returns the close-on-exec listening descriptor and sets `port`; throws when it cannot listen.
int listen_on_loopback(int backlog, std::uint16_t& port);

}  // namespace corvinex::testing
