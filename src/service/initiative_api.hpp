// The service call: one JSON request to the Corvinex service origin on behalf of the user signed in to the
// main window, with that web view's cookies, and the answer as a JSON value or one short sentence.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "http/client.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::initiative {

inline constexpr std::string_view kUserAgent = "PintelDesktop/0.1.23";
// Bounds a whole request, from sending until the answer's body has been read.
inline constexpr std::chrono::milliseconds kRequestLimit{15000};

inline constexpr std::string_view kInvalidAddress = "Invalid address";
inline constexpr std::string_view kSignIn = "Sign in to Corvinex first";
inline constexpr std::string_view kCannotReach = "Cannot reach Corvinex";
inline constexpr std::string_view kForbidden = "Your Corvinex account can't do that here";
inline constexpr std::string_view kCouldNot = "Corvinex could not do that right now";
inline constexpr std::string_view kUnexpected = "Unexpected answer from Corvinex";

// `path` resolved as a URL reference against `base`; "Invalid address" when it does not parse or lands on
// another web origin.
Result<url::Url> resolve(const url::Url& base, std::string_view path);

// The Cookie header of cookies: "name=value" pairs joined by "; ", in the order given.
std::string cookie_header(const std::vector<shell::Cookie>& cookies);

// One prepared conversation with the service: its origin, the Cookie text read once at creation, and an
// HTTP client that follows no redirects. Used by one task at a time.
class ApiSession {
 public:
  // Resolves `path` against the service origin (the managed nav::Origin), then reads the main window's
  // cookies for the resolved URL. Blocking (the cookie read waits for the main thread): never call it on
  // the main thread; tasks run it on the blocking pool. `limit` bounds every request of the session.
  static Result<ApiSession> create(shell::App& app, std::string_view path,
                                   std::chrono::milliseconds limit = kRequestLimit);

  // One request; the answer's JSON value (null for 204 to a PUT) or the service call's message. A body is
  // sent as compact JSON with the content type "application/json". Blocking.
  Result<json::Json> request(http::Method method, std::string_view path,
                             const std::optional<json::Json>& body = std::nullopt);

 private:
  ApiSession(url::Url origin, std::string cookie, http::Client client)
      : origin_(std::move(origin)), cookie_(std::move(cookie)), client_(std::move(client)) {}
  url::Url origin_;
  std::string cookie_;
  http::Client client_;
};

// A fresh session for `path` and one request on it: GET without a body, POST with one. Blocking.
Result<json::Json> api(shell::App& app, std::string_view path,
                       const std::optional<json::Json>& body = std::nullopt);

}  // namespace corvinex::initiative
