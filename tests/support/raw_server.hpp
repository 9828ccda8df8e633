// An HTTP server on a raw socket on 127.0.0.1 for one request: it keeps the request's exact bytes, so a test
// can check what a client sends byte for byte, and answers with fixed bytes: all at once, or one byte every
// `pace` when that is not zero.
#pragma once

#include <cstdint>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace corvinex::testing {

class RawServer {
 public:
  explicit RawServer(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
      std::chrono::milliseconds pace = std::chrono::milliseconds(0));
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The head and the Content-Length body of the first request; "" when none came within `limit`.
  std::string request(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  void serve(std::string answer, std::chrono::milliseconds pace);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::promise<std::string> received_;
  std::future<std::string> request_ = received_.get_future();
  std::thread thread_;
};

}  // namespace corvinex::testing
