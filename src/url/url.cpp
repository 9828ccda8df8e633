// The URL parser state machine, serialisation, origins and setters.
#include "url/url.hpp"

#include <algorithm>
#include <string>

#include "base/unicode.hpp"
#include "url/encode.hpp"

namespace corvinex::url {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // This covers "file" as well, which is special but has no default port.
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

namespace {

// Accepts "C|" as well as "C:"; the Path state rewrites the first form to the second.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  // The pair must be the whole rest or be followed by a delimiter, so "C:/x" counts and "C:x" does
  // not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_single_dot(std::string_view s) {
  // Existing escapes are kept in the buffer, so "%2e" has to count as a dot here.
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

// Parsing starts in SchemeStart and falls back to NoScheme when no scheme is found. File URLs then
// go through the File states, relative ones through Relative and RelativeSlash, and others through
// the slash states to Authority, Host and Port, or straight to a path. PathStart and Path collect
// segments; Query and Fragment take the rest.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// The basic URL parser. Only the path-start override is supported, which is what the path setter needs.
class Parser {
 public:
  Parser(std::string input, const Url* base, Url url, std::optional<State> state_override)
      : input_(std::move(input)), base_(base), url_(std::move(url)), override_(state_override) {}

  // Moves the result out of the parser, so an object serves for one run.
  std::optional<Url> run();

 private:
  int at(std::ptrdiff_t i) const {
    // Bytes come back as 0 to 255, so -1 is unambiguous as the end.
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : -1;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < input_.size() ? std::string_view(input_).substr(i)
                                                       : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  void shorten_path() {
    // A file path does not climb above its drive: ".." on "/C:" leaves "C:" in place.
    if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
        is_normalized_windows_drive_letter(url_.path_[0])) {
      return;
    }
    if (!url_.path_.empty()) url_.path_.pop_back();
  }
  // Opens the query at "?" or the fragment at "#"; false for any other c.
  bool open_query_or_fragment(int c) {
    if (c == '?') {
      // An empty string, unlike an unset value, records that the delimiter was there, so href()
      // can write it back. The Query state also needs a value to append to.
      url_.query_ = std::string();
      state_ = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
      return true;
    }
    return false;
  }
  // Needs a base: NoScheme fails without one, and SpecialRelativeOrAuthority is entered only with
  // one.
  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  bool step(int c);

  std::string input_;
  // Not owned and may be null; it has to stay alive during the run.
  const Url* base_;
  Url url_;
  std::optional<State> override_;
  State state_ = State::SchemeStart;
  // Signed, because stepping back from position 0 gives -1 until the loop adds one.
  std::ptrdiff_t pointer_ = 0;
  // Text of the part being read: scheme, credentials, host, port, path segment or query. A state
  // that finishes a part empties it for the next.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Set between '[' and ']', so that the colons of an IPv6 address don't end the host.
  bool inside_brackets_ = false;
  // Once set, further colons belong to the password and are encoded as %3A.
  bool password_token_seen_ = false;
};

std::optional<Url> Parser::run() {
  if (override_) state_ = *override_;
  // Each round adds one to pointer_, so a state that steps back by one hands the same character to
  // the next state.
  for (pointer_ = 0;; ++pointer_) {
    const int c = at(pointer_);
    if (!step(c)) return std::nullopt;
    if (c == -1 && pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return std::move(url_);
}

// One step of the state machine for the code unit c (-1 at the end). False means failure.
bool Parser::step(int c) {
  switch (state_) {
    case State::SchemeStart:
      if (is_ascii_alpha(c)) {
        buffer_ += ascii_lower(static_cast<char>(c));
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --pointer_;
      }
      return true;

    case State::Scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += ascii_lower(static_cast<char>(c));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::File;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          // With a base of the same special scheme, "http:x" is read as relative to it.
          state_ = State::SpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::SpecialAuthoritySlashes;
        } else if (at(pointer_ + 1) == '/') {
          state_ = State::PathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path_ = std::string();
          state_ = State::OpaquePath;
        }
      } else {
        buffer_.clear();
        state_ = State::NoScheme;
        // There was no scheme after all, so reading restarts at the first character, once the loop
        // has turned -1 into 0.
        pointer_ = -1;
      }
      return true;

    case State::NoScheme:
      // An opaque path has no segments to resolve against, so such a base accepts nothing but a
      // fragment.
      if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return false;
      if (base_->has_opaque_path() && c == '#') {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = base_->opaque_path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::Fragment;
      } else if (base_->scheme_ != "file") {
        state_ = State::Relative;
        --pointer_;
      } else {
        state_ = State::File;
        --pointer_;
      }
      return true;

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(pointer_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::Relative;
        --pointer_;
      }
      return true;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::Relative:
      url_.scheme_ = base_->scheme_;
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
      } else {
        copy_base_authority();
        // Starts from the base's path and query. Empty input or "#f" keeps both, "?q" replaces the
        // query, and other input drops the query and the last segment: "c" against "/a/b?x" gives
        // "/a/c".
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (!open_query_or_fragment(c) && c != -1) {
          url_.query_.reset();
          shorten_path();
          state_ = State::Path;
          --pointer_;
        }
      }
      return true;

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        // A single slash keeps the base's host and credentials but none of its path.
        copy_base_authority();
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(pointer_ + 1) == '/') {
        ++pointer_;
      } else {
        --pointer_;
      }
      return true;

    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return true;

