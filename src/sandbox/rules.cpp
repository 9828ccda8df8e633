/*
 * Builds sandbox rules as data and turns them into profile text. Small constructors yield Filter
 * nodes, the require_* functions nest them into trees, and render walks a tree recursively and
 * writes the rules in vector order. Paths are quoted when a filter is built, so a bad path is
 * reported there and render has no error to return. Each regex filter states its condition twice,
 * as pattern text for the profile and as a C++ matcher over the raw path bytes, and the two have
 * to be changed together.
 */
#include "sandbox/rules.hpp"

#include <array>
#include <utility>

#include "grants/grants.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

// A path is bytes, and every byte but "/" is an ordinary character of a name: a line feed, a carriage return,
// any other control byte and bytes that are not UTF-8 alike. Each pattern decides on the whole path, as an
// engine reading the path as one subject would ("." matches every byte and "$" only the end of the path), so
// no name can hide what follows it from a pattern.
//
// "(/|$)": a name ends at `pos`, at a "/" or at the very end of the path.
bool name_ends_at(std::string_view path, std::size_t pos) {
  // A `pos` past the end answers false instead of reading out of range.
  return pos == path.size() || (pos < path.size() && path[pos] == '/');
}

// Only A to Z change, whatever the locale is; bytes above 127 pass through, so a name that is not
// ASCII compares byte for byte.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ascii_equal_blind(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The "/" at `i` followed by `name` and then "/" or the end (the "^.*/" prefix of a pattern is the caller's).
bool component_named_at(std::string_view path, std::size_t i, std::string_view name) {
  // `i` must be a valid index into the path. A tail shorter than `name` gives a shorter substr and
  // compares unequal, so the end check is reached only after a full match.
  return path[i] == '/' && path.substr(i + 1, name.size()) == name && name_ends_at(path, i + 1 + name.size());
}

// `lead` followed by `name` that ends the path ("$").
bool ends_with_name(std::string_view path, char lead, std::string_view name, bool blind) {
  // The length check comes first because the subtraction below is unsigned and would wrap on a
  // short path. For "/x/npmrc" and "npmrc", i is 8 - 5 - 1 = 2, the "/" before the name.
  if (path.size() < name.size() + 1) return false;
  const std::size_t i = path.size() - name.size() - 1;
  if (path[i] != lead) return false;
  std::string_view candidate = path.substr(i + 1);
  return blind ? ascii_equal_blind(candidate, name) : candidate == name;
}

// The non-empty "/segment" steps at the start of the path: how many lead the path, and where they end.
// Returns false when fewer than `count` lead it.
bool leading_segments(std::string_view path, std::size_t count, std::size_t& end) {
  // For "/a/bc/d" and a count of 2, `pos` goes 0, 2, 5 and `end` becomes 5 of 7 bytes. An empty
  // segment, as in "//a", fails. `end` is written only on success, so callers test the result
  // before they read it.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count; ++n) {
    if (pos >= path.size() || path[pos] != '/') return false;
    std::size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    if (next == pos + 1) return false;
    pos = next;
  }
  end = pos;
  return true;
}

// The pattern goes into the profile as given, without quote(), so text that comes from a path must
// be escaped and checked by the caller.
Filter regex_filter(Purpose purpose, std::string pattern, std::function<bool(std::string_view)> matcher) {
  Filter f;
  f.kind = FilterKind::Regex;
  f.argument = std::move(pattern);
  f.purpose = purpose;
  f.matches = std::move(matcher);
  return f;
}

Filter plain(FilterKind kind, std::string argument = {}) {
  Filter f;
  f.kind = kind;
  f.argument = std::move(argument);
  return f;
}

// The argument holds the quoted form for the profile text, while `path` keeps the unquoted one. A
// path that quote() refuses yields its error and no filter.
Result<Filter> path_filter(FilterKind kind, const fs::path& path) {
  Filter f;
  f.kind = kind;
  f.argument = TRY(quote(path));
  f.path = path;
  return f;
}

Filter group(FilterKind kind, std::vector<Filter> children) {
  Filter f;
  f.kind = kind;
  f.children = std::move(children);
  return f;
}

