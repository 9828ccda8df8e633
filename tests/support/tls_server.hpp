// A small HTTPS server on loopback for tests and benchmarks: a self-signed certificate made with the openssl
// command, and one fixed body answered to every request, or scripted answers chosen by the request's path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvinex::testing {

class TlsServer {
 public:
  // Writes "cert.pem" and "key.pem" (for "localhost", 127.0.0.1 and ::1) into `folder` and listens on
  // 127.0.0.1. Throws when it cannot.
  TlsServer(const std::filesystem::path& folder, std::shared_ptr<const std::string> body);

  // A scripted answer: the raw bytes of the whole HTTP answer (so a test can cut a body short or lie about
  // its length), then either the connection's close or, with `stall`, silence until the server stops.
  struct Reply {
    std::string bytes;
    bool stall = false;
  };
  using Script = std::function<Reply(const std::string& path)>;
  TlsServer(const std::filesystem::path& folder, Script script);
  // "HTTP/1.1 {status}" with the headers and a body of its exact length.
  static std::string answer(int status, const std::string& body, const std::string& headers = "");

  // The paths asked for so far, in order.
  std::vector<std::string> paths();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& certificate() const { return certificate_; }

  // `size` bytes of a repeating, position-dependent pattern, so that a shifted or repeated block shows.
  static std::string pattern(std::size_t size);

 private:
  void start(const std::filesystem::path& folder);
  void accept_loop();
  void serve(int fd);

  std::filesystem::path certificate_;
  std::shared_ptr<const std::string> body_;
  Script script_;
  std::vector<std::string> paths_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvinex::testing