    case State::Authority:
      if (c == '@') {
        // The earlier '@' turned out to be part of the credentials, so it is put back in encoded
        // form: "a@b@h" gives the username "a%40b".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          percent_encode_byte(static_cast<unsigned char>(b), EncodeSet::Userinfo,
                              password_token_seen_ ? url_.password_ : url_.username_);
        }
        buffer_.clear();
      } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return false;
        // What is buffered is host and port, not credentials, so Host reads it again. The extra
        // one makes up for the loop's increment: with "h:80" buffered, 5 is subtracted and the
        // next step sees 'h'.
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::Host:
      if (c == ':' && !inside_brackets_) {
        // A port needs a host in front of it, whatever the scheme.
        if (buffer_.empty()) return false;
        auto host = parse_host(buffer_, !special());
        if (!host) return false;
        url_.host_ = std::move(host);
        buffer_.clear();
        state_ = State::Port;
      } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        --pointer_;
        if (special() && buffer_.empty()) return false;
        auto host = parse_host(buffer_, !special());
        if (!host) return false;
        url_.host_ = std::move(host);
        buffer_.clear();
        state_ = State::PathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::Port:
      if (is_ascii_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char d : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(d - '0');
            // Tested after each digit, so the sum can't overflow however many follow. Leading
            // zeros drop out: "0080" is 80.
            if (port > 65535) return false;
          }
          if (default_port(url_.scheme_) == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::PathStart;
        --pointer_;
      } else {
        return false;
      }
      return true;

    case State::File:
      url_.scheme_ = "file";
      url_.host_ = Host{};
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
      } else if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (!open_query_or_fragment(c) && c != -1) {
          url_.query_.reset();
          // A drive letter in the input replaces the whole base path; other input is resolved
          // against it.
          if (!starts_with_windows_drive_letter(remaining_from(pointer_))) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::Path;
          --pointer_;
        }
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          if (!starts_with_windows_drive_letter(remaining_from(pointer_)) && !base_->path_.empty() &&
              is_normalized_windows_drive_letter(base_->path_[0])) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::Path;
        --pointer_;
      }
      return true;

    case State::FileHost:
      if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (!override_ && is_windows_drive_letter(buffer_)) {
          state_ = State::Path;  // the buffer is the path's first segment, not a host
        } else if (buffer_.empty()) {
          url_.host_ = Host{};
          state_ = State::PathStart;
        } else {
          auto host = parse_host(buffer_, false);
          if (!host) return false;
          if (host->kind == Host::Kind::Domain && host->text == "localhost") host = Host{};
          url_.host_ = std::move(host);
          buffer_.clear();
          state_ = State::PathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::PathStart:
      if (special()) {
        state_ = State::Path;
        if (c != '/' && c != '\\') --pointer_;
      } else if (override_ || !open_query_or_fragment(c)) {
        if (c != -1) {
          state_ = State::Path;
          if (c != '/') --pointer_;
        } else if (override_ && !url_.host_) {
          // An empty path set on a URL without a host leaves one empty segment, so the pathname
          // reads "/".
          url_.path_.emplace_back();
        }
      }
      return true;

    case State::Path: {
      const bool slash = c == '/' || (special() && c == '\\');
      // Under the override '?' and '#' are not delimiters and get encoded into the segment, so
      // setting a path can't open a query or fragment.
      if (c == -1 || slash || (!override_ && (c == '?' || c == '#'))) {
        if (is_double_dot(buffer_)) {
          shorten_path();
          // Dots at the very end leave an empty segment, so the path ends in a slash: "/a/b/.."
          // gives "/a/". In "/a/b/../c" the next segment follows instead.
          if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
          url_.path_.emplace_back();
        } else if (!is_single_dot(buffer_)) {
          // Brings a leading "C|" to the form "C:", which is the one shorten_path protects.
          if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
            buffer_[1] = ':';
          url_.path_.push_back(std::move(buffer_));
        }
        // buffer_ may have been moved from just above; clear() puts it back in a known state.
        buffer_.clear();
        open_query_or_fragment(c);
      } else {
        // '%' passes unchanged here, so the dot checks above see escapes as they were written.
        percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::Path, buffer_);
      }
      return true;
    }

    case State::OpaquePath:
      if (!open_query_or_fragment(c) && c != -1) {
        percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::C0Control, *url_.opaque_path_);
      }
      return true;

    case State::Query:
      if (c == '#' || c == -1) {
        *url_.query_ += percent_encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::Fragment;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      return true;

    case State::Fragment:
      if (c != -1) percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::Fragment, *url_.fragment_);
      return true;
  }
  return false;
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Tabs and newlines are gone before the state machine runs, so a scheme or a pair of slashes
  // split by one is still recognised.
  return Parser(unicode::lossy(cleaned), base, Url{}, std::nullopt).run();
}

