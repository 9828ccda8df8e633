/*
 * Sends JSON requests to the app's own origin with the cookies of its main window, and turns each
 * failure into one of a few fixed messages. ApiSession::create gathers the cookies and builds the
 * client, request makes a call with them, and api does both for a single call. The cookies are
 * read once, so a session that is kept goes on sending the ones it started with.
 */
#include "service/initiative_api.hpp"

#include "service/nav.hpp"

namespace corvinex::initiative {

namespace {

Failure message(std::string_view text) {
  return fail(std::string(text));
}

// The message for an answer status outside the readable ones.
Failure status_message(int status) {
  if (status == 401) return message(kSignIn);
  if (status == 403) return message(kForbidden);
  return message(kCouldNot);
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace

// The origin is compared after parsing because a path may be a full address or start with two
// slashes and so name another host, which must not receive the cookies.
Result<url::Url> resolve(const url::Url& base, std::string_view path) {
  auto resolved = url::Url::parse(path, &base);
  if (!resolved || !(resolved->origin() == base.origin())) return message(kInvalidAddress);
  return std::move(*resolved);
}

// Cookies a=1 and b=2 give "a=1; b=2". No cookies give an empty text, which create takes as not
// signed in.
std::string cookie_header(const std::vector<shell::Cookie>& cookies) {
  std::string header;
  for (const auto& cookie : cookies) {
    if (!header.empty()) header += "; ";
    header += cookie.name;
    header += '=';
    header += cookie.value;
  }
  return header;
}

Result<ApiSession> ApiSession::create(shell::App& app, std::string_view path,
                                      std::chrono::milliseconds limit) {
  const url::Url origin = app.state<nav::Origin>();
  // This address only selects the cookies; request resolves its own path again.
  const url::Url target = TRY(resolve(origin, path));
  auto main = app.get_window("main");
  if (!main) return message(kSignIn);
  auto cookies = main->webview().cookies_for_url(target.href());
  if (!cookies) return message(kSignIn);
  std::string cookie = cookie_header(*cookies);
  if (cookie.empty()) return message(kSignIn);
  http::Settings settings;
  // A redirect would lead to an address that resolve has not checked.
  settings.redirects = 0;
  settings.total_limit = limit;
  auto client = http::Client::build(settings);
  if (!client) return message(kCannotReach);
  return ApiSession(origin, std::move(cookie), std::move(*client));
}

Result<json::Json> ApiSession::request(http::Method method, std::string_view path,
                                       const std::optional<json::Json>& body) {
  url::Url target = TRY(resolve(origin_, path));
  // A user name or password in the path would become an Authorization header; the call sends no such thing.
  target.set_username("");
  target.set_password("");

  http::Request request;
  request.method = method;
  request.url = target.href();
  request.headers = {
      {"Cookie", cookie_},
      {"Origin", origin_.origin().ascii_serialization()},
      {"x-pintel-desktop", "1"},
      {"User-Agent", std::string(kUserAgent)},
  };
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump(*body);
  }

  const bool put = method == http::Method::Put;
  // True for the statuses whose body is parsed below; for a PUT's 204 or a 404 the status alone
  // decides the result.
  auto answer = client_.fetch(request, [put](const http::Head& head) {
    return success(head.status) && !(put && head.status == 204);
  });
  if (!answer) {
    const auto& error = answer.error();
    // No head means that no answer began. A head with a success status means that the failure came
    // after it, so the answer is unusable rather than refused.
    if (!error.head) return message(kCannotReach);
    if (success(error.head->status)) return message(kUnexpected);
    return status_message(error.head->status);
  }
  int status = answer->head.status;
  // A 204 has no body, which strict parsing would reject, so a PUT gets null instead.
  if (put && status == 204) return json::Json(nullptr);
  if (!success(status)) return status_message(status);
  auto value = json::parse_strict(answer->body);
  if (!value) return message(kUnexpected);
  return std::move(*value);
}

Result<json::Json> api(shell::App& app, std::string_view path, const std::optional<json::Json>& body) {
  auto session = TRY(ApiSession::create(app, path));
  // A body that holds JSON null still counts as present and is sent as a POST.
  return session.request(body ? http::Method::Post : http::Method::Get, path, body);
}

}  // namespace corvinex::initiative
