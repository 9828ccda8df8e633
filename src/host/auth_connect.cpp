// Integration connect: the armed challenge, the attempts and the report of the user's answer.
#include <algorithm>
#include <array>

#include "host/auth.hpp"

namespace corvinex::auth {

namespace {

constexpr std::string_view kConfirmPath = "/api/suite/integrations/desktop/confirm";

}  // namespace

// ---- Attempts ----

void Attempts::awaiting(const std::string& id, const std::string& code, const std::string& pending) {
  // Starts with no answer, overwriting an earlier wait. An attempt that was pruned or removed in
  // the meantime is left alone.
  if (Attempt* attempt = find(id)) attempt->awaited = Awaited{code, pending, std::nullopt};
}

void Attempts::answered(const std::string& id, const std::string& pending, ConnectAnswer answer) {
  Attempt* attempt = find(id);
  // The token must match, so an answer to an earlier prompt cannot be attached to a later
  // confirmation of the same attempt.
  if (attempt && attempt->awaited && attempt->awaited->pending == pending) attempt->awaited->answer = answer;
}

void Attempts::release_code(const std::string& id, const std::string& code) {
  Attempt* attempt = find(id);
  // If another code has taken over the attempt meanwhile, that code keeps its claim.
  if (attempt && attempt->code == code) attempt->code.reset();
}

void Attempts::done(const std::string& id, const std::string& verifier) {
  Attempt* attempt = find(id);
  // An attempt inserted later under the same id with another verifier survives the end of the
  // older one.
  if (attempt && attempt->verifier == verifier) map_.erase(id);
}

void Attempts::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(map_, [now](const auto& entry) {
    // A start later than `now` counts as age zero. This can happen because callers read the clock
    // before they take the lock.
    auto age = now > entry.second.started ? now - entry.second.started : std::chrono::steady_clock::duration{};
    return age > kFlowLife;
  });
}

void Attempts::insert(const std::string& id, Attempt attempt, std::chrono::steady_clock::time_point now) {
  prune(now);
  // Room is made before inserting: with 8 live attempts the one with the earliest start goes,
  // leaving 7, and a new id brings the count back to 8.
  while (map_.size() >= kMaxAttempts) {
    auto oldest = std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
      return a.second.started < b.second.started;
    });
    map_.erase(oldest);
  }
  map_.insert_or_assign(id, std::move(attempt));
}

// The pointer leads into the map and holds only until that entry is erased, so it must not be kept
// beyond the with_attempts call that obtained it.
Attempt* Attempts::find(const std::string& id) {
  auto found = map_.find(id);
  return found == map_.end() ? nullptr : &found->second;
}

std::optional<std::string> Attempts::only() const {
  // With two or more attempts live, a link that names none of them would be ambiguous, so no guess
  // is made.
  if (map_.size() != 1) return std::nullopt;
  return map_.begin()->first;
}

// ---- Connecting ----

Connecting::Connecting() : Connecting(system_clock(), system_entropy) {}

Connecting::Connecting(const Clock& clock, Entropy entropy, PostLimits limits)
    : clock_(&clock), entropy_(std::move(entropy)), limits_(limits) {}

void Connecting::arm(nav::Pkce pair) {
  std::lock_guard lock(armed_mutex_);
  armed_ = std::move(pair);
}

std::optional<nav::Pkce> Connecting::take_armed() {
  // Reading and clearing are one step under the lock, so a pair is handed out once and two starts
  // cannot share a verifier.
  std::lock_guard lock(armed_mutex_);
  return std::exchange(armed_, std::nullopt);
}

// ---- Operations ----

shell::Cookie challenge_cookie(const nav::Origin& origin, const std::string& challenge) {
  // Browsers accept the __Host- prefix only on a Secure cookie with path "/", so name, path and
  // secure flag depend on this one value and must change together.
  const bool https = origin.scheme() == "https";
  shell::Cookie cookie;
  cookie.name = https ? "__Host-pintel_connect_challenge" : "pintel_connect_challenge";
  cookie.value = challenge;
  cookie.domain = origin.host();
  cookie.path = https ? "/" : "/api/suite";
  cookie.secure = https;
  cookie.http_only = true;
  cookie.same_site = "Lax";
  return cookie;
}

Result<void> arm_connect(shell::App& app, const nav::Origin& origin) {
  auto* connecting = app.try_state<Connecting>();
  if (!connecting) return fail("Connect unavailable");
  std::array<std::uint8_t, 32> bytes{};
  if (!connecting->entropy() || !connecting->entropy()(bytes)) return fail("No random source");
  nav::Pkce pair = nav::pkce(bytes);
  auto main = app.get_window("main");
  if (!main || origin.host().empty()) return ok();
  // The pair is armed only after the web view took its challenge. If there is no window or host,
  // or the cookie is rejected, the result is still ok, but this pair is dropped and whatever was
  // armed before stays.
  if (!main->webview().set_cookie(challenge_cookie(origin, pair.challenge)).ok()) return ok();
  connecting->arm(std::move(pair));
  return ok();
}

void start_connect_in_browser(shell::App& app, const nav::Origin& origin, const url::Url& url) {
  auto* connecting = app.try_state<Connecting>();
  if (!connecting) return;
  // Without an armed pair the browser is not opened; the call then only tries to arm one for the
  // next start.
  if (auto armed = connecting->take_armed()) {
    const auto now = connecting->clock().steady();
    // The attempt is recorded before the browser opens, so a fast return finds it. The challenge
    // serves as its id, and the same clock reading prunes old attempts and dates this one.
    connecting->with_attempts([&](Attempts& attempts) {
      attempts.insert(armed->challenge, Attempt{armed->verifier, std::nullopt, std::nullopt, now}, now);
    });
    (void)app.open_url(nav::with_challenge(url, armed->challenge).href());
  }
  (void)arm_connect(app, origin);
}

std::optional<std::string> session_cookies(shell::App& app, const url::Url& url) {
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  auto cookies = main->webview().cookies_for_url(url.href());
  // A failed cookie lookup gives nothing, just as a missing window does.
  if (!cookies.ok()) return std::nullopt;
  return nav::cookie_header(cookies.value());
}

std::optional<std::string> send_confirm(shell::App& app, const nav::Origin& origin,
                                        const std::optional<std::string>& cookie, const std::string& id,
                                        const std::string& verifier, const std::string& pending,
                                        ConnectAnswer answer) {
  auto& connecting = app.state<Connecting>();
  json::Json body{{"decision", answer == ConnectAnswer::Connect ? "connect" : "cancel"},
                  {"pending", pending},
                  {"verifier", verifier}};
  auto outcome = post(origin, kConfirmPath, cookie, body, connecting.limits());
  // An accepted or refused report ends the attempt. After Failed it stays, with the stored answer,
  // so that finish_connect can send the report again without a new prompt. An accepted report ends
  // it even when its body holds no redirect.
  if (outcome || outcome.error() == PostFailure::Refused)
    connecting.with_attempts([&](Attempts& attempts) { attempts.done(id, verifier); });
  if (!outcome) return std::nullopt;
  return read_redeemed(outcome->body);
}

}  // namespace corvinex::auth
