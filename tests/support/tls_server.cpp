/*
 * Runs an HTTPS server with one accepting thread and one thread per connection, each of which does
 * the handshake, reads a single request head and hands it to the hook. The main constructor makes
 * and loads the certificate before it listens; the other constructors delegate to it with
 * ready-made hooks. The mutex guards the paths, sockets and threads they share, and stopping_
 * tells loops and hooks to end. The destructor ends the accepting thread before joining the
 * others.
 */
#include "support/tls_server.hpp"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/loopback.hpp"
#include "support/run_process.hpp"

namespace corvinex::testing {

namespace {

// The request's target: between the method and the protocol, or to the end of the request line.
std::string target_of(const std::string& head) {
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which leaves the six characters
  // "/a?b=1".
  const std::size_t first = head.find(' ');
  if (first == std::string::npos) return {};
  const std::size_t end = head.find_first_of(" \r\n", first + 1);
  return head.substr(first + 1, end == std::string::npos ? std::string::npos : end - first - 1);
}

}  // namespace

bool TlsServer::Connection::write(std::string_view bytes) {
  // Empty input succeeds without a call, because the test for a result above 0 would take a
  // zero-length write for a failure.
  return bytes.empty() ||
         SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) > 0;
}

bool TlsServer::Connection::stopping() const {
  return stopping_;
}

TlsServer::TlsServer(const std::filesystem::path& folder, Identity identity, Hook hook)
    : certificate_(folder / (identity.stem + "cert.pem")), hook_(std::move(hook)) {
  std::filesystem::create_directories(folder);
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test
  const auto key = folder / (identity.stem + "key.pem");
  std::string san = "subjectAltName=IP:" + identity.address;
  if (identity.ipv6_loopback) san += ",IP:::1";
  for (const auto& name : identity.names) san += ",DNS:" + name;
  auto made = run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key.string(), "-out", certificate_.string(), "-days", "2", "-subj",
       "/CN=" + identity.common_name, "-addext", san},
      "", {"PATH=/usr/bin:/bin", "HOME=" + folder.string()});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
  auto* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (!context || SSL_CTX_use_certificate_chain_file(context, certificate_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test certificate");
  listener_ = listen_on(identity.address, 64, port_);
  // Started last, because the loop needs the listener and the context, and an exception with the
  // thread already running would end the program.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::TlsServer(const std::filesystem::path& folder, std::shared_ptr<const std::string> body)
    : TlsServer(folder, Identity{}, [body = std::move(body)](const Request& request, Connection& connection) {
        // An incomplete request gets no answer, only the closed connection.
        if (!request.complete) return false;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
        bool sent = connection.write(head);
        constexpr std::size_t kChunk = 1 << 20;
        for (std::size_t at = 0; sent && at < body->size(); at += kChunk)
          sent = connection.write(std::string_view(*body).substr(at, kChunk));
        return sent;
      }) {}

TlsServer::TlsServer(const std::filesystem::path& folder, Script script)
    : TlsServer(folder, Identity{},
                [script = std::move(script)](const Request& request, Connection& connection) {
                  if (!request.complete) return false;
                  const Reply reply = script(request.target);
                  bool sent = true;
                  if (reply.drip.count() > 0) {
                    for (std::size_t i = 0; sent && i < reply.bytes.size(); ++i) {
                      // Checked before each byte, so stopping the server waits for about one drip
                      // at most, not for the whole answer.
                      if (connection.stopping()) return false;
                      sent = connection.write(std::string_view(reply.bytes).substr(i, 1));
                      if (sent) std::this_thread::sleep_for(reply.drip);
                    }
                  } else {
                    sent = connection.write(reply.bytes);
                  }
                  while (sent && reply.stall && !connection.stopping())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                  // A stalled reply returns false once the server stops, so it never looks like a
                  // clean end.
                  return sent && !reply.stall;
                }) {}

std::string TlsServer::answer(int status, const std::string& body, const std::string& headers) {
  // The headers go straight before Content-Length, so each one passed in must end in "\r\n".
  return "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> TlsServer::paths() {
  std::lock_guard lock(mutex_);
  return paths_;
}

TlsServer::~TlsServer() {
  // Set before the listener is shut down, so the accepting thread sees it when accept returns.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    // Shutting down the sockets wakes threads blocked on a client. The lock must be released
    // before they are joined, because serve() takes it to finish.
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::pattern(std::size_t size) {
  std::string out(size, '\0');
  // The first term repeats every 256 bytes; the second adds 7 for each 4096-byte page. So bytes 0
  // and 256 are both 0 but byte 4096 is 7, and the whole pattern repeats after 1 MiB.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 12) * 7) & 0xff);
  return out;
}

void TlsServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The socket and its thread are added under one lock, so serve() cannot remove the socket
    // before it is listed.
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    Request request;
    char buffer[4096];
    // Searches the whole head each time, because the empty line may be split over two reads. The
    // size limit stops a client that never sends it.
    while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < 65536) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t end = request.head.find("\r\n\r\n");
    request.complete = end != std::string::npos;
    // Drops the empty line and whatever body bytes came in the same read.
    if (request.complete) request.head.resize(end);
    request.target = target_of(request.head);
    // Recorded before the hook runs, so a test that has its answer also finds the path.
    if (request.complete) {
      std::lock_guard lock(mutex_);
      paths_.push_back(request.target);
    }
    Connection connection(ssl, stopping_);
    if (hook_(request, connection)) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  // Removal and close happen under the same lock, so the destructor cannot shut down a descriptor
  // number that has been reused.
  std::erase(connections_, fd);
  ::close(fd);
}

}  // namespace corvinex::testing
