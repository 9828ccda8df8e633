/*
 * Sorts an agent's command line into a risk class by matching its words against fixed tables and
 * its paths against the granted folders. A hook call first becomes an equivalent command line in
 * tool_action, so that file tools and shell commands can go through the same classification. Paths
 * are made absolute and canonical before they are compared with the grant roots. The classes are
 * tested from secrets down to safe and the first match wins, so the order of the tests matters as
 * much as the tables. A command that matches nothing counts as destructive.
 */
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "approval/approval.hpp"
#include "approval/approval_text.hpp"
#include "base/unicode.hpp"

namespace corvinex::approval {
namespace {

namespace fs = std::filesystem;
using text::Components;

// `eligible` says whether a standing allow may cover the command; classify_action also requires a
// plain shape, so "rm a.txt" is eligible but "rm *.txt" is not.
struct DestructiveHead {
  std::string_view head;
  bool eligible;
};

constexpr std::array<DestructiveHead, 22> kDestructiveHeads{{
    {"rm", true},       {"mv", true},    {"dd", true},    {"ln", true},     {"cp", true},
    {"su", false},      {"sed", false},  {"tee", true},   {"unlink", true}, {"killall", true},
    {"truncate", true}, {"kill", true},  {"sudo", false}, {"mkfs", false},  {"find", false},
    {"sort", false},    {"rmdir", true}, {"chmod", true}, {"chown", true},  {"chgrp", true},
    {"shred", true},    {"pkill", true},
}};

// The head alone decides here, whatever the arguments: "npm test" is networked too.
constexpr std::array<std::string_view, 27> kNetworkedHeads{
    "curl", "wget", "ssh",  "scp",      "sftp", "rsync",   "nc",    "ncat", "telnet",
    "ftp",  "ping", "dig",  "nslookup", "npm",  "pnpm",    "yarn",  "bun",  "bunx",
    "npx",  "pip",  "pip3", "brew",     "apt",  "apt-get", "cargo", "go",   "gh"};

// Consulted last, after the secret, grant, destructive, networked and metacharacter tests have all
// let the command pass.
constexpr std::array<std::string_view, 11> kSafeHeads{"ls",   "cat",  "head", "tail", "wc",  "pwd",
                                                      "echo", "grep", "diff", "stat", "file"};

constexpr std::array<std::string_view, 20> kDestructiveGitSubs{
    "tag",      "reset",  "clean",  "stash",  "merge",  "prune",      "apply",
    "rebase",   "branch", "commit", "revert", "config", "restore",    "checkout",
    "worktree", "rm",     "mv",     "gc",     "am",     "cherry-pick"};

constexpr std::array<std::string_view, 9> kDestructiveGitFlags{
    "-f", "-d", "-D", "--hard", "--force", "--prune", "--delete", "--mirror", "--force-with-lease"};

constexpr std::array<std::string_view, 7> kNetworkedGitSubs{"push",   "pull",      "fetch",    "clone",
                                                            "remote", "ls-remote", "submodule"};

constexpr std::array<std::string_view, 5> kSafeGitSubs{"log", "diff", "show", "status", "rev-parse"};

// An allowlist: one flag outside it makes a reading subcommand destructive, so "git log --oneline"
// is safe and "git log -p" is not.
constexpr std::array<std::string_view, 8> kSafeGitFlags{
    "--stat", "--oneline", "--name-only", "--name-status", "--short", "--porcelain", "--no-color", "-s"};

constexpr std::string_view kMetacharacters = ";&|<>()`$\\!#*?[]{}~\"'\n\r";

// Matched as substrings of lowered text, so entries must be lower case, and "tokenizer.py" counts
// because it contains "token".
constexpr std::array<std::string_view, 27> kSecretWords{
    ".env",       "credential", "secret",   "token",      "password",    "passwd",     "shadow",
    "id_rsa",     "id_dsa",     "id_ecdsa", "id_ed25519", ".pem",        ".key",       ".p12",
    ".pfx",       ".npmrc",     ".netrc",   ".ssh",       ".aws",        ".gnupg",     "keychain",
    "kubeconfig", "apikey",     "api_key",  "api-key",    "private_key", "private-key"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

const DestructiveHead* destructive_head(std::string_view head) {
  for (const auto& entry : kDestructiveHeads)
    if (entry.head == head) return &entry;
  return nullptr;
}

// `plain` is the stricter test: a metacharacter clears it, and so does white space other than
// space and tab, which leaves `metacharacters` unset unless it is a line break.
struct Shape {
  bool metacharacters = false;
  bool plain = true;
};

Shape shape_of(std::string_view command) {
  Shape shape;
  text::for_each_code_point(command, [&](int c, std::string_view) {
    // The range check keeps the cast to char from turning a larger code point into an unrelated
    // ASCII character.
    if (c >= 0 && c < 0x80 && kMetacharacters.find(static_cast<char>(c)) != std::string_view::npos)
      shape.metacharacters = true;
    if (text::is_white_space(c) && c != ' ' && c != '\t') shape.plain = false;
  });
  if (shape.metacharacters) shape.plain = false;
  return shape;
}

// The part of `target` below the first grant root that holds it, or all of it; as text for the secret test.
std::string below_first_root(const Components& target, const std::vector<Components>& roots) {
  std::size_t skip = 0;
  bool relative = false;
  // Grant order matters: with roots /w and then /w/token-lib, the file /w/token-lib/a gives
  // "token-lib/a", which looks secret; with the roots swapped it gives "a". Dropping the root
  // keeps a secret-looking folder name above the grant from marking everything inside it.
  for (const auto& root : roots) {
    if (target.under(root)) {
      skip = root.names.size();
      relative = true;
      break;
    }
  }
  if (!relative) return target.path().native();
  std::string out;
  for (std::size_t i = skip; i < target.names.size(); ++i) {
    if (i > skip) out += '/';
    out += target.names[i];
  }
  return out;
}

}  // namespace

bool has_secret(std::string_view text) {
  auto lowered = unicode::to_lower(text);
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

fs::path realpath_best(const fs::path& path) {
  // realpath allocates its result when given a null buffer, so it must be released with free.
  std::unique_ptr<char, decltype(&::free)> canonical(::realpath(path.c_str(), nullptr), &::free);
  if (canonical) return fs::path(canonical.get());
  auto parts = Components::of(path);
  // Ends the recursion when no name is left. A trailing ".." can't be split off and appended
  // again, since it names a parent and not an entry.
  if (parts.names.empty() || parts.names.back() == "..") return path;
  auto last = std::move(parts.names.back());
  parts.names.pop_back();
  auto base = realpath_best(parts.path());
  return base.empty() ? fs::path(last) : base / last;
}

fs::path resolved(const fs::path& folder, std::string_view argument) {
  std::string joined = !argument.empty() && argument.front() == '/'
                           ? std::string(argument)
                           : folder.native() + "/" + std::string(argument);
  auto parts = Components::of(joined);
  Components normal{.absolute = parts.absolute, .names = {}};
  for (auto& name : parts.names) {
    if (name == "..") {
      // A ".." with nothing left to remove is dropped: in folder /w/p, "../x" gives /w/x and
      // "../../../x" gives /x.
      if (!normal.names.empty()) normal.names.pop_back();
    } else {
      normal.names.push_back(std::move(name));
    }
  }
  return realpath_best(normal.path());
}

Classification classify_action(std::string_view command, const fs::path& folder,
                               const std::vector<FolderGrant>& grants) {
  const auto words = text::words(command);
  const std::string_view head = words.empty() ? std::string_view() : words.front();
  std::vector<Components> roots;
  roots.reserve(grants.size());
  // Roots and targets go through the same canonical form; otherwise a grant reached through a link
  // would not match the files below it.
  for (const auto& grant : grants) roots.push_back(Components::of(realpath_best(grant.path)));

  // The folder itself is a target, so even a command without arguments needs a granted folder.
  std::vector<Components> targets{Components::of(realpath_best(folder))};
  if (head.find('/') != std::string_view::npos) targets.push_back(Components::of(resolved(folder, head)));
  // Each word that isn't a flag is taken as a path, even a subcommand: "status" in /w becomes
  // /w/status, which stays below the folder. Flags contribute the path they carry: "--out=/etc/x"
  // gives /etc/x, "-I/usr/include" gives /usr/include, and "-rf" gives none.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto word = words[i];
    if (!word.starts_with('-')) {
      targets.push_back(Components::of(resolved(folder, word)));
    } else if (auto eq = word.find('='); eq != std::string_view::npos) {
      targets.push_back(Components::of(resolved(folder, word.substr(eq + 1))));
    } else if (auto slash = word.find('/'); slash != std::string_view::npos) {
      targets.push_back(Components::of(resolved(folder, word.substr(slash))));
    }
  }

  // Secrets come before the grant test, so a secret outside the grants is reported as secrets. The
  // second pass over resolved targets catches what the typed text hides, such as a harmless name
  // linking to .env.
  if (has_secret(command)) return {ActionClass::secrets, false};
  for (const auto& target : targets)
    if (has_secret(below_first_root(target, roots))) return {ActionClass::secrets, false};

  const bool every_target_granted =
      std::all_of(targets.begin(), targets.end(), [&](const Components& target) {
        return std::any_of(roots.begin(), roots.end(),
                           [&](const Components& root) { return target.under(root); });
      });
  if (roots.empty() || !every_target_granted) return {ActionClass::out_of_grant, false};

  const auto shape = shape_of(command);
  const std::string_view sub = words.size() > 1 ? words[1] : std::string_view();
  std::vector<std::string_view> flags;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i].starts_with('-')) flags.push_back(words[i]);
  const bool git = head == "git";