// Each entry has to start with a dot, since the matcher in secret_names stops only at "/.". The
// names are also spelled out in that filter's pattern, so a new entry belongs in both places.
constexpr std::array<std::string_view, 6> kSecretFolders{".ssh",   ".aws",   ".gnupg",
                                                         ".npmrc", ".netrc", ".git-credentials"};
// Entries must be lower case: they are searched for in a lower-cased path, and a capital letter
// here would never be found. The pattern text is generated from this table.
constexpr std::array<std::string_view, 21> kSecretWords{
    "credential", "secret",     "token",      "password", "passwd",  "shadow",      "id_rsa",
    "id_dsa",     "id_ecdsa",   "id_ed25519", ".pem",     ".key",    ".p12",        ".pfx",
    "keychain",   "kubeconfig", "apikey",     "api_key",  "api-key", "private_key", "private-key"};

// Makes text match itself inside a pattern: ".pem" becomes "[.]pem". The caret takes a backslash
// because "[^]" would begin a negated set; the backslash and "]" are likewise special within
// brackets.
std::string escape_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
      case '^':
      case ']':
        out += '\\';
        out += c;
        break;
      case '.':
      case '$':
      case '|':
      case '?':
      case '*':
      case '+':
      case '(':
      case ')':
      case '[':
      case '{':
      case '}':
        out += '[';
        out += c;
        out += ']';
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<Filter> literal(const fs::path& path) {
  return path_filter(FilterKind::Literal, path);
}
Result<Filter> subpath(const fs::path& path) {
  return path_filter(FilterKind::Subpath, path);
}
Filter vnode_type(std::string type) {
  return plain(FilterKind::VnodeType, std::move(type));
}
Filter remote_tcp(std::string endpoint) {
  return plain(FilterKind::RemoteTcp, std::move(endpoint));
}
Filter remote_unix_socket() {
  return plain(FilterKind::RemoteUnixSocket);
}
Filter global_name(std::string name) {
  return plain(FilterKind::GlobalName, std::move(name));
}
Filter target_self() {
  return plain(FilterKind::TargetSelf);
}
Filter require_all(std::vector<Filter> filters) {
  return group(FilterKind::RequireAll, std::move(filters));
}
Filter require_any(std::vector<Filter> filters) {
  return group(FilterKind::RequireAny, std::move(filters));
}
// The vector is filled by push_back because an initializer list would copy the filter, with its
// children and matcher, instead of moving it.
Filter require_not(Filter filter) {
  std::vector<Filter> one;
  one.push_back(std::move(filter));
  return group(FilterKind::RequireNot, std::move(one));
}

// Spells case blindness out letter by letter, so the pattern needs no case flag: "mp4" becomes
// "[mM][pP][44]". A character without case simply appears twice in its set.
std::vector<std::string> any_case(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& word : words) {
    std::string blind;
    for (char c : word) {
      blind += '[';
      blind += ascii_lower(c);
      blind += ascii_upper(c);
      blind += ']';
    }
    out.push_back(std::move(blind));
  }
  return out;
}

