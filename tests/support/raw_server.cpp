/*
 * Accepts one connection on a background thread, collects the request, hands it over through a
 * promise and then sends the prepared answer. The destructor writes to a stop pipe that the thread
 * polls along with its socket, then joins it. The request is handed over before the answer starts,
 * so a test can look at it while a slow answer is still being sent.
 */
#include "support/raw_server.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace corvinex::testing {

namespace {

// Waits until `fd` is readable or the stop pipe is; false on stop.
bool wait_readable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) continue;
    // Checked first, so a stop wins over data that is ready at the same time.
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
  }
}

std::size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // Lowercasing keeps the offsets, so the position fits the original head; 17 is the length of the
  // text searched for, line break included. strtoul skips the space before the number.
  return std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawServer::RawServer(std::string answer, std::chrono::milliseconds pace) {
  listener_ = listen_on_loopback(4, port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("raw server: cannot make its stop pipe");
  // Started last, since the thread uses the listener and the pipe at once.
  thread_ = std::thread([this, answer = std::move(answer), pace] { serve(answer, pace); });
}

RawServer::~RawServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // The byte is never read, so the pipe stays readable for each later poll. The descriptors may
  // close only after the join, as the thread still uses them.
  thread_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string RawServer::request(std::chrono::milliseconds limit) {
  if (request_.wait_for(limit) != std::future_status::ready) return "";
  // get() uses up the future, so a request can be fetched once; after a timeout the call may be
  // repeated.
  return request_.get();
}

void RawServer::serve(std::string answer, std::chrono::milliseconds pace) {
  std::string bytes;
  if (!wait_readable(listener_, stop_pipe_[0])) {
    received_.set_value("");
    return;
  }
  int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    received_.set_value("");
    return;
  }
  for (;;) {
    auto end = bytes.find("\r\n\r\n");
    // With the blank line found at 100 and a Content-Length of 5, reading goes on until 109 bytes
    // are there.
    if (end != std::string::npos && bytes.size() >= end + 4 + content_length(bytes.substr(0, end + 2))) break;
    if (!wait_readable(connection, stop_pipe_[0])) break;
    char buffer[4096];
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // A client that closes early, or a stop, hands over what has come so far.
  received_.set_value(bytes);
  if (pace.count() == 0) {
    (void)!::write(connection, answer.data(), answer.size());
  } else {
    for (char byte : answer) {
      if (::write(connection, &byte, 1) != 1) break;
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      // The poll serves as the pause between bytes: a timeout gives 0 and goes on, a stop ends the
      // answer at once.
      if (::poll(&stop, 1, static_cast<int>(pace.count())) != 0) break;
    }
  }
  ::shutdown(connection, SHUT_WR);
  // Let the client read the answer before the connection goes.
  pollfd fd{connection, POLLIN, 0};
  ::poll(&fd, 1, 1000);
  ::close(connection);
}

}  // namespace corvinex::testing
