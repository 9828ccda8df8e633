#include "support/small_writes.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "support/cpu_time.hpp"
#include "support/loopback.hpp"

namespace corvinex::testing {

PieceWriter::PieceWriter(std::size_t piece) {
  listener_ = Fd(listen_on_loopback(1, port_));
  thread_ = std::thread([this, piece] {
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    int one = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{0, 100000};  // a blocked write gives up now and then to look at `done_`
    ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string bytes(piece, 'p');
    while (!done_) {
      if (::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    }
  });
}

PieceWriter::~PieceWriter() {
  done_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that never got its connection
  thread_.join();
}

double PieceWriter::cpu_seconds() { return thread_cpu_seconds(thread_); }

}  // namespace corvinex::testing
