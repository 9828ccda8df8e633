// Browser sign-in, and the service POST and window step that integration connect shares.
#include "host/auth.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/random.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::auth {

namespace {

constexpr std::string_view kUserAgent = "PintelDesktop/0.1.23";

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.origin() == b.origin();
}

std::vector<SetCookie> collected_cookies(const http::Head& head, std::string_view request_path) {
  std::vector<SetCookie> cookies;
  for (const auto& header : head.headers) {
    // Header names match without regard to case. Each Set-Cookie header gives at most one cookie,
    // and one that does not parse is dropped without affecting the rest. Header order is kept, so
    // a later cookie is applied after an earlier one.
    if (!http::ascii_iequal(header.name, "Set-Cookie")) continue;
    if (auto cookie = parse_set_cookie(header.value, request_path)) cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

// Sets or deletes the answer's cookies in the main web view, every one on the origin's own host.
void apply_cookies(shell::WebView& view, std::vector<SetCookie> cookies, const nav::Origin& origin,
                   std::int64_t now) {
  const std::string host = origin.host();
  for (auto& set : cookies) {
    // Whatever Domain the header carried is overwritten here, so an answer cannot place a cookie
    // on a parent domain or on another host.
    set.cookie.domain = host;
    // Max-Age wins over Expires when both are present: Max-Age=0 with an Expires in the future
    // still deletes the cookie. A cookie with neither is not expired and is stored without an
    // expiry.
    const bool expired = set.max_age ? *set.max_age <= 0 : (set.expires && *set.expires <= now);
    if (expired) {
      // A web view's store may match a deletion on the stored value too, so the stored cookie is removed.
      auto at = url::Url::parse(set.cookie.path, &origin);
      // A path that forms no URL, or a failed lookup, gives an empty list, and the plain deletion
      // after the loop still runs. The name, path and host filter keeps other cookies that apply
      // to the same URL.
      for (const auto& stored : at ? view.cookies_for_url(at->href()).value_or({}) : std::vector<shell::Cookie>{}) {
        if (stored.name == set.cookie.name && stored.path == set.cookie.path && stored.domain == host)
          (void)view.delete_cookie(stored);
      }
      (void)view.delete_cookie(set.cookie);
      continue;
    }
    // The lifetime is capped at 400 days, which is 34,560,000 seconds, so Max-Age=99999999 is
    // stored as now + 34,560,000. Expires is taken over without a cap.
    if (set.max_age)
      set.cookie.expires = now + std::min<std::int64_t>(*set.max_age, std::int64_t{400} * 24 * 3600);
    else
      set.cookie.expires = set.expires;
    (void)view.set_cookie(set.cookie);
  }
}

}  // namespace

bool system_entropy(std::span<std::uint8_t, 32> out) {
  return random::try_entropy(out);
}

PostOutcome post(const nav::Origin& origin, std::string_view path, const std::optional<std::string>& cookie,
                 const json::Json& body, const PostLimits& limits) {
  auto address = url::Url::parse(path, &origin);
  auto text = json::encode(body);
  // Both the address and the encoded body are checked before a client is built, so bad input ends
  // as Failed without a request being sent.
  if (!address || !text.ok()) return unexpected(PostFailure::Failed);

  http::Settings settings = http::bounded(limits);
  // A 307 or 308 keeps the body, so code and verifier would reach whoever the service points at; and a
  // foreign answer must not plant cookies on the service's host. Redirects stay on the origin.
  settings.redirect_rule = [](const url::Url& from, const url::Url& to, int) { return same_origin(from, to); };
  auto client = http::Client::build(std::move(settings));
  if (!client.ok()) return unexpected(PostFailure::Failed);

  http::Request request;
  request.method = http::Method::Post;
  request.url = address->href();
  if (cookie && !cookie->empty()) request.headers.push_back({"Cookie", *cookie});
  request.headers.push_back({"x-pintel-desktop", "1"});
  request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(text.value());
  auto response = client.value().fetch(request);
  if (!response) return unexpected(PostFailure::Failed);
  const int status = response->head.status;
  // Callers rely on this split: Refused means the service turned the request down, while Failed
  // leaves room for another try with the same values. A 500 is therefore Failed and a 403 is
  // Refused.
  if (status >= 200 && status <= 299) return std::move(*response);
  if (status >= 400 && status <= 499) return unexpected(PostFailure::Refused);
  return unexpected(PostFailure::Failed);
}

std::optional<http::Response> post_json(const nav::Origin& origin, std::string_view path,
                                        const std::optional<std::string>& cookie, const json::Json& body,
                                        const PostLimits& limits) {
  auto outcome = post(origin, path, cookie, body, limits);
  if (!outcome) return std::nullopt;
  return std::move(*outcome);
}

std::optional<std::string> read_redeemed(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed.ok()) return std::nullopt;
  const json::Json& value = parsed.value();
  // Points into the parsed value, so the string is copied out before that value goes away.
  // {"redirectTo":"/a"} and ["/a"] both give "/a"; an array of two strings gives nothing.
  const json::Json* redirect = nullptr;
  if (value.is_object()) {
    auto found = value.find("redirectTo");
    if (found != value.end()) redirect = &*found;
  } else if (value.is_array() && value.size() == 1) {
    redirect = &value[0];
  }
  if (!redirect || !redirect->is_string()) return std::nullopt;
  return redirect->get<std::string>();
}

