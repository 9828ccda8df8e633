// The permission authority that admits page commands: the program's permission list, its static grants and
// the records added at run time, checked deny-first before a command reaches the command handler.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvinex::shell::acl {

// One permission of the program's list: the commands it allows and the commands it denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Who a grant covers: a window (or web view) whose label matches one of the globs, showing one of the
// program's own local pages (when `local`) or a remote page matching one of `urls`.
struct Grant {
  std::vector<std::string> windows;   // window-label globs ("*" any run, "?" any one character)
  std::vector<std::string> webviews;  // web-view-label globs
  bool local = false;
  std::vector<std::string> urls;  // remote URL patterns

  bool covers(std::string_view window, std::string_view webview, std::string_view url) const;
};

// "*" matches any run of characters, "?" one character; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A remote URL pattern ("https://host[:port]/path-glob[?search-glob][#hash-glob]") against a page URL.
// Scheme, host and port must be equal; the path, the query and the fragment are matched as globs, a part the
// pattern leaves out matching anything.
bool url_pattern_match(std::string_view pattern, std::string_view url);

// A page URL of the program's own local pages: exactly LOCAL_SCHEME on the host "localhost".
bool is_local_page(std::string_view url);

// The rejection of a command that no grant admits.
std::string refusal(std::string_view command);

class Authority {
 public:
  // `permissions` is the program's list; `grants` pairs a command name with a grant that allows it.
  Authority(std::vector<Permission> permissions, std::vector<std::pair<std::string, Grant>> grants);

  // Adds one run-time record given as JSON text: an object with "identifier" (text), "windows" (globs),
  // "permissions" (identifiers of the list) and optionally "webviews", "local" (default true) and
  // "remote": {"urls": [patterns]}. Fails without change when the record is malformed or names a
  // permission that the list does not hold. Any thread.
  Result<void> add_record(std::string_view record_json);

  // The check for one call: a matching denial refuses, else a matching allowance admits, else refused with
  // "Command NAME not allowed by ACL". Any thread.
  Result<void> check(std::string_view command, std::string_view window, std::string_view webview,
                     std::string_view url) const;

 private:
  struct Entry {
    std::string command;
    Grant grant;
  };
  const Permission* find(std::string_view identifier) const;

  std::vector<Permission> permissions_;
  mutable std::mutex mutex_;
  std::vector<Entry> allowed_;
  std::vector<Entry> denied_;
};

}  // namespace corvinex::shell::acl