  if (const auto* entry = destructive_head(head))
    return {ActionClass::destructive, shape.plain && entry->eligible};
  // Tested before the networked subcommands, so "git push --force" is destructive while "git push"
  // is networked.
  if (git && (listed(kDestructiveGitSubs, sub) || std::any_of(flags.begin(), flags.end(), [](auto f) {
                return listed(kDestructiveGitFlags, f);
              })))
    return {ActionClass::destructive, false};
  if (listed(kNetworkedHeads, head)) {
    bool eligible = false;
    if (head == "curl" && shape.plain && words.size() == 2 && !sub.starts_with('-'))
      eligible = sub.starts_with("https://") || sub.starts_with("http://") ||
                 sub.find(':') == std::string_view::npos;
    return {ActionClass::networked, eligible};
  }
  if (git && listed(kNetworkedGitSubs, sub)) return {ActionClass::networked, false};
  if (std::any_of(words.begin(), words.end(), [](auto w) { return w.find("://") != std::string_view::npos; }))
    return {ActionClass::networked, false};
  // Must precede the safe heads: "echo a > b" starts with a safe word but writes a file.
  if (shape.metacharacters) return {ActionClass::destructive, false};
  if (head.find('/') != std::string_view::npos) return {ActionClass::destructive, false};
  if (listed(kSafeHeads, head)) return {ActionClass::safe, false};
  if (git && listed(kSafeGitSubs, sub) &&
      std::all_of(flags.begin(), flags.end(), [](auto f) { return listed(kSafeGitFlags, f); }))
    return {ActionClass::safe, false};
  return {ActionClass::destructive, false};
}

