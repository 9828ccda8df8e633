// URLs as web views read them (WHATWG URL Standard): parsing, serialisation, origins, the setters the
// URL rules need, and the application/x-www-form-urlencoded codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "url/host.hpp"

namespace corvinex::url {

// A web origin: a (scheme, host, port) tuple, or opaque. Opaque origins are never equal to anything.
class Origin {
 public:
  static Origin opaque() { return Origin(); }
  Origin(std::string scheme, Host host, std::optional<std::uint16_t> port)
      : scheme_(std::move(scheme)), host_(std::move(host)), port_(port), opaque_(false) {}

  bool is_opaque() const { return opaque_; }
  const std::string& scheme() const { return scheme_; }
  const Host& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string ascii_serialization() const;
  // Same origin: both tuples and equal in scheme, host and port.
  bool operator==(const Origin& other) const;

 private:
  Origin() = default;
  std::string scheme_;
  Host host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = true;
};

class Url {
 public:
  // Parses `input` (UTF-8; ill-formed bytes count as U+FFFD) against an optional base.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  std::string href() const;
  const std::string& scheme() const { return scheme_; }  // without ":"
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host without port (IPv6 in brackets); "" when there is none.
  std::string host() const { return host_ ? host_->serialize() : std::string(); }
  const std::optional<Host>& host_info() const { return host_; }
  // The explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  std::string pathname() const;
  // "?query" / "#fragment", or "" when absent or empty (as the web's URL interface shows them).
  std::string search() const;
  std::string hash() const;
  // The raw query and fragment, distinguishing absent from empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The hierarchical path segments (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }
  bool is_special() const;
  Origin origin() const;

  // Replaces the path (ignored on an opaque path); the text is encoded as a path.
  void set_pathname(std::string_view path);
  // Sets or removes the query (text without the leading "?", encoded as a query).
  void set_query(std::optional<std::string_view> query);
  // Sets or removes the fragment (text without the leading "#", encoded as a fragment).
  void set_fragment(std::optional<std::string_view> fragment);
  // Ignored where the URL cannot carry credentials (no host, empty host, or "file").
  void set_username(std::string_view username);
  void set_password(std::string_view password);
  // Appends one form-encoded name=value pair, leaving the existing query text as it is.
  void append_query_pair(std::string_view name, std::string_view value);

  bool operator==(const Url& other) const = default;

 private:
  friend class Parser;
  Url() = default;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "+" is a space, percent escapes decoded, ill-formed UTF-8 as U+FFFD.
FormPairs form_parse(std::string_view input);
std::string form_serialize(const FormPairs& pairs);

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

}  // namespace corvinex::url
