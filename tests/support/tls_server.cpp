#include "support/tls_server.hpp"
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/run_process.hpp"

namespace corvinex::testing {

TlsServer::TlsServer(const std::filesystem::path& folder, std::shared_ptr<const std::string> body)
    : certificate_(folder / "cert.pem"), body_(std::move(body)) {
  start(folder);
}

TlsServer::TlsServer(const std::filesystem::path& folder, Script script)
    : certificate_(folder / "cert.pem"), script_(std::move(script)) {
  start(folder);
}

std::string TlsServer::answer(int status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::vector<std::string> TlsServer::paths() {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TlsServer::start(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the test
  auto key = folder / "key.pem";
  auto made = run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key.string(), "-out", certificate_.string(), "-days", "2", "-subj",
       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"},
      "", {"PATH=/usr/bin:/bin", "HOME=" + folder.string()});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);

  auto* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (!context || SSL_CTX_use_certificate_chain_file(context, certificate_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test certificate");

  listener_ = listen_on_loopback(64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::pattern(std::size_t size) {
  std::string out(size, '\0');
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
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos && script_) {
      auto first_space = head.find(' ');
      auto second_space = head.find(' ', first_space + 1);
      std::string path = first_space == std::string::npos || second_space == std::string::npos
                             ? std::string()
                             : head.substr(first_space + 1, second_space - first_space - 1);
      {
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      Reply reply = script_(path);
      bool sent = reply.bytes.empty() || SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size())) > 0;
      while (sent && reply.stall && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (sent && !reply.stall) SSL_shutdown(ssl);
    } else if (head.find("\r\n\r\n") != std::string::npos) {
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body_->size()) + "\r\nConnection: close\r\n\r\n";
      bool sent = SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0;
      constexpr std::size_t kChunk = 1 << 20;
      for (std::size_t at = 0; sent && at < body_->size(); at += kChunk) {
        auto n = std::min(kChunk, body_->size() - at);
        sent = SSL_write(ssl, body_->data() + at, static_cast<int>(n)) > 0;
      }
      if (sent) SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  std::erase(connections_, fd);
  ::close(fd);
}

}  // namespace corvinex::testing
