#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "base/shared_library.hpp"
#include "url/url.hpp"

namespace corvinex::http {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl, with the one libssl function that adding authorities needs, opened by the first transfer rather
// than at the program's start: the first call of a run comes well after its first page has begun to load.
// curl.h defines function-like macros named like curl_easy_setopt and curl_easy_getinfo, so calls through
// those two members put the member's name in parentheses.
struct Curl {
  decltype(&::curl_easy_init) curl_easy_init = nullptr;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) curl_easy_reset = nullptr;
  decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
  decltype(&::curl_easy_perform) curl_easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
  decltype(&::curl_slist_append) curl_slist_append = nullptr;
  decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store = nullptr;
};

// The loaded and initialised library, or nullptr when it cannot be loaded. Everything below that runs during
// a transfer finds it loaded: a transfer needs a handle, and a handle needs the library.
const Curl* curl_library() {
  return shared_library::table<Curl>("libcurl.so.4", [](const shared_library::Library& curl, Curl& api) {
    const auto ssl = shared_library::Library::open("libssl.so.3");
    struct {
      decltype(&::curl_global_init) curl_global_init = nullptr;
    } init;
    return CORVINEX_BIND(curl, init, curl_global_init) && CORVINEX_BIND(curl, api, curl_easy_init) &&
           CORVINEX_BIND(curl, api, curl_easy_cleanup) && CORVINEX_BIND(curl, api, curl_easy_reset) &&
           CORVINEX_BIND(curl, api, curl_easy_setopt) && CORVINEX_BIND(curl, api, curl_easy_perform) &&
           CORVINEX_BIND(curl, api, curl_easy_getinfo) && CORVINEX_BIND(curl, api, curl_easy_strerror) &&
           CORVINEX_BIND(curl, api, curl_slist_append) && CORVINEX_BIND(curl, api, curl_slist_free_all) &&
           CORVINEX_BIND(ssl, api, SSL_CTX_get_cert_store) &&
           init.curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

std::string_view trim_http(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A token of RFC 9110: the only characters a header name may hold.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// A value must not end the header line early, or it could add headers of its own.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool followable(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The sockets of one client's connections, open or cached, so that a transfer can find its own.
using Sockets = std::vector<curl_socket_t>;

// The numeric form of a socket address, or "" for a family that is not IP.
std::string numeric_address(const struct curl_sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
  } else if (address->family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
  }
  return {};
}

// What the open-socket callback of one hop needs: the client's sockets and what judges a connection.
struct SocketCheck {
  Sockets* sockets = nullptr;
  const Settings* settings = nullptr;
  const url::Url* hop = nullptr;
  bool refused = false;
};

// Every descriptor of the program is close-on-exec, libcurl's sockets included. The caller's address check
// sees the address actually about to be connected, whatever name lookup answered.
curl_socket_t open_socket(void* data, curlsocktype, struct curl_sockaddr* address) {
  auto* check = static_cast<SocketCheck*>(data);
  if (check->settings->address_check) {
    bool allowed = false;
    try {
      allowed = check->settings->address_check(*check->hop, numeric_address(address));
    } catch (...) {
      allowed = false;
    }
    if (!allowed) {
      check->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    check->sockets->push_back(fd);
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* sockets, curl_socket_t fd) {
  std::erase(*static_cast<Sockets*>(sockets), fd);
  return ::close(fd);
}

// Adds the certificates of a PEM file to the TLS context's trust store, next to the system's.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = curl_library()->SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  FILE* file = std::fopen(path->c_str(), "re");
  if (!file || !store) {
    if (file) std::fclose(file);
    return CURLE_SSL_CACERT_BADFILE;
  }
  int added = 0;
  while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) == 1) ++added;
    X509_free(certificate);
  }
  ERR_clear_error();
  std::fclose(file);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

int local_port(curl_socket_t fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_library()->curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Result<void> append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_library()->curl_slist_append(list.get(), line.c_str());
  if (!grown) return fail("out of memory for headers");
  (void)list.release();
  list.reset(grown);
  return ok();
}

// What one transfer (one hop of a redirect chain) saw; shared with libcurl's callbacks.
struct Transfer {
  const Settings* settings = nullptr;
  bool following = false;  // a redirect answer on this hop is followed, not delivered
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;

  Head head;
  bool head_done = false;      // the final answer's head is complete
  bool redirected = false;     // stopped on purpose: the answer is a redirect to follow
  bool body_declined = false;  // stopped on purpose: the head handler did not want the body
  bool chunk_refused = false;
  bool too_large = false;
  bool idle = false;
  std::uint64_t body_bytes = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_upload = 0;
  CURL* curl = nullptr;
  const Sockets* sockets = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection's socket once found
  std::uint64_t socket_bytes = 0;          // bytes it had carried at the last look

  void saw_bytes() { last_activity = Clock::now(); }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.saw_bytes();
  if (t.head_done) return length;  // trailers of a chunked body
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx answer, the old head is dropped).
    t.head.headers.clear();
    t.head.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 &&
          std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        t.head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.head.status >= 100 && t.head.status < 200 && t.head.status != 101) return length;  // interim
    if (t.following && followable(t.head.status) && has_header(t.head.headers, "Location")) {
      t.redirected = true;
      return 0;  // the redirect's body is of no interest; the next hop starts afresh
    }
    t.head_done = true;
    if (t.on_head && *t.on_head && !(*t.on_head)(t.head)) {
      t.body_declined = true;
      return 0;
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& last = t.head.headers.back().value;
    last += ' ';
    last += trim_http(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t.head.headers.push_back(
      {std::string(trim_http(line.substr(0, colon))), std::string(trim_http(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.saw_bytes();
  if (!t.head_done) {
    // No head line was ever seen (libcurl refuses HTTP/0.9, so this is a broken answer).
    return 0;
  }
  if (t.settings->body_limit && t.body_bytes + length > *t.settings->body_limit) {
    t.too_large = true;
    return 0;
  }
  t.body_bytes += length;
  if (t.on_chunk && *t.on_chunk && !(*t.on_chunk)(std::string_view(data, length))) {
    t.chunk_refused = true;
    return 0;
  }
  return length;
}

// Bytes received plus bytes the peer acknowledged on the transfer's TCP connection, or 0 when it cannot be
// told. libcurl reports the head only line by line, so a head sent a byte at a time would otherwise look
// idle. The connection's socket is the one of this client whose local port libcurl reports for the transfer.
std::uint64_t connection_bytes(Transfer& t) {
  long port = 0;
  if ((curl_library()->curl_easy_getinfo)(t.curl, CURLINFO_LOCAL_PORT, &port) != CURLE_OK || port <= 0)
    return 0;
  if (t.socket == CURL_SOCKET_BAD || local_port(t.socket) != port) {
    t.socket = CURL_SOCKET_BAD;
    for (curl_socket_t fd : *t.sockets)
      if (local_port(fd) == port) t.socket = fd;
    if (t.socket == CURL_SOCKET_BAD) return 0;
  }
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(t.socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return 0;
  return info.tcpi_bytes_received + info.tcpi_bytes_acked;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t upload_now) {
  auto& t = *static_cast<Transfer*>(user);
  if (upload_now != t.last_upload) {
    t.last_upload = upload_now;
    t.saw_bytes();
  }
  if (std::uint64_t bytes = connection_bytes(t); bytes != t.socket_bytes) {
    t.socket_bytes = bytes;
    t.saw_bytes();
  }
  if (t.settings->idle_limit && Clock::now() - t.last_activity > *t.settings->idle_limit) {
    t.idle = true;
    return 1;
  }
  return 0;
}

Error error(ErrorKind kind, std::string detail, std::optional<Head> head = std::nullopt) {
  return Error{kind, std::move(detail), std::move(head)};
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_iequal(header.name, name)) return header.value;
  }
  return std::nullopt;
}

struct Client::Handle {
  CURL* curl = nullptr;  // made by the first hop
  Sockets sockets;
  ~Handle() {
    if (curl) curl_library()->curl_easy_cleanup(curl);
  }

  // Sends one hop. Answers the head of a final answer, or the redirect head when `t.redirected` is set.
  Expected<Head, Error> hop(const url::Url& target, const Request& request, Transfer& t,
                            std::optional<Clock::time_point> deadline) {
    const Curl* api = curl_library();
    if (!curl && api) curl = api->curl_easy_init();
    if (!curl) return unexpected(error(ErrorKind::Setup, "Cannot start the HTTP client"));
    api->curl_easy_reset(curl);
    Slist headers;
    for (const auto& header : request.headers) {
      if (!valid_header_name(header.name) || !valid_header_value(header.value))
        return unexpected(error(ErrorKind::Setup, "invalid header " + header.name));
      // libcurl sends "Name;" as a header with an empty value; "Name:" would remove the header instead.
      Result<void> added = header.value.empty() ? append(headers, header.name + ";")
                                                : append(headers, header.name + ": " + header.value);
      if (!added) return unexpected(error(ErrorKind::Setup, added.error()));
    }
    // libcurl would otherwise add a form content type to every POST and PUT, with or without a body, and
    // "Expect: 100-continue" to a large body.
    const bool sends_fields = request.body || request.method == Method::Post || request.method == Method::Put;
    if (sends_fields && !has_header(request.headers, "Content-Type")) {
      if (auto r = append(headers, "Content-Type:"); !r)
        return unexpected(error(ErrorKind::Setup, r.error()));
    }
    if (auto r = append(headers, "Expect:"); !r) return unexpected(error(ErrorKind::Setup, r.error()));

    std::string href = target.href();
    bool set = true;
    auto opt = [&](CURLoption option, auto value) {
      set = set && (api->curl_easy_setopt)(curl, option, value) == CURLE_OK;
    };
    opt(CURLOPT_URL, href.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    SocketCheck check{&sockets, t.settings, &target};
    opt(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    opt(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&check));
    Slist pinned;
    for (const auto& entry : t.settings->pinned_names) {
      if (auto r = append(pinned, entry); !r) return unexpected(error(ErrorKind::Setup, r.error()));
    }
    if (pinned) opt(CURLOPT_RESOLVE, pinned.get());
    if (t.settings->extra_ca) {
      opt(CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the added authorities stay with this client's contexts
      opt(CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
      opt(CURLOPT_SSL_CTX_DATA,
          static_cast<void*>(const_cast<std::filesystem::path*>(&*t.settings->extra_ca)));
    }
    opt(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    opt(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&sockets));
    opt(CURLOPT_HTTPHEADER, headers.get());
    opt(CURLOPT_HEADERFUNCTION, &on_header_line);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    opt(CURLOPT_NOPROGRESS, 0L);
    switch (request.method) {
      case Method::Get:
        opt(CURLOPT_HTTPGET, 1L);
        break;
      case Method::Head:
        opt(CURLOPT_NOBODY, 1L);
        break;
      case Method::Post:
        opt(CURLOPT_POST, 1L);
        break;
      case Method::Put:
      case Method::Delete:
        opt(CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
        break;
    }
    if (sends_fields) {
      if (request.method != Method::Post) opt(CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
      std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      opt(CURLOPT_POSTFIELDS, body.data());
    }
    if (t.settings->connect_limit)
      opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.settings->connect_limit->count()));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return unexpected(error(ErrorKind::NoAnswer, "time limit reached"));
      opt(CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (!set) return unexpected(error(ErrorKind::Setup, "libcurl refused an option"));

    t.last_activity = Clock::now();
    t.curl = curl;
    t.sockets = &sockets;
    CURLcode code = api->curl_easy_perform(curl);
    if (t.redirected) return t.head;
    if (code == CURLE_OK || t.body_declined) {
      if (!t.head_done) return unexpected(error(ErrorKind::NoAnswer, "no answer"));
      return t.head;
    }
    std::string detail = t.idle ? "idle time limit reached" : api->curl_easy_strerror(code);
    if (check.refused) return unexpected(error(ErrorKind::NoAnswer, "address refused"));
    if (t.too_large) return unexpected(error(ErrorKind::TooLarge, "body too large", t.head));
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_OUT_OF_MEMORY)
      return unexpected(error(ErrorKind::Setup, detail));
    if (!t.head_done) return unexpected(error(ErrorKind::NoAnswer, detail));
    return unexpected(error(ErrorKind::Body, t.chunk_refused ? "body refused" : detail, t.head));
  }
};

Client::Client(std::unique_ptr<Handle> handle, Settings settings)
    : handle_(std::move(handle)), settings_(settings) {
  settings_.redirects = std::min(settings_.redirects, kMaxRedirects);
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(Settings settings) {
  // libcurl is opened and its handle made by the first request, on the thread that sends it: clients are
  // built at start-up, on the main thread, before the first page has loaded.
  return Client(std::make_unique<Handle>(), settings);
}

Expected<Head, Error> Client::send(const Request& request, const HeadHandler& on_head,
                                   const ChunkHandler& on_chunk) {
  auto parsed = url::Url::parse(request.url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
    return unexpected(error(ErrorKind::Setup, "not an http or https URL"));
  if (!parsed->username().empty() || !parsed->password().empty())
    return unexpected(error(ErrorKind::Setup, "URL carries credentials"));

  std::optional<Clock::time_point> deadline;
  if (settings_.total_limit) deadline = Clock::now() + *settings_.total_limit;

  url::Url current = *parsed;
  Request hop_request = request;
  for (unsigned redirects = 0;; ++redirects) {
    Transfer t;
    t.settings = &settings_;
    t.following = settings_.redirects > 0;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    auto head = handle_->hop(current, hop_request, t, deadline);
    if (!head) return head;
    head->url = current.href();
    if (!t.redirected) return head;
    if (redirects >= settings_.redirects)
      return unexpected(error(ErrorKind::Redirects, "too many redirects"));

    auto next = url::Url::parse(*find_header(head->headers, "Location"), &current);
    if (!next || (next->scheme() != "http" && next->scheme() != "https") || !next->username().empty() ||
        !next->password().empty())
      return unexpected(error(ErrorKind::NoAnswer, "unusable redirect location"));
    if (settings_.redirect_rule) {
      bool allowed = false;
      try {
        allowed = settings_.redirect_rule(current, *next, head->status);
      } catch (...) {
        allowed = false;
      }
      if (!allowed) return unexpected(error(ErrorKind::RedirectRefused, "redirect refused", *head));
    }
    // As browsers do: 303 turns into GET, and so do 301 and 302 after a POST; the body goes with the method.
    int status = head->status;
    if ((status == 303 && hop_request.method != Method::Head) ||
        ((status == 301 || status == 302) && hop_request.method == Method::Post)) {
      hop_request.method = Method::Get;
      hop_request.body.reset();
      std::erase_if(hop_request.headers, [](const Header& h) {
        return ascii_iequal(h.name, "Content-Type") || ascii_iequal(h.name, "Content-Length");
      });
    }
    // Credentials never travel to another origin.
    if (!(next->origin() == current.origin())) {
      std::erase_if(hop_request.headers, [](const Header& h) {
        return ascii_iequal(h.name, "Cookie") || ascii_iequal(h.name, "Authorization") ||
               ascii_iequal(h.name, "Proxy-Authorization");
      });
    }
    current = std::move(*next);
  }
}

Expected<Response, Error> Client::fetch(const Request& request, const HeadHandler& read_body) {
  Response response;
  auto head = send(request, read_body, [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  });
  if (!head) return unexpected(std::move(head).error());
  response.head = std::move(*head);
  return response;
}

Expected<Head, Error> Client::download(const Request& request, int fd, const HeadHandler& read_body) {
  return send(request, read_body, [fd](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
}

Settings bounded(const RequestLimits& limits) {
  Settings settings;
  settings.redirects = kMaxRedirects;
  settings.connect_limit = limits.connect;
  settings.idle_limit = limits.idle;
  settings.total_limit = limits.total;
  settings.body_limit = limits.body;
  return settings;
}

}  // namespace corvinex::http
