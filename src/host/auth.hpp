// Browser sign-in and integration connect: the service's own sign-in and provider connections run in the
// user's browser, bound to this application by PKCE; the code that comes back by deep link is redeemed at the
// service, whose cookies and landing page then reach the main window.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "http/client.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"

namespace corvinex::auth {

// How long a browser flow may take before its deep link is ignored.
inline constexpr std::chrono::seconds kFlowLife{600};
inline constexpr std::size_t kMaxAttempts = 8;

// The limits of one POST to the service; a stall ends as Failed, so the code can be tried again.
using PostLimits = http::RequestLimits;

// Fills 32 bytes from the system random source; false when it fails.
using Entropy = std::function<bool(std::span<std::uint8_t, 32>)>;
bool system_entropy(std::span<std::uint8_t, 32> out);

// ---- The service POST ----

enum class PostFailure {
  Refused,  // a 4xx status
  Failed,   // any other status, no answer, a stall, an address that cannot be formed, a redirect off origin
};
using PostOutcome = Expected<http::Response, PostFailure>;

// One POST of `body` as JSON to the origin joined with `path`, with "x-pintel-desktop: 1", the desktop user
// agent and, when given and not empty, the Cookie. Redirects are followed within the origin only. Blocks.
PostOutcome post(const nav::Origin& origin, std::string_view path, const std::optional<std::string>& cookie,
                 const json::Json& body, const PostLimits& limits = {});
// The same with Refused and Failed folded into nothing.
std::optional<http::Response> post_json(const nav::Origin& origin, std::string_view path,
                                        const std::optional<std::string>& cookie, const json::Json& body,
                                        const PostLimits& limits = {});

// The "redirectTo" of a redemption or confirmation answer: an object holding it as a string, or an array of
// that one string; nothing otherwise.
std::optional<std::string> read_redeemed(std::string_view body);

// Navigates the main window to `url`, then shows and focuses it; errors ignored, nothing without "main".
void show(shell::App& app, const url::Url& url);

// ---- Cookies from the service's answer ----

// One Set-Cookie header read by RFC 6265: the cookie with its attributes, and its Max-Age and Expires.
struct SetCookie {
  shell::Cookie cookie;  // domain as given (may be empty); path already defaulted
  std::optional<std::int64_t> max_age;
  std::optional<std::int64_t> expires;  // seconds since the Unix epoch
};
// `request_path` gives the default path of a cookie without a usable Path attribute. Nothing for a header
// that is not visible ASCII or not a cookie.
std::optional<SetCookie> parse_set_cookie(std::string_view header, std::string_view request_path);
// Seconds since the Unix epoch of an RFC 6265 cookie date, or nothing.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// ---- Browser sign-in ----

// The state of browser sign-in, registered at start-up. Two values under their own locks, never held
// together.
class Pending {
 public:
  Pending();
  Pending(const Clock& clock, Entropy entropy, PostLimits limits = {});

  struct SignIn {
    std::string verifier;
    std::chrono::steady_clock::time_point started;
  };

  const Clock& clock() const { return *clock_; }
  const Entropy& entropy() const { return entropy_; }
  const PostLimits& limits() const { return limits_; }

  void begin(std::string verifier);
  std::optional<SignIn> current() const;
  // Clears the pending sign-in only while it still holds `verifier`.
  void clear_if(std::string_view verifier);
  // Stores `code` as the last accepted code; false when it equals the one it replaces.
  bool accept_code(const std::string& code);
  // Clears the last code only while it is still `code`.
  void release_code(std::string_view code);

 private:
  const Clock* clock_;
  Entropy entropy_;
  PostLimits limits_;
  mutable std::mutex pending_mutex_;
  std::optional<SignIn> pending_;
  mutable std::mutex code_mutex_;
  std::optional<std::string> last_code_;
};

// Opens the sign-in start in the browser with a fresh challenge and remembers the verifier; fails only when
// the random source does.
Result<void> start_in_browser(shell::App& app, const url::Url& url);
// Completes sign-in from its deep link's code: starts the redemption unless nothing is pending, the flow is
// older than 600 s or the code repeats the last one.
void finish(shell::App& app, const nav::Origin& origin, const std::string& code);
// Redeems the code with the verifier, puts the answer's cookies into the main web view and brings the main
// window to the landing page, or to the sign-in page with an error marker.
asio::awaitable<void> redeem(shell::App& app, nav::Origin origin, std::string code, std::string verifier);

}  // namespace corvinex::auth

