// A small HTTPS server on loopback for tests and benchmarks: a certificate made with the openssl command for
// the names a test gives, and an answer hook called once per request with its path. The common answers are
// built in: one fixed body for every request, or whole scripted answers chosen by the request's path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvinex::testing {

class TlsServer {
 public:
  // What the certificate names and where the server listens; the files are "{stem}cert.pem" and
  // "{stem}key.pem" in the server's folder.
  struct Identity {
    std::vector<std::string> names{"localhost"};  // DNS names
    std::string address = "127.0.0.1";            // the IPv4 address listened on, also in the certificate
    bool ipv6_loopback = true;                    // ::1 in the certificate too
    std::string common_name = "localhost";
    std::string stem;
  };

  // One request as it arrived: its target (path and query) and its head up to the empty line.
  struct Request {
    std::string target;
    std::string head;
    bool complete = false;  // false when the connection ended or the head grew too long before its end
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
  };

  // The answer's side of one connection.
  class Connection {
   public:
    // False once the peer is gone.
    bool write(std::string_view bytes);
    // True once the server is stopping: a stalled answer should end.
    bool stopping() const;

   private:
    friend class TlsServer;
    Connection(void* ssl, const std::atomic<bool>& stopping) : ssl_(ssl), stopping_(stopping) {}
    void* ssl_;  // SSL
    const std::atomic<bool>& stopping_;
  };

  // Answers one request; true ends the TLS session cleanly, false just closes the connection (a cut).
  using Hook = std::function<bool(const Request& request, Connection& connection)>;

  // Writes the certificate and key into `folder` and listens. Throws when it cannot.
  TlsServer(const std::filesystem::path& folder, Identity identity, Hook hook);

  // For "localhost", 127.0.0.1 and ::1, answering `body` to every request.
  TlsServer(const std::filesystem::path& folder, std::shared_ptr<const std::string> body);

  // A scripted answer: the raw bytes of the whole HTTP answer (so a test can cut a body short or lie about
  // its length), then either the connection's close or, with `stall`, silence until the server stops. With
  // `drip`, the bytes go one at a time, that far apart, so that the connection is never idle for long.
  struct Reply {
    std::string bytes;
    bool stall = false;
    std::chrono::milliseconds drip{0};
  };
  using Script = std::function<Reply(const std::string& target)>;
  // For "localhost", 127.0.0.1 and ::1, answering by `script`.
  TlsServer(const std::filesystem::path& folder, Script script);
  // "HTTP/1.1 {status}" with the headers and a body of its exact length.
  static std::string answer(int status, const std::string& body, const std::string& headers = "");

  // The targets of the complete requests so far, in order.
  std::vector<std::string> paths();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& certificate() const { return certificate_; }

  // `size` bytes of a repeating, position-dependent pattern, so that a shifted or repeated block shows.
  static std::string pattern(std::size_t size);

 private:
  void accept_loop();
  void serve(int fd);

  std::filesystem::path certificate_;
  Hook hook_;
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