namespace patterns {

// Four filters, each matching on its own. The first three are case-sensitive and tied to a "/",
// while the last finds its words anywhere in the path in either case, so "/notes/Secretary/a"
// matches through "secret".
std::vector<Filter> secret_names() {
  std::vector<Filter> out;
  out.push_back(regex_filter(Purpose::SecretName, "^.*/[.]env[^/]*(/|$)", [](std::string_view path) {
    return path.find("/.env") != std::string_view::npos;
  }));
  out.push_back(regex_filter(
      Purpose::SecretName, "^.*/([.]ssh|[.]aws|[.]gnupg|[.]npmrc|[.]netrc|[.]git-credentials)(/|$)",
      [](std::string_view path) {
        // Every one of the names starts with a dot: only the components that do are compared. A launch's
        // walk asks this of every path it meets.
        for (std::size_t i = path.find("/."); i != std::string_view::npos; i = path.find("/.", i + 1)) {
          for (auto name : kSecretFolders)
            if (component_named_at(path, i, name)) return true;
        }
        return false;
      }));
  out.push_back(regex_filter(Purpose::SecretName, "^.*/npmrc$", [](std::string_view path) {
    return ends_with_name(path, '/', "npmrc", false);
  }));
  std::string words;
  for (auto word : kSecretWords) {
    if (!words.empty()) words += '|';
    words += escape_pattern(word);
  }
  out.push_back(regex_filter(Purpose::SecretName, "^.*(?i:" + words + ")", [](std::string_view path) {
    // The lower-cased path is kept from call to call of the thread: a launch's walk asks this of every path
    // it meets, and a new string each time would cost as much as the search.
    thread_local std::string lowered;
    // assign reuses the capacity left by earlier calls and replaces the whole content, so nothing
    // of the previous path remains.
    lowered.assign(path);
    for (char& c : lowered) c = ascii_lower(c);
    for (auto word : kSecretWords)
      if (lowered.find(word) != std::string::npos) return true;
    return false;
  }));
  return out;
}

Filter memory_folder() {
  return regex_filter(Purpose::MemoryFolder, "/memory(/|$)", [](std::string_view path) {
    // The 7 is the length of "/memory". The search goes on after a near miss: in "/memory2/memory"
    // the first hit is followed by "2", and the second ends the path and matches.
    for (std::size_t i = path.find("/memory"); i != std::string_view::npos; i = path.find("/memory", i + 1))
      if (name_ends_at(path, i + 7)) return true;
    return false;
  });
}

Filter project_entry() {
  return regex_filter(Purpose::ProjectEntry, "/projects/[^/]+$", [](std::string_view path) {
    // Advancing by one byte, not by the length of the match, matters because matches can share a
    // "/". In "/projects/projects/x" the hit at 0 leaves "projects/x", which has a slash, and the
    // hit at 9 leaves "x", which matches.
    for (std::size_t i = path.find("/projects/"); i != std::string_view::npos;
         i = path.find("/projects/", i + 1)) {
      std::string_view rest = path.substr(i + 10);
      if (!rest.empty() && rest.find('/') == std::string_view::npos) return true;
    }
    return false;
  });
}

Filter connection_script() {
  return regex_filter(
      Purpose::ConnectionScript, "/((run-runner|mcp-headers)[.]sh|(topic-)?runner[.]mjs)$",
      [](std::string_view path) {
        for (auto name : {"run-runner.sh", "mcp-headers.sh", "runner.mjs", "topic-runner.mjs"})
          if (ends_with_name(path, '/', name, false)) return true;
        return false;
      });
}

namespace {
std::string depth_pattern(std::size_t components) {
  std::string out;
  for (std::size_t i = 0; i < components; ++i) out += "/[^/]+";
  return out;
}
}  // namespace

// Matches paths of exactly `components` names. With 2, "/a/b" matches, while "/a", "/a/b/" and
// "/a/b/c" do not.
Filter workspace_child(std::size_t components) {
  return regex_filter(Purpose::WorkspaceChild, "^" + depth_pattern(components) + "$",
                      [components](std::string_view path) {
                        std::size_t end = 0;
                        return leading_segments(path, components, end) && end == path.size();
                      });
}

// The counterpart of workspace_child: something must follow the leading names, if only a "/". With
// 2, both "/a/b/" and "/a/b/c" match and "/a/b" does not.
Filter workspace_below(std::size_t components) {
  return regex_filter(Purpose::WorkspaceBelow, "^" + depth_pattern(components) + "/",
                      [components](std::string_view path) {
                        std::size_t end = 0;
                        return leading_segments(path, components, end) && end < path.size();
                      });
}

Filter launchable_file(const std::vector<std::string>& extensions) {
  std::string alternatives;
  for (const auto& blind : any_case(extensions)) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += blind;
  }
  // The extensions are given without their dot and captured by copy, because the matcher outlives
  // this call. The last dot need not be the only one: "tar.gz" as an extension matches
  // "/x/a.TAR.GZ".
  return regex_filter(Purpose::LaunchableFile, "[.](" + alternatives + ")$",
                      [extensions](std::string_view path) {
                        for (const auto& ext : extensions)
                          if (ends_with_name(path, '.', ext, true)) return true;
                        return false;
                      });
}