namespace corvinex::auth {

// ---- Integration connect ----

enum class ConnectAnswer { Connect, Cancel };

struct Awaited {
  std::string code;
  std::string pending;  // the service's token for the confirmation it waits for
  std::optional<ConnectAnswer> answer;
};

struct Attempt {
  std::string verifier;
  std::optional<std::string> code;  // the code whose completion is under way or done
  std::optional<Awaited> awaited;
  std::chrono::steady_clock::time_point started;
};

// The live connect attempts, by the challenge sent to the browser; at most 8.
class Attempts {
 public:
  void awaiting(const std::string& id, const std::string& code, const std::string& pending);
  void answered(const std::string& id, const std::string& pending, ConnectAnswer answer);
  void release_code(const std::string& id, const std::string& code);
  void done(const std::string& id, const std::string& verifier);

  // Removes every attempt older than 600 s at `now`.
  void prune(std::chrono::steady_clock::time_point now);
  // Prunes, makes room below 8 by removing the oldest, and inserts (replacing one with the same id).
  void insert(const std::string& id, Attempt attempt, std::chrono::steady_clock::time_point now);
  Attempt* find(const std::string& id);
  std::size_t size() const { return map_.size(); }
  // The one live attempt's id, when exactly one is live.
  std::optional<std::string> only() const;

 private:
  std::unordered_map<std::string, Attempt> map_;
};

// The state of integration connect, registered at start-up: the attempts and the armed pair, each under its
// own lock, never held together nor across a request, a cookie read or a prompt.
class Connecting {
 public:
  Connecting();
  Connecting(const Clock& clock, Entropy entropy, PostLimits limits = {});

  const Clock& clock() const { return *clock_; }
  const Entropy& entropy() const { return entropy_; }
  const PostLimits& limits() const { return limits_; }

  template <typename F>
  auto with_attempts(F&& f) {
    std::lock_guard lock(attempts_mutex_);
    return f(attempts_);
  }
  void arm(nav::Pkce pair);
  std::optional<nav::Pkce> take_armed();

 private:
  const Clock* clock_;
  Entropy entropy_;
  PostLimits limits_;
  std::mutex attempts_mutex_;
  Attempts attempts_;
  std::mutex armed_mutex_;
  std::optional<nav::Pkce> armed_;
};

// The challenge cookie set into the main web view for an origin: "__Host-pintel_connect_challenge" (Secure,
// path "/") over https, else "pintel_connect_challenge" on path "/api/suite"; host-only, HttpOnly, Lax.
shell::Cookie challenge_cookie(const nav::Origin& origin, const std::string& challenge);

// Arms a fresh pair and puts its challenge into the main web view; fails only with the random source.
Result<void> arm_connect(shell::App& app, const nav::Origin& origin);
// Opens the connect start in the browser with the armed challenge, records the attempt and arms anew.
void start_connect_in_browser(shell::App& app, const nav::Origin& origin, const url::Url& url);
// Completes an attempt from its deep link.
void finish_connect(shell::App& app, const nav::Origin& origin, const nav::ConnectReturn& link);
// The main web view's Cookie header for `url`, or nothing. Not on the main thread.
std::optional<std::string> session_cookies(shell::App& app, const url::Url& url);
// Reports the user's answer; the redirect target, or nothing. Blocks.
std::optional<std::string> send_confirm(shell::App& app, const nav::Origin& origin,
                                        const std::optional<std::string>& cookie, const std::string& id,
                                        const std::string& verifier, const std::string& pending,
                                        ConnectAnswer answer);

}  // namespace corvinex::auth
