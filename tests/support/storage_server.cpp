/*
 * Serves scripted answers over a TlsServer and records the requests. The server's hook looks up
 * the script for the request's path, then writes the head and the body, pausing or cutting where
 * the script says so. The mutex guards scripts and records, since answers run on connection
 * threads while the test uses both.
 */
#include "support/storage_server.hpp"

#include <algorithm>
#include <thread>

namespace corvinex::testing {

StorageServer::StorageServer(const std::filesystem::path& folder, std::vector<std::string> names,
                             std::string address)
    : address_(std::move(address)) {
  TlsServer::Identity identity{std::move(names), address_, false, "storage", "storage-"};
  server_ = std::make_unique<TlsServer>(
      folder, std::move(identity),
      [this](const TlsServer::Request& request, TlsServer::Connection& connection) {
        return answer(request, connection);
      });
}

std::string StorageServer::pin(const std::string& name) const {
  return pin(name, address_);
}

std::string StorageServer::pin(const std::string& name, const std::string& address) const {
  return name + ":" + std::to_string(port()) + ":" + address;
}

void StorageServer::script(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::vector<StorageServer::Recorded> StorageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool StorageServer::answer(const TlsServer::Request& request, TlsServer::Connection& connection) {
  const std::string path = request.path();
  Answer answer;
  answer.status = 404;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({path, request.head});
    // Copies the script under the lock, so a long stall does not block other requests and a later
    // script() cannot change an answer halfway.
    if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
  }
  const std::uint64_t size = answer.generated ? *answer.generated : answer.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Answer\r\nConnection: close\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (answer.content_length) out += "Content-Length: " + std::to_string(size) + "\r\n";
  out += "\r\n";
  bool sent = connection.write(out);
  constexpr std::uint64_t kChunk = 1 << 20;
  const std::string block = answer.generated ? TlsServer::pattern(kChunk) : std::string();
  for (std::uint64_t at = 0; sent && at < size && !connection.stopping();) {
    std::uint64_t n = std::min(kChunk, size - at);
    // Shortens the block so that it ends exactly at the pause. With pause_after 1500000, the first
    // block is 1048576 bytes and the second 451424.
    if (answer.pause_after && at < *answer.pause_after) n = std::min(n, *answer.pause_after - at);
    const char* data = answer.generated ? block.data() : answer.body.data() + at;
    sent = connection.write(std::string_view(data, n));
    at += n;
    if (answer.pause_after && at == *answer.pause_after) {
      if (answer.cut) break;
      std::this_thread::sleep_for(answer.stall);
    }
  }
  // A cut returns false, so the connection closes without a clean TLS end.
  return sent && !answer.cut;
}

}  // namespace corvinex::testing
