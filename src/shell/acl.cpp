/*
 * Decides whether a page may run a command. Permissions are named sets of commands, and a grant
 * says which windows and pages they apply to; the two are joined into flat lists of command and
 * grant, one for allowing and one for denying. The constructor fills the first list from the
 * static grants, and `add_record` later resolves permission names into further entries of both.
 * `check` scans the lists through `Grant::covers`, which relies on the glob and URL matchers. The
 * mutex guards the two lists; the permission list does not change after construction and is read
 * without it.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::shell::acl {

namespace {

bool any_glob(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, text); });
}

Result<std::vector<std::string>> strings(const json::Json& value) {
  if (!value.is_array()) return fail("Invalid permission record");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail("Invalid permission record");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and the text position where its run begins, and first tries an empty
      // run.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. For
      // "a*c" and "abbc" the star takes both letters b before the c fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  // The pattern is itself parsed as a URL, so a "?" after the path begins the query and cannot
  // stand for one character of the path.
  auto want = url::Url::parse(pattern);
  auto have = url::Url::parse(url);
  if (!want || !have || want->has_opaque_path() || have->has_opaque_path()) return false;
  if (want->scheme() != have->scheme() || want->host() != have->host() || want->port() != have->port()) {
    return false;
  }
  if (!glob_match(want->pathname(), have->pathname())) return false;
  // A page without a query is compared as empty text: the pattern "?*" accepts it, "?a" does not.
  if (want->query() && !glob_match(*want->query(), have->query().value_or(""))) return false;
  if (want->fragment() && !glob_match(*want->fragment(), have->fragment().value_or(""))) return false;
  return true;
}

bool is_local_page(std::string_view url) {
  auto page = url::Url::parse(url);
  return page && page->scheme() == LOCAL_SCHEME && page->host() == LOCAL_HOST && !page->port() &&
         page->username().empty() && page->password().empty() && !page->has_opaque_path();
}

std::string refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool Grant::covers(std::string_view window, std::string_view webview, std::string_view url) const {
  // One matching label is enough, window or web view. With both lists empty nothing matches, so
  // such a grant covers no page.
  if (!any_glob(windows, window) && !any_glob(webviews, webview)) return false;
  if (local && is_local_page(url)) return true;
  return std::any_of(urls.begin(), urls.end(),
                     [&](const std::string& pattern) { return url_pattern_match(pattern, url); });
}

Authority::Authority(std::vector<Permission> permissions, std::vector<std::pair<std::string, Grant>> grants)
    : permissions_(std::move(permissions)) {
  // Static grants allow and do not deny; the deny list starts empty and is filled by `add_record`.
  for (auto& [command, grant] : grants) allowed_.push_back({std::move(command), std::move(grant)});
}

// The pointer stays valid because the list is not modified after construction.
const Permission* Authority::find(std::string_view identifier) const {
  for (const auto& permission : permissions_)
    if (permission.identifier == identifier) return &permission;
  return nullptr;
}

Result<void> Authority::add_record(std::string_view record_json) {
  json::Json record = TRY(json::parse_strict(record_json));
  if (!record.is_object()) return fail("Invalid permission record");
  static const std::vector<std::string> known = {"identifier", "description", "local",  "windows",
                                                 "webviews",   "permissions", "remote", "platforms"};
  // An unknown key rejects the record, so a misspelt restriction is reported and not silently
  // ignored.
  for (const auto& [key, value] : record.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) return fail("Invalid permission record");
  if (!record.contains("identifier") || !record["identifier"].is_string() || !record.contains("permissions"))
    return fail("Invalid permission record");

  Grant grant;
  if (record.contains("windows")) grant.windows = TRY(strings(record["windows"]));
  if (record.contains("webviews")) grant.webviews = TRY(strings(record["webviews"]));
  // A record that does not mention "local" covers local pages, although a bare Grant starts with
  // false.
  grant.local = true;
  if (record.contains("local")) {
    if (!record["local"].is_boolean()) return fail("Invalid permission record");
    grant.local = record["local"].get<bool>();
  }
  if (record.contains("remote")) {
    const json::Json& remote = record["remote"];
    if (!remote.is_object() || remote.size() != 1 || !remote.contains("urls")) {
      return fail("Invalid permission record");
    }
    grant.urls = TRY(strings(remote["urls"]));
    // An unparsable pattern would simply match no page later, so it is reported here, while the
    // caller can still see which one it is.
    for (const auto& pattern : grant.urls)
      if (!url::Url::parse(pattern)) return fail("Invalid URL pattern " + pattern);
  }
  std::vector<std::string> names = TRY(strings(record["permissions"]));

  // Entries are collected in local lists first, so an unknown permission name further on returns
  // with the authority unchanged.
  std::vector<Entry> allow, deny;
  for (const auto& name : names) {
    const Permission* permission = find(name);
    if (!permission) return fail("Permission " + name + " not found");
    for (const auto& command : permission->allow) allow.push_back({command, grant});
    for (const auto& command : permission->deny) deny.push_back({command, grant});
  }
  // Both lists grow under one lock, so a concurrent `check` cannot see the new allowances without
  // the denials that belong to them.
  std::lock_guard lock(mutex_);
  allowed_.insert(allowed_.end(), allow.begin(), allow.end());
  denied_.insert(denied_.end(), deny.begin(), deny.end());
  return ok();
}

Result<void> Authority::check(std::string_view command, std::string_view window, std::string_view webview,
                              std::string_view url) const {
  std::lock_guard lock(mutex_);
  auto matches = [&](const Entry& entry) {
    return entry.command == command && entry.grant.covers(window, webview, url);
  };
  // Denials come first, so one matching denial outweighs any number of allowances. It applies just
  // where its own grant covers the caller. The message is the same as for a command that nothing
  // allows.
  if (std::any_of(denied_.begin(), denied_.end(), matches)) return fail(refusal(command));
  if (std::any_of(allowed_.begin(), allowed_.end(), matches)) return ok();
  return fail(refusal(command));
}

}  // namespace corvinex::shell::acl
