// One HTTP client over libcurl (TLS by OpenSSL): a request with ordered headers and an optional body,
// redirects off or followed (at most 10), connect, total and idle time limits, a body-size limit, streaming.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/result.hpp"

namespace corvinex::url {
class Url;
}

namespace corvinex::http {

enum class Method { Get, Head, Post, Put, Delete };
std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Equal ignoring ASCII case, as header names and cookie attribute names compare.
bool ascii_iequal(std::string_view a, std::string_view b);

// The value of the first header called `name` (ASCII case ignored), or nothing.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Redirects are followed at most this often, whatever a caller asks for.
inline constexpr unsigned kMaxRedirects = 10;

struct Settings {
  // 0: a redirect is an answer like any other; otherwise 301, 302, 303, 307 and 308 answers with a
  // "Location" are followed up to this many times (capped at kMaxRedirects).
  unsigned redirects = 0;
  std::optional<std::chrono::milliseconds> connect_limit;  // per connection; none: libcurl's own
  std::optional<std::chrono::milliseconds> total_limit;    // from sending until the body is read, whole chain
  // The longest time in which no byte arrives or leaves on the connection, counted in bytes as the TCP
  // connection carries them (a head sent a byte at a time is not idle). Checked about once a second while
  // idle, so it suits limits of seconds, not milliseconds.
  std::optional<std::chrono::milliseconds> idle_limit;
  std::optional<std::uint64_t> body_limit;  // bytes of the final answer's body

  // Asked for every connection the client opens, with the URL of the hop and the numeric address about to
  // be connected ("203.0.113.10", "::1"); false refuses it before any byte is sent (a NoAnswer error). Runs
  // on the sending thread.
  std::function<bool(const url::Url& hop, std::string_view address)> address_check;
  // Asked before a redirect is followed, with the current URL, the target and the status; false stops the
  // chain with a RedirectRefused error. Runs on the sending thread.
  std::function<bool(const url::Url& from, const url::Url& to, int status)> redirect_rule;
  // Host names answered without name lookup, as "host:port:address" (tests reach a TLS server under a
  // public name this way).
  std::vector<std::string> pinned_names;
  // A PEM file of certificate authorities trusted besides the system's (tests' own CA).
  std::optional<std::filesystem::path> extra_ca;
};

// The limits of one request that must end however its peer behaves: a stall or an endless answer fails.
struct RequestLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
  std::uint64_t body = std::uint64_t{1} << 20;
};
// Settings that follow up to kMaxRedirects redirects and hold to `limits`.
Settings bounded(const RequestLimits& limits);

struct Request {
  Method method = Method::Get;
  // An absolute "http" or "https" URL. It is parsed and serialised by our own URL parser before libcurl sees
  // it; one carrying a user name or password is refused.
  std::string url;
  // Sent in this order, after the "Host" and "Accept: */*" lines that libcurl writes itself. No other header
  // is added except "Content-Length" with a body; the client never invents a content type or "Expect".
  Headers headers;
  std::optional<std::string> body;
};

// The status and headers of the final answer (the last one of a redirect chain).
struct Head {
  int status = 0;
  Headers headers;  // in the order received
  std::string url;  // the URL that gave this answer
};

enum class ErrorKind {
  Setup,      // the request could not be prepared (bad URL, bad header, libcurl refused an option)
  NoAnswer,   // no complete head arrived: name lookup, connection, TLS, a time limit, a broken answer
  Body,       // the head arrived, but the body could not be read whole (lost connection, time limit, sink)
  TooLarge,   // the body went past the size limit
  Redirects,  // still redirected after the allowed number of redirects
  RedirectRefused,  // the caller's redirect rule refused a redirect
};

struct Error {
  ErrorKind kind = ErrorKind::NoAnswer;
  std::string detail;        // for diagnostics only; never shown to the user
  std::optional<Head> head;  // Body and TooLarge: the answer whose body failed
};

struct Response {
  Head head;
  std::string body;  // empty when the body was not read
};

// Called once the final answer's head has arrived; false ends the transfer there without reading the body
// (which still counts as success).
using HeadHandler = std::function<bool(const Head& head)>;
// Receives the body's bytes in order; false stops the transfer with a Body error.
using ChunkHandler = std::function<bool(std::string_view chunk)>;

// One client: a libcurl handle with its connection cache. Used by one thread at a time; connections live
// no longer than the client.
class Client {
 public:
  // Makes no libcurl handle yet: the first request opens libcurl and makes it, and fails with a Setup error
  // "Cannot start the HTTP client" when it cannot. Building a client is cheap enough for the start-up path.
  static Result<Client> build(Settings settings);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const Settings& settings() const { return settings_; }

  // Sends `request`, streaming the final answer's body to `on_chunk` when `on_head` (if given) agrees.
  Expected<Head, Error> send(const Request& request, const HeadHandler& on_head,
                             const ChunkHandler& on_chunk);
  // Sends `request` and reads the body into memory when `read_body` (if given) agrees.
  Expected<Response, Error> fetch(const Request& request, const HeadHandler& read_body = {});
  // Sends `request` and writes the body to the descriptor `fd` when `read_body` (if given) agrees.
  Expected<Head, Error> download(const Request& request, int fd, const HeadHandler& read_body = {});

 private:
  struct Handle;
  Client(std::unique_ptr<Handle> handle, Settings settings);
  std::unique_ptr<Handle> handle_;
  Settings settings_;
};

}  // namespace corvinex::http