void show(shell::App& app, const url::Url& url) {
  auto main = app.get_window("main");
  if (!main) return;
  (void)main->webview().load(url.href());
  (void)main->show();
  (void)main->set_focus();
}

// ---- Pending ----

Pending::Pending() : Pending(system_clock(), system_entropy) {}

// Only the clock's address is kept, so the clock must outlive this object.
Pending::Pending(const Clock& clock, Entropy entropy, PostLimits limits)
    : clock_(&clock), entropy_(std::move(entropy)), limits_(limits) {}

// A second start replaces the first, so only the newest verifier can be redeemed from here on.
void Pending::begin(std::string verifier) {
  std::lock_guard lock(pending_mutex_);
  pending_ = SignIn{std::move(verifier), clock_->steady()};
}

std::optional<Pending::SignIn> Pending::current() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

// The comparison protects a newer sign-in: if begin() ran while an older redemption was under way,
// that redemption's end leaves the newer verifier in place.
void Pending::clear_if(std::string_view verifier) {
  std::lock_guard lock(pending_mutex_);
  if (pending_ && pending_->verifier == verifier) pending_.reset();
}

// Test and store happen under one lock, so of two simultaneous deliveries of one new code only one
// is accepted. Just the latest code is remembered: A, A, B, A gives true, false, true, true.
bool Pending::accept_code(const std::string& code) {
  std::lock_guard lock(code_mutex_);
  const bool repeated = last_code_ && *last_code_ == code;
  last_code_ = code;
  return !repeated;
}

void Pending::release_code(std::string_view code) {
  std::lock_guard lock(code_mutex_);
  if (last_code_ && *last_code_ == code) last_code_.reset();
}

// ---- Sign-in ----

Result<void> start_in_browser(shell::App& app, const url::Url& url) {
  auto* pending = app.try_state<Pending>();
  if (!pending) return fail("Sign-in unavailable");
  std::array<std::uint8_t, 32> bytes{};
  // An empty entropy function counts as a failed random source, and nothing has been stored or
  // opened at this point.
  if (!pending->entropy() || !pending->entropy()(bytes)) return fail("No random source");
  const nav::Pkce pair = nav::pkce(bytes);
  // The verifier is stored before the browser opens, so that a quick return by deep link already
  // finds it.
  pending->begin(pair.verifier);
  (void)app.open_url(nav::with_challenge(url, pair.challenge).href());
  return ok();
}

void finish(shell::App& app, const nav::Origin& origin, const std::string& code) {
  auto* pending = app.try_state<Pending>();
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!pending || !runtime) return;
  auto current = pending->current();
  if (!current) return;
  const auto age = pending->clock().steady() - current->started;
  // The age comes from the steady clock, so changes to the system time do not shorten or extend
  // the flow. A link at exactly 600 s is still accepted.
  if (age > kFlowLife) return;
  // This check comes last because it records the code. Placed earlier, a link dropped for its age
  // or for want of a pending sign-in would use up its code.
  if (!pending->accept_code(code)) return;
  runtime->spawn(redeem(app, origin, code, current->verifier));
}

// Origin, code and verifier are taken by value because the coroutine outlives the caller's
// arguments; app is a reference and must stay alive until it ends.
asio::awaitable<void> redeem(shell::App& app, nav::Origin origin, std::string code, std::string verifier) {
  auto& pending = app.state<Pending>();
  auto& runtime = app.state<runtime::Runtime>();
  const PostLimits limits = pending.limits();
  json::Json body{{"code", code}, {"verifier", verifier}};
  auto work = [origin, body, limits] { return post_json(origin, "/api/suite/auth/desktop", std::nullopt, body, limits); };
  auto answered = co_await runtime.spawn_blocking(std::move(work));
  std::optional<http::Response> response = answered ? std::move(*answered) : std::nullopt;

  std::optional<std::string> redirect = response ? read_redeemed(response->body) : std::nullopt;
  auto main = app.get_window("main");
  const std::string host = origin.host();
  // The error page is the starting target, and only the success branch replaces it, so each
  // failure below ends there.
  url::Url target = *url::Url::parse("/signin?error=signin_failed", &origin);
  if (response && redirect && main && !host.empty()) {
    auto cookies = collected_cookies(response->head, "/api/suite/auth/desktop");
    // Cookie expiry is compared with wall-clock seconds since the Unix epoch, unlike the flow's
    // age.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         pending.clock().now().time_since_epoch())
                         .count();
    auto apply = [main, cookies, origin, now]() mutable {
      apply_cookies(main->webview(), std::move(cookies), origin, now);
    };
    // The cookies are in place before the landing page loads; otherwise its first request could go
    // out without the new session.
    co_await runtime.spawn_blocking(std::move(apply));
    pending.clear_if(verifier);
    target = nav::landing(origin, *redirect);
  } else {
    // Forgetting the code lets the same deep link be tried again. The pending verifier is kept for
    // that, still within the 600 s counted from the start.
    pending.release_code(code);
  }
  auto bring = [&app, target] { show(app, target); };
  co_await runtime.spawn_blocking(std::move(bring));
}

}  // namespace corvinex::auth