std::optional<std::string> tool_action(const json::Json& hook) {
  if (!hook.is_object()) return std::nullopt;
  auto event = hook.find("hook_event_name");
  auto input = hook.find("tool_input");
  auto name = hook.find("tool_name");
  if (event == hook.end() || !event->is_string() || event->get_ref<const std::string&>() != "PreToolUse" ||
      input == hook.end() || name == hook.end() || !name->is_string())
    return std::nullopt;
  const auto& tool = name->get_ref<const std::string&>();
  // Gives null when the input is not an object or the member is absent or not a string; the
  // pointer refers into `hook`.
  auto member = [&](const char* key) -> const std::string* {
    if (!input->is_object()) return nullptr;
    auto it = input->find(key);
    return it != input->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (tool == "Bash") {
    const auto* command = member("command");
    if (!command || unicode::trim(*command).empty()) return std::nullopt;
    return *command;
  }
  if (tool == "Read" || tool == "Edit" || tool == "Write") {
    const auto* path = member("file_path");
    if (!path || path->empty()) return std::nullopt;
    bool control = false;
    text::for_each_code_point(*path, [&](int c, std::string_view) {
      control = control || (c >= 0 && (c <= 0x1F || (c >= 0x7F && c <= 0x9F)));
    });
    if (control) return std::nullopt;
    // The chosen heads carry the class: in a granted folder, reading a.c becomes "cat a.c", which
    // is safe, and writing it becomes "tee a.c", which is destructive but eligible.
    return (tool == "Read" ? "cat " : "tee ") + *path;
  }
  return std::nullopt;
}

}  // namespace corvinex::approval