Result<Filter> openssl_files(const fs::path& prefix) {
  const std::string& text = prefix.native();
  // Called only for its error; the quoted text is dropped, as the pattern uses the escaped prefix
  // instead. The double quote is refused separately because render places the pattern between
  // double quotes and escape_pattern leaves that character as it is.
  TRY(quote(prefix));
  if (text.find('"') != std::string::npos) return fail("Invalid folder path");
  std::string start = text + "/etc/openssl@";
  return regex_filter(
      Purpose::OpenSslFile,
      "^" + escape_pattern(text) + "/etc/openssl@[0-9.]+/(openssl[.]cnf|cert[.]pem|certs(/|$))",
      [start](std::string_view path) {
        if (!path.starts_with(start)) return false;
        std::size_t pos = start.size();
        while (pos < path.size() && ((path[pos] >= '0' && path[pos] <= '9') || path[pos] == '.')) ++pos;
        if (pos == start.size() || pos >= path.size() || path[pos] != '/') return false;
        std::string_view rest = path.substr(pos + 1);
        // These two names are open-ended, like the pattern, so "cert.pem.old" matches too. "certs"
        // must end as a name, so "certs/a" matches and "certs2" does not.
        if (rest.starts_with("openssl.cnf") || rest.starts_with("cert.pem")) return true;
        if (!rest.starts_with("certs")) return false;
        return name_ends_at(rest, 5);
      });
}

}  // namespace patterns

std::string render(const Filter& filter) {
  switch (filter.kind) {
    // Literal and subpath arguments were quoted when the filter was built, so no quotes are added
    // here, unlike for the endpoint and global name below.
    case FilterKind::Literal:
      return "(literal " + filter.argument + ")";
    case FilterKind::Subpath:
      return "(subpath " + filter.argument + ")";
    case FilterKind::Regex:
      return "(regex #\"" + filter.argument + "\")";
    case FilterKind::VnodeType:
      return "(vnode-type " + filter.argument + ")";
    case FilterKind::RemoteTcp:
      return "(remote tcp \"" + filter.argument + "\")";
    case FilterKind::RemoteUnixSocket:
      return "(remote unix-socket)";
    case FilterKind::GlobalName:
      return "(global-name \"" + filter.argument + "\")";
    case FilterKind::TargetSelf:
      return "(target self)";
    case FilterKind::RequireAll:
    case FilterKind::RequireAny:
    case FilterKind::RequireNot: {
      std::string out = filter.kind == FilterKind::RequireAll   ? "(require-all"
                        : filter.kind == FilterKind::RequireAny ? "(require-any"
                                                                : "(require-not";
      for (const auto& child : filter.children) out += " " + render(child);
      return out + ")";
    }
  }
  return {};
}

std::string render(const Rule& rule) {
  std::string out = rule.action == Action::Allow ? "(allow" : "(deny";
  for (const auto& operation : rule.operations) out += " " + operation;
  for (const auto& filter : rule.filters) out += " " + render(filter);
  return out + ")\n";
}

std::string render(const Rules& rules) {
  std::string out;
  for (const auto& rule : rules) out += render(rule);
  return out;
}

// Lists the parents from nearest to farthest, the root included: "/a/b/c" gives "/a/b", "/a", "/".
// Trailing slashes go first, because parent_path of "/a/b/" is "/a/b", the folder itself. A
// relative path stops before its empty parent.
std::vector<fs::path> ancestors(const fs::path& path) {
  std::vector<fs::path> out;
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path current(text);
  while (current.has_relative_path()) {
    fs::path up = current.parent_path();
    if (up == current || up.empty()) break;
    out.push_back(up);
    current = std::move(up);
  }
  return out;
}

// The subpath rule does not cover writes to the folders above, such as renaming one of them, so
// each gets a literal denial, which leaves its other contents alone. For "/a/b" that is a subpath
// rule on "/a/b" and literals on "/a" and "/". An allow appended later that matches the same write
// would override these.
Result<void> fence(Rules& rules, const fs::path& folder) {
  Filter below = TRY(subpath(folder));
  rules.push_back({Action::Deny, {"file-write*"}, {std::move(below)}});
  for (const auto& above : ancestors(folder)) {
    Filter exact = TRY(literal(above));
    rules.push_back({Action::Deny, {"file-write*"}, {std::move(exact)}});
  }
  return ok();
}

// Keeps the order of `more` and puts it after the existing rules, so where both match, the
// appended rule decides.
void append(Rules& rules, Rules more) {
  for (auto& rule : more) rules.push_back(std::move(rule));
}

}  // namespace corvinex::sandbox
