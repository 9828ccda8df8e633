// The sandbox rule model: typed rules and filters, written out as profile text one rule a line. The Linux
// enforcement reads the same model, so every path keeps its raw form and every pattern says what it is for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvinex::sandbox {

enum class FilterKind {
  Literal,           // (literal "path"): exactly that path
  Subpath,           // (subpath "path"): that path and everything below it
  Regex,             // (regex #"pattern")
  VnodeType,         // (vnode-type DIRECTORY)
  RemoteTcp,         // (remote tcp "localhost:port")
  RemoteUnixSocket,  // (remote unix-socket)
  GlobalName,        // (global-name "service")
  TargetSelf,        // (target self)
  RequireAll,
  RequireAny,
  RequireNot,
};

// What a regex filter stands for, so an enforcement can tell which paths a pattern covers without reading it.
enum class Purpose {
  None,
  SecretName,        // names that look like secrets: ".env*", ".ssh" and friends, "npmrc", secret words
  MemoryFolder,      // a "memory" component: ".../memory" and everything below it
  ProjectEntry,      // an entry directly inside a "projects" folder
  ConnectionScript,  // a connection's runner and header scripts
  WorkspaceChild,    // a direct child of the workspace root (the depth pattern anchored at both ends)
  WorkspaceBelow,    // anything below a direct child of the workspace root
  LaunchableFile,    // files the desktop opens as programs, by extension in any letter case
  OpenSslFile,       // a Homebrew prefix's OpenSSL configuration and certificates
};

struct Filter {
  FilterKind kind = FilterKind::Literal;
  // Literal and Subpath: the path as given (its quoted form is `argument`).
  std::filesystem::path path;
  // What is written after the filter's name: the quoted path, the pattern, the type, the endpoint or the
  // service.
  std::string argument;
  // Regex only.
  Purpose purpose = Purpose::None;
  std::function<bool(std::string_view path)> matches;
  // RequireAll, RequireAny (in order) and RequireNot (exactly one).
  std::vector<Filter> children;
};

enum class Action { Allow, Deny };

// One line of the profile: the action, its operations in order and its filters in order.
struct Rule {
  Action action = Action::Allow;
  std::vector<std::string> operations;
  std::vector<Filter> filters;
};

using Rules = std::vector<Rule>;

// Path filters quote as they are built, so a path that cannot be written fails here ("Invalid folder path").
Result<Filter> literal(const std::filesystem::path& path);
Result<Filter> subpath(const std::filesystem::path& path);
Filter vnode_type(std::string type);
Filter remote_tcp(std::string endpoint);
Filter remote_unix_socket();
Filter global_name(std::string name);
Filter target_self();
Filter require_all(std::vector<Filter> filters);
Filter require_any(std::vector<Filter> filters);
Filter require_not(Filter filter);

// The case-blind form of each word: every ASCII letter c becomes "[" lower(c) upper(c) "]", every other
// character appears twice inside its brackets ("jar" gives "[jJ][aA][rR]").
std::vector<std::string> any_case(const std::vector<std::string>& words);

// The regex filters of the profile, each with the matcher that agrees with its pattern on one path read as a
// whole: every byte but "/" is a character of a name, and "$" is the end of the path only.
namespace patterns {
// The four secret-name filters, in their fixed order.
std::vector<Filter> secret_names();
Filter memory_folder();  // /memory(/|$)
Filter project_entry();  // /projects/[^/]+$
Filter connection_script();
// Exactly the paths of `components` non-empty components (the root directory counts as one), and everything
// below such a path.
Filter workspace_child(std::size_t components);
Filter workspace_below(std::size_t components);
// Names ending in a dot and one of the extensions, whose letters match in either case.
Filter launchable_file(const std::vector<std::string>& extensions);
// The OpenSSL configuration, certificate file and certificate folder of a Homebrew prefix; the prefix is
// written with its pattern characters escaped, and one holding a double quote is an "Invalid folder path".
Result<Filter> openssl_files(const std::filesystem::path& prefix);
}  // namespace patterns

std::string render(const Filter& filter);
// "(allow op1 op2 filter1 filter2)" and one line feed.
std::string render(const Rule& rule);
std::string render(const Rules& rules);

// Every folder above `path`, from its parent up to "/".
std::vector<std::filesystem::path> ancestors(const std::filesystem::path& path);

// Denies writing the folder and, as single paths, every folder above it: it can be neither written nor moved
// away.
Result<void> fence(Rules& rules, const std::filesystem::path& folder);

// Appends `more` to `rules`.
void append(Rules& rules, Rules more);

}  // namespace corvinex::sandbox
