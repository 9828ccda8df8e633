// The URL rules of browser sign-in and integration connect: PKCE, the starts the pages navigate to, the
// deep links that come back, the service's finish answer and the confirmation text.
#include <algorithm>

#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "service/nav.hpp"

namespace corvinex::nav {

namespace {

constexpr std::size_t kMaxAuthCode = 2000;
constexpr std::size_t kMaxConnectCode = 8000;
constexpr std::size_t kAttemptLength = 43;
constexpr std::size_t kProviderLimit = 40;
constexpr std::size_t kAccountLimit = 120;

// A key with an empty value still counts, so "?desktop=" is enough for the start checks below to
// turn a URL down.
bool has_key(const url::FormPairs& pairs, std::string_view key) {
  return std::any_of(pairs.begin(), pairs.end(), [key](const auto& pair) { return pair.first == key; });
}

// The first pair wins when a key is repeated. The answer points into `pairs`, so it must not
// outlive them; null means the key is absent, while a key without a value gives an empty string.
const std::string* first_value(const url::FormPairs& pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (pair.first == key) return &pair.second;
  }
  return nullptr;
}

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Removes what could hide or disguise text in a dialog, trims, and cuts to `limit` characters.
std::string clean_for_dialog(std::string_view text, std::size_t limit) {
  std::u32string kept;
  // Hidden characters go before the trim, so white space that stood behind one of them at either
  // end is trimmed as well.
  for (char32_t c : unicode::decode(text)) {
    if (unicode::is_control(c) || unicode::is_format(c) || c == U'\u2028' || c == U'\u2029') continue;
    kept += c;
  }
  std::u32string trimmed = unicode::decode(unicode::trim(unicode::encode(kept)));
  // The limit counts code points, not bytes, and the ellipsis comes on top of it: a provider of 41
  // characters becomes 40 plus the ellipsis.
  if (trimmed.size() > limit) {
    trimmed.resize(limit);
    trimmed += U'\u2026';
  }
  return unicode::encode(trimmed);
}

bool non_empty_string(const json::Json& object, const char* key) {
  auto found = object.find(key);
  // The order matters: `get_ref` throws on a value that is not a string, so the type is tested
  // first.
  return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace

Pkce pkce(std::span<const std::uint8_t, 32> bytes) {
  Pkce pair;
  pair.verifier = encoding::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The hash runs over the base64url text of the verifier, not over the 32 raw bytes, because in
  // PKCE the other side recomputes the challenge from the text it is sent.
  const crypto::Digest digest = crypto::sha256(pair.verifier);
  pair.challenge =
      encoding::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return pair;
}

// Works on a copy and appends the pair. Both start checks refuse a URL that already has "desktop",
// so a URL that passed one of them ends up with a single challenge.
url::Url with_challenge(const url::Url& url, std::string_view challenge) {
  url::Url result = url;
  result.append_query_pair("desktop", challenge);
  return result;
}

bool is_sign_in_start(const Origin& origin, const url::Url& url) {
  return is_app_url(origin, url) && url.pathname() == "/api/suite/auth/start" &&
         !has_key(url::form_parse(url.query().value_or("")), "desktop");
}

std::optional<std::string> auth_code(const url::Url& url) {
  if (url.scheme() != "pintel" || url.host() != "auth") return std::nullopt;
  const auto pairs = url::form_parse(url.query().value_or(""));
  // Just the first "code" is looked at: "?code=&code=abc" gives nothing, because the first value
  // is empty.
  const std::string* code = first_value(pairs, "code");
  if (!code || code->empty() || code->size() > kMaxAuthCode) return std::nullopt;
  return *code;
}

bool is_connect_start(const Origin& origin, const url::Url& url) {
  if (!is_app_url(origin, url) || url.pathname() != "/api/suite/integrations/desktop") return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  const auto pairs = url::form_parse(url.query().value_or(""));
  // One non-empty ticket is enough, so an empty one beside it does no harm; a URL with none is
  // refused.
  const bool ticket = std::any_of(pairs.begin(), pairs.end(),
                                  [](const auto& pair) { return pair.first == "ticket" && !pair.second.empty(); });
  return ticket && !has_key(pairs, "desktop");
}

// Nothing is returned when the URL is not the connect link at all. For a connect link the code and
// the attempt are judged separately, and one that is missing or malformed is left unset without
// rejecting the other, so the caller must test each.
std::optional<ConnectReturn> connect_return(const url::Url& url) {
  if (url.scheme() != "pintel" || url.host() != "connect") return std::nullopt;
  const auto pairs = url::form_parse(url.query().value_or(""));
  ConnectReturn result;
  if (const std::string* code = first_value(pairs, "code");
      code && !code->empty() && code->size() <= kMaxConnectCode)
    result.code = *code;
  if (const std::string* attempt = first_value(pairs, "attempt");
      attempt && attempt->size() == kAttemptLength && std::all_of(attempt->begin(), attempt->end(), base64url_char))
    result.attempt = *attempt;
  return result;
}

std::optional<Finished> finished(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  // "confirm" takes precedence over "redirectTo". Once the key is there, a null value or an empty
  // field fails the whole answer; it does not fall through to the redirect.
  if (auto confirm = value.find("confirm"); confirm != value.end()) {
    if (!confirm->is_object() || !non_empty_string(*confirm, "pending") || !non_empty_string(*confirm, "provider") ||
        !non_empty_string(*confirm, "account"))
      return std::nullopt;
    return Confirm{(*confirm)["pending"].get<std::string>(), (*confirm)["provider"].get<std::string>(),
                   (*confirm)["account"].get<std::string>()};
  }
  if (auto redirect = value.find("redirectTo"); redirect != value.end() && redirect->is_string())
    return Redirect{redirect->get<std::string>()};
  return std::nullopt;
}

// Each name is cleaned and cut by itself, so an overlong provider cannot push the account or the
// closing question out of the dialog.
std::string connect_confirm_text(std::string_view provider, std::string_view account) {
  return "Connect " + clean_for_dialog(provider, kProviderLimit) + " account " +
         clean_for_dialog(account, kAccountLimit) + " to Corvinex?";
}

std::string cookie_header(const std::vector<shell::Cookie>& cookies) {
  std::string header;
  for (const auto& cookie : cookies) {
    // Every cookie adds at least its "=", so an empty header means that this is the first cookie
    // and needs no separator. An empty list gives an empty string.
    if (!header.empty()) header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  return header;
}

}  // namespace corvinex::nav
