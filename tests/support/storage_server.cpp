#include "support/storage_server.hpp"

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/tls_server.hpp"

namespace corvinex::testing {

StorageServer::StorageServer(const std::filesystem::path& folder, std::vector<std::string> names, std::string address)
    : certificate_(folder / "storage-cert.pem"), address_(std::move(address)) {
  ::signal(SIGPIPE, SIG_IGN);
  auto key = folder / "storage-key.pem";
  std::string san = "subjectAltName=IP:" + address_;
  for (const auto& name : names) san += ",DNS:" + name;
  auto made = run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                           certificate_.string(), "-days", "2", "-subj", "/CN=storage", "-addext", san},
                          "", {"PATH=/usr/bin:/bin", "HOME=" + folder.string()});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
  auto* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (!context || SSL_CTX_use_certificate_chain_file(context, certificate_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the storage certificate");
  listener_ = listen_on(address_, 64, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StorageServer::~StorageServer() {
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

std::string StorageServer::pin(const std::string& name) const {
  return pin(name, address_);
}

std::string StorageServer::pin(const std::string& name, const std::string& address) const {
  return name + ":" + std::to_string(port_) + ":" + address;
}

void StorageServer::script(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<StorageServer::Recorded> StorageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StorageServer::accept_loop() {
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

void StorageServer::serve(int fd) {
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
    const std::size_t space = head.find(' ');
    const std::size_t end = space == std::string::npos ? space : head.find_first_of(" ?", space + 1);
    std::string path = space == std::string::npos ? "" : head.substr(space + 1, end - space - 1);
    Answer answer;
    answer.status = 404;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({path, head.substr(0, head.find("\r\n\r\n"))});
      if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
    }
    const std::uint64_t size = answer.generated ? *answer.generated : answer.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    if (answer.content_length) out += "Content-Length: " + std::to_string(size) + "\r\n";
    out += "\r\n";
    bool sent = SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
    constexpr std::uint64_t kChunk = 1 << 20;
    const std::string block = answer.generated ? TlsServer::pattern(kChunk) : std::string();
    for (std::uint64_t at = 0; sent && at < size && !stopping_;) {
      std::uint64_t n = std::min(kChunk, size - at);
      if (answer.pause_after && at < *answer.pause_after) n = std::min(n, *answer.pause_after - at);
      const char* data = answer.generated ? block.data() : answer.body.data() + at;
      sent = SSL_write(ssl, data, static_cast<int>(n)) > 0;
      at += n;
      if (answer.pause_after && at == *answer.pause_after) {
        if (answer.cut) break;
        std::this_thread::sleep_for(answer.stall);
      }
    }
    if (sent && !answer.cut) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  std::erase(connections_, fd);
  ::close(fd);
}

}  // namespace corvinex::testing
