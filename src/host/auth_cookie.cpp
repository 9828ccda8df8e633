// Set-Cookie headers read by RFC 6265 section 5.2, with its cookie-date algorithm (section 5.1.1).
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "host/auth.hpp"

namespace corvinex::auth {

namespace {

std::string_view trim_wsp(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool iequal(std::string_view a, std::string_view b) {
  return http::ascii_iequal(a, b);
}

bool delimiter(unsigned char c) {
  // The gap between 0x2F and 0x3B holds the digits and the colon, so "08:49:37" stays one token,
  // while the hyphens in "06-Nov-94" split it into three.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads 1 to `max` digits at the start of `token`, at least `min`; the rest must satisfy `rest_ok`.
std::optional<int> leading_digits(std::string_view token, std::size_t min, std::size_t max, std::size_t* used) {
  // With limits 1 and 2, "06th" gives 6 with two characters used, while "199" gives nothing, since
  // a third digit follows. `used` is written only on success.
  std::size_t n = 0;
  int value = 0;
  while (n < token.size() && n < max && digit(token[n])) value = value * 10 + (token[n++] - '0');
  if (n < min) return std::nullopt;
  if (n < token.size() && digit(token[n])) return std::nullopt;  // more digits than allowed
  *used = n;
  return value;
}

// time = hms-time ( non-digit *OCTET ); hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT
bool read_time(std::string_view token, int& h, int& m, int& s) {
  std::size_t used = 0;
  auto hour = leading_digits(token, 1, 2, &used);
  if (!hour || used >= token.size() || token[used] != ':') return false;
  token.remove_prefix(used + 1);
  auto minute = leading_digits(token, 1, 2, &used);
  if (!minute || used >= token.size() || token[used] != ':') return false;
  token.remove_prefix(used + 1);
  auto second = leading_digits(token, 1, 2, &used);
  if (!second) return false;
  // The outputs are set only once all three parts have been read, so a token that fails halfway
  // leaves the caller's values untouched. "8:49:37x" passes, "8:49:370" does not.
  h = *hour;
  m = *minute;
  s = *second;
  return true;
}

// The default path of RFC 6265 section 5.1.4 for a request path.
std::string default_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return "/";
  // "/api/suite/auth/desktop" gives "/api/suite/auth", without the trailing slash; "/signin" gives
  // "/".
  const std::size_t last = request_path.rfind('/');
  if (last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

}  // namespace

// Tokens are recognised by shape and not by position. "Sun, 06 Nov 1994 08:49:37 GMT" takes day 6,
// month 11, year 1994 and the time, skips "Sun" and "GMT", and gives 784111777.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    // Delimiters at the end of the text leave an empty last token.
    if (token.empty()) continue;
    std::size_t used = 0;
    // The order of these tests matters. "08:49:37" would also pass as day 8, so time is tried
    // first; "06" would also pass as a two-digit year, so day comes before year. Once a field is
    // found, later tokens cannot change it.
    if (!found_time && read_time(token, hour, minute, second)) {
      found_time = true;
    } else if (!found_day && leading_digits(token, 1, 2, &used)) {
      day = *leading_digits(token, 1, 2, &used);
      found_day = true;
    } else if (!found_month && token.size() >= 3 &&
               std::find_if(kMonths.begin(), kMonths.end(), [&](std::string_view m) {
                 return iequal(token.substr(0, 3), m);
               }) != kMonths.end()) {
      // The position in the table plus one is the month, so "November" and "nov" both give 11.
      month = static_cast<int>(std::find_if(kMonths.begin(), kMonths.end(),
                                            [&](std::string_view m) { return iequal(token.substr(0, 3), m); }) -
                               kMonths.begin()) +
              1;
      found_month = true;
    } else if (!found_year && leading_digits(token, 2, 4, &used)) {
      year = *leading_digits(token, 2, 4, &used);
      found_year = true;
    }
  }
  // Two-digit years split at 70: 94 becomes 1994 and 69 becomes 2069. The second test cannot hit a
  // year the first one has already raised.
  if (found_year && year >= 70 && year <= 99) year += 1900;
  if (found_year && year >= 0 && year <= 69) year += 2000;
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // A day its month does not have (31 April, 29 February outside a leap year) fails rather than rolling over.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  // Whole days since the epoch times 86400, plus the time of day, read as UTC. Dates before 1970
  // come out negative.
  return std::chrono::sys_days(date).time_since_epoch().count() * std::int64_t{86400} + hour * 3600 +
         minute * 60 + second;
}

std::optional<SetCookie> parse_set_cookie(std::string_view header, std::string_view request_path) {
  // One control or non-ASCII byte other than a tab rejects the whole header, not just the
  // attribute it stands in.
  if (!std::all_of(header.begin(), header.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
    return std::nullopt;
  const std::size_t semicolon = header.find(';');
  const std::string_view pair = header.substr(0, semicolon);
  // Only the first "=" separates, so "sid=a=b; Path=/" gives the name "sid" and the value "a=b".
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie out;
  out.cookie.name = std::string(trim_wsp(pair.substr(0, eq)));
  out.cookie.value = std::string(trim_wsp(pair.substr(eq + 1)));
  if (out.cookie.name.empty()) return std::nullopt;
  // Set before the attributes are read, so a header without Path keeps this default.
  out.cookie.path = default_path(request_path);
  out.cookie.domain.clear();

  std::string_view rest = header.substr(semicolon == std::string_view::npos ? header.size() : semicolon + 1);
  for (bool more = semicolon != std::string_view::npos; more;) {
    const std::size_t next = rest.find(';');
    // Decided before `rest` is cut, so the last attribute is still handled. A trailing semicolon
    // yields one empty attribute, which matches no name.
    more = next != std::string_view::npos;
    std::string_view attribute = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const std::size_t at = attribute.find('=');
    const std::string_view name = trim_wsp(attribute.substr(0, at));
    const std::string_view value = at == std::string_view::npos ? std::string_view() : trim_wsp(attribute.substr(at + 1));
    if (iequal(name, "Expires")) {
      // An unreadable date is ignored and leaves an earlier Expires in force; of several readable
      // ones the last wins.
      if (auto when = parse_cookie_date(value)) out.expires = *when;
    } else if (iequal(name, "Max-Age")) {
      // Accepts digits with an optional leading minus. "+5", "1.5" and a lone "-" leave max_age as
      // it was.
      const bool well_formed = !value.empty() && (digit(value[0]) || value[0] == '-') &&
                               std::all_of(value.begin() + 1, value.end(), digit) && value != "-";
      if (well_formed) {
        // Beyond 18 digits the value is simply "very long" or "long ago".
        const bool negative = value[0] == '-';
        std::string_view digits = negative ? value.substr(1) : value;
        std::int64_t seconds = 0;
        // Digits stop counting once the value exceeds 10^17, so it stays below about 10^18 and
        // cannot overflow: nineteen nines end as eighteen.
        for (char c : digits) seconds = seconds > 100'000'000'000'000'000 ? seconds : seconds * 10 + (c - '0');
        out.max_age = negative ? -seconds : seconds;
      }
    } else if (iequal(name, "Domain")) {
      if (!value.empty()) {
        // One leading dot is dropped and the rest lowercased, so ".Example.com" becomes
        // "example.com". An empty value leaves the domain unchanged.
        std::string domain(value.front() == '.' ? value.substr(1) : value);
        std::transform(domain.begin(), domain.end(), domain.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out.cookie.domain = domain;
      }
    } else if (iequal(name, "Path")) {
      // A Path that is empty or does not start with "/" returns to the default, even if an earlier
      // Path was usable.
      out.cookie.path = !value.empty() && value.front() == '/' ? std::string(value) : default_path(request_path);
    } else if (iequal(name, "Secure")) {
      out.cookie.secure = true;
    } else if (iequal(name, "HttpOnly")) {
      out.cookie.http_only = true;
    } else if (iequal(name, "SameSite")) {
      // The value is stored in one fixed spelling whatever its case; an unknown value leaves
      // same_site as it was.
      if (iequal(value, "Lax"))
        out.cookie.same_site = "Lax";
      else if (iequal(value, "Strict"))
        out.cookie.same_site = "Strict";
      else if (iequal(value, "None"))
        out.cookie.same_site = "None";
    }
  }
  return out;
}

}  // namespace corvinex::auth