bool Url::is_special() const {
  return is_special_scheme(scheme_);
}

std::string Url::pathname() const {
  // An opaque path gets no slash in front. Otherwise each segment is led by one, so a single empty
  // segment reads "/" and no segments give the empty string.
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::search() const {
  // An empty query gives the empty string here, although href() keeps its "?".
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the web URL inside it.
    const auto inner = Url::parse(pathname());
    // The inner scheme must be http or https, so a blob URL inside another is not followed and the
    // recursion ends after one level.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    return Origin(scheme_, host_.value_or(Host{}), port_);
  }
  return Origin::opaque();
}

void Url::set_pathname(std::string_view path) {
  if (opaque_path_) return;
  std::string cleaned;
  for (char c : path) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // Works on a copy, so this URL stays as it was if parsing fails. The path is emptied first
  // because the parser appends to it; the query and fragment carry over.
  Url copy = *this;
  copy.path_.clear();
  if (auto parsed = Parser(unicode::lossy(cleaned), nullptr, std::move(copy), State::PathStart).run()) {
    *this = std::move(*parsed);
  }
}

namespace {

// An opaque path loses its trailing spaces once neither a query nor a fragment follows it, so that the
// serialisation still parses back to the same URL.
void strip_trailing_spaces(std::optional<std::string>& opaque_path, const std::optional<std::string>& query,
                           const std::optional<std::string>& fragment) {
  if (!opaque_path || query || fragment) return;
  while (!opaque_path->empty() && opaque_path->back() == ' ') opaque_path->pop_back();
}

std::string without_tabs_and_newlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return unicode::lossy(out);
}

}  // namespace

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    // Has to follow the reset, since the helper tests query_ itself.
    strip_trailing_spaces(opaque_path_, query_, fragment_);
    return;
  }
  // A '?' at the front of the argument is not removed and becomes part of the query. An empty
  // argument leaves the query present but empty.
  query_ = percent_encode(without_tabs_and_newlines(*query),
                          is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    strip_trailing_spaces(opaque_path_, query_, fragment_);
    return;
  }
  fragment_ = percent_encode(without_tabs_and_newlines(*fragment), EncodeSet::Fragment);
}

void Url::set_username(std::string_view username) {
  // The call is ignored when there is no non-empty host for the credentials to stand in front of.
  if (!host_ || host_->kind == Host::Kind::Empty || scheme_ == "file") return;
  username_ = percent_encode(unicode::lossy(username), EncodeSet::Userinfo);
}

void Url::set_password(std::string_view password) {
  if (!host_ || host_->kind == Host::Kind::Empty || scheme_ == "file") return;
  password_ = percent_encode(unicode::lossy(password), EncodeSet::Userinfo);
}

// The new pair is form-encoded, while the existing query text is kept byte for byte.
void Url::append_query_pair(std::string_view name, std::string_view value) {
  std::string pair = form_serialize({{std::string(name), std::string(value)}});
  if (query_ && !query_->empty()) {
    *query_ += "&" + pair;
  } else {
    query_ = std::move(pair);
  }
}

std::string Origin::ascii_serialization() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_.serialize();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// An opaque origin equals nothing, itself included, although two of them both serialise as "null".
bool Origin::operator==(const Origin& other) const {
  return !opaque_ && !other.opaque_ && scheme_ == other.scheme_ && host_ == other.host_ &&
         port_ == other.port_;
}

FormPairs form_parse(std::string_view input) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view sequence = input.substr(start, end - start);
    // After the last sequence end is the input's size, so start passes it and the loop stops.
    start = end + 1;
    if (sequence.empty()) continue;
    const std::size_t eq = sequence.find('=');
    // Without '=' find returns npos and substr takes the whole sequence, so "a" is a name with an
    // empty value. The first '=' splits: "a=b=c" has the value "b=c".
    std::string name(sequence.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
    // Must come before decoding, so that '+' means a space while "%2B" comes out as a real plus.
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(unicode::lossy(percent_decode(name)), unicode::lossy(percent_decode(value)));
  }
  return pairs;
}

std::string form_serialize(const FormPairs& pairs) {
  std::string out;
  const auto encode = [&out](std::string_view text) {
    for (char c : unicode::lossy(text)) {
      // Handled apart because the Form set would turn a space into %20.
      if (c == ' ') {
        out += '+';
      } else {
        percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::Form, out);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so out is non-empty after the first one even if name and
    // value are both empty.
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace corvinex::url
