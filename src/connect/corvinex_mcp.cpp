/*
 * Finds the MCP connections set up in folders below the user's home and gets each one registered
 * with the Claude or Codex CLI. ensure drives the work: connections scans the folders and parses
 * their runner scripts, claude_entry or codex_entry compares the CLI's configuration text with
 * what a connection needs, and plan turns the verdict into CLI calls. The configuration is only
 * read here; changes go through the CLI itself. For Codex, ensure also returns the connection keys
 * its environment lacks. The calls wait for child processes, so they belong on a thread that may
 * block.
 */
#include "connect/corvinex_mcp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/unicode.hpp"
#include "cli/vendor_cli.hpp"

namespace corvinex::corvinex_mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNamePrefix = "corvinex-";
constexpr std::string_view kVarPrefix = "CORVINEX_KEY_";
constexpr std::string_view kMcpPath = "/api/v1/mcp/";
constexpr std::size_t kScriptLimit = 1 << 20;
constexpr std::size_t kKeyLimit = 64 * 1024;
// Where the connection keys are looked up: the Secret Service, by the connection's name as "service".
constexpr const char* kSecretTool = "/usr/bin/secret-tool";

// Leaving out upper case and '_' keeps the mapping in var_for one to one: two different names
// cannot end up with the same variable.
bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
// Serves for connection keys and for bare TOML keys alike, so a change here affects both checks.
bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool all_of(std::string_view text, bool (*pred)(char)) {
  return std::all_of(text.begin(), text.end(), pred);
}

std::string_view trim(std::string_view text) {
  return unicode::trim(text);
}

// The views point into the given text, which must outlive them. "a\r\nb" gives "a" and "b"; a
// final newline adds an empty last line, and empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// The whole file as UTF-8 text, the path itself not followed when it is a link.
std::optional<std::string> read_text(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // Asking for one byte over the limit tells a file of exactly the limit, which is accepted, from
  // a longer one, which is refused rather than cut.
  auto read = files::read_prefix(fd.get(), kScriptLimit + 1);
  if (!read || read->size() > kScriptLimit || !unicode::valid_utf8(*read)) return std::nullopt;
  return std::move(*read);
}

// The last of several equal names wins. A missing name and an empty value both come back as empty
// text.
std::string env_value(const Environment& environment, std::string_view name) {
  std::string value;
  for (const auto& [key, v] : environment)
    if (key == name) value = v;
  return value;
}

// A quote inside the text closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string path_text(const fs::path& path) {
  return unicode::lossy(path.native());
}

// Only white space, or a comment, may follow a value.
bool value_ends(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

// Reads an array of strings that stands on one line. A trailing comma is accepted, so ["a", ]
// gives one item; an array that goes on in the next line, or holds anything but strings, gives
// nothing.
std::optional<std::vector<std::string>> toml_array(std::string_view text) {
  auto skip = [&text] {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  };
  if (!text.starts_with('[')) return std::nullopt;
  text.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    skip();
    if (text.starts_with(']')) break;
    auto item = toml_str(text);
    if (!item) return std::nullopt;
    out.push_back(std::move(item->first));
    text = item->second;
    skip();
    if (text.starts_with(',')) {
      text.remove_prefix(1);
      continue;
    }
    if (!text.starts_with(']')) return std::nullopt;
    break;
  }
  text.remove_prefix(1);
  if (!value_ends(text)) return std::nullopt;
  return out;
}

bool has_authorization(const json::Json& headers) {
  if (!headers.is_object()) return false;
  for (const auto& [key, value] : headers.items()) {
    // "authorization" has 13 letters, so keys of other lengths are passed over before the copy and
    // the lower-casing.
    if (key.size() != 13) continue;
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (lower == "authorization") return true;
  }
  return false;
}

// Runs the CLI with exactly the environment list, from the home folder, within the time limit; true for a
// normal exit with code 0. Whatever it started in its group goes with it.
bool run_cli(const connect::Start& cli, const std::vector<std::string>& args, const fs::path& home,
             const Environment& environment, const Limits& limits) {
  proc::Command command;
  for (const auto& [name, value] : environment) command.env.push_back(name + "=" + value);
  connect::use_start(command, cli, args);
  command.folder = home;
  // A group of its own lets kill_group below reach the CLI's children without touching this
  // process.
  command.group = proc::Group::NewGroup;
  auto child = proc::spawn(command);
  if (!child) return false;
  auto deadline = std::chrono::steady_clock::now() + limits.command;
  for (;;) {
    auto status = child->try_wait();
    // A failed wait leaves the child's state unknown, so it is treated like a timeout: killed,
    // reaped and reported as false.
    if (!status) break;
    if (*status) return (*status)->success();
    // Tested after the exit status, so a CLI that has finished by the last poll still counts even
    // if the deadline has just passed.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(limits.poll);
  }
  (void)child->kill_group(SIGKILL);
  (void)child->kill(SIGKILL);
  (void)child->wait();
  return false;
}

std::optional<std::string> connection_key(const std::string& name, const std::string& path,
                                          const Limits& limits) {
  proc::Command command;
  command.program = kSecretTool;
  command.args = {"lookup", "service", name};
  // Ours, for the session bus; but the PATH the CLI got, in case the bus has to be found by starting
  // something.
  command.env = proc::current_environment();
  // The inherited entry goes first, so that the list holds a single PATH, the one added below.
  std::erase_if(command.env, [](const std::string& entry) { return entry.starts_with("PATH="); });
  // An empty PATH would mean the working folder.
  command.env.push_back("PATH=" + (path.empty() ? std::string(paths::kSystemPath) : path));
  command.group = proc::Group::NewGroup;
  auto output = proc::run(std::move(command), limits.key_read, kKeyLimit);
  // Truncated output is refused, since a cut key could still pass the character check.
  if (!output || !output->status.success() || output->truncated) return std::nullopt;
  std::string key = std::move(output->out);
  while (key.ends_with('\n')) key.pop_back();
  // all_of is true for empty text, hence the separate test. Other characters, inner line breaks
  // included, reject the whole key.
  if (key.empty() || !all_of(key, key_char)) return std::nullopt;
  return key;
}

}  // namespace

// Maps a connection name to its key variable: "corvinex-my-app" gives CORVINEX_KEY_MY_APP.
std::optional<std::string> var_for(std::string_view name) {
  // The prefix takes nine characters, so ten is the shortest name with something after it.
  if (name.size() < 10 || !name.starts_with(kNamePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kNamePrefix.size());
  if (!all_of(rest, slug_char)) return std::nullopt;
  std::string var(kVarPrefix);
  for (char c : rest) var += c == '-' ? '_' : static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  return var;
}

// lstat looks at the entry itself, so a link fails the type test whatever it points to. A folder
// may be readable by others but not writable: 0755 passes, 0775 does not. A file must give group
// and others nothing: 0600 and 0700 pass, 0644 does not. A missing path counts as not owned.
bool setup_owned(const fs::path& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (folder) return S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0;
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

// Reads one single-line TOML string at the start of the text and returns its value with the text
// after the closing quote, which the caller must check. The rest is a view into the input.
// Multi-line strings, raw control characters other than tab, unknown escapes and a missing closing
// quote give nothing.
std::optional<std::pair<std::string, std::string_view>> toml_str(std::string_view text) {
  if (text.starts_with("'''") || text.starts_with("\"\"\"")) return std::nullopt;
  auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  if (text.starts_with('\'')) {
    // In single quotes a backslash is an ordinary character, so the next quote ends the value.
    auto end = text.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(1, end - 1);
    for (char c : value)
      if (control(static_cast<unsigned char>(c))) return std::nullopt;
    return std::pair(std::string(value), text.substr(end + 1));
  }
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  std::size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') return std::pair(std::move(out), text.substr(i + 1));
    if (control(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'e':
        out += '\x1b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
      case 'U': {
        std::size_t digits = e == 'u' ? 4 : 8;
        if (i + digits > text.size()) return std::nullopt;
        // Eight hex digits fill 32 bits exactly, so the sum cannot overflow before the range
        // check.
        char32_t value = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          char h = text[i + k];
          int d = (h >= '0' && h <= '9')   ? h - '0'
                  : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                  : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                           : -1;
          if (d < 0) return std::nullopt;
          value = value * 16 + static_cast<char32_t>(d);
        }
        // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        unicode::append_utf8(out, value);
        i += digits;
        continue;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// An unset, empty or relative folder variable falls back to the home folder, where the file lies
// directly; Codex's file lies in a folder of its own below home.
fs::path claude_config(const fs::path& home, const Environment& environment) {
  fs::path dir(env_value(environment, connect::vendor_cli::kClaudeConfigDirVar));
  return (dir.is_absolute() ? dir : home) / connect::vendor_cli::kClaudeConfigFile;
}

fs::path codex_config(const fs::path& home, const Environment& environment) {
  fs::path dir(env_value(environment, connect::vendor_cli::kCodexHomeVar));
  return (dir.is_absolute() ? dir : home / connect::vendor_cli::config_folder_name(Vendor::Codex)) /
         connect::vendor_cli::kCodexConfigFile;
}

// Expects three quoted words in a row: the URL, the name and the key variable. For a URL ending in
// slug app, the name corvinex-app needs CORVINEX_KEY_APP, and corvinex-app-2 needs
// CORVINEX_KEY_APP_2. Any disagreement between the three gives nothing. The headers path is left
// empty for connections to fill.
std::optional<Connection> parse_runner(std::string_view script, const nav::Origin& origin) {
  auto lines = split_lines(script);
  // Searches from the end, so the last matching line is the one that counts.
  auto line = std::find_if(lines.rbegin(), lines.rend(), [](std::string_view l) {
    return l.starts_with("exec ") && l.find("--key-fd 3") != std::string_view::npos;
  });
  if (line == lines.rend()) return std::nullopt;
  std::vector<std::string_view> words;
  std::string_view rest = *line;
  // Cutting at each quote puts the quoted words at odd positions: a 'b' c gives "a ", "b" and "
  // c".
  for (std::size_t piece = 0;; ++piece) {
    auto end = rest.find('\'');
    if (piece % 2 == 1) words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The last piece after an unmatched quote is not a quoted word.
  if (!words.empty() && (std::count(line->begin(), line->end(), '\'') % 2 == 1)) words.pop_back();

  for (const auto& prefix : nav::remote_urls(origin, {std::string(kMcpPath)})) {
    auto url =
        std::find_if(words.begin(), words.end(), [&](std::string_view w) { return w.starts_with(prefix); });
    // The next prefix is tried only when no word has this one; once a URL is found, a later
    // mismatch ends the parse.
    if (url == words.end()) continue;
    if (words.end() - url < 3) return std::nullopt;
    std::string_view slug = url->substr(prefix.size());
    std::string_view name = url[1];
    if (slug.empty() || !all_of(slug, slug_char)) return std::nullopt;
    std::string base = std::string(kNamePrefix) + std::string(slug);
    // The added '-' keeps corvinex-apple from passing as a variant of slug app.
    if (name != base && !name.starts_with(base + "-")) return std::nullopt;
    auto var = var_for(name);
    if (!var || *var != url[2]) return std::nullopt;
    return Connection{std::string(name), std::string(*url), *var, {}};
  }
  return std::nullopt;
}

// A missing or unreadable root gives an empty list. Entries that are not real folders, or have no
// runner that parses, are skipped silently.
std::vector<Connection> connections(const fs::path& home, const nav::Origin& origin) {
  fs::path root = home / "Corvinex";
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(root.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  // Listing order is the file system's; byte order of the names makes the kept duplicate the same everywhere.
  std::sort(names.begin(), names.end());

  std::vector<Connection> out;
  for (const auto& name : names) {
    fs::path folder = root / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    fs::path runner = folder / "run-runner.sh";
    if (::lstat(runner.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto script = read_text(runner);
    if (!script) continue;
    auto connection = parse_runner(*script, origin);
    if (!connection) continue;
    connection->headers = folder / "mcp-headers.sh";
    // Checked after parsing so that the log can name the connection, and so that unrelated folders
    // cause no message. A missing mcp-headers.sh fails here too.
    if (!setup_owned(folder, true) || !setup_owned(runner, false) ||
        !setup_owned(connection->headers, false)) {
      log::diag("skipped " + connection->name +
                ": its folder or files are not the user's own, or others can write them");
      continue;
    }
    out.push_back(std::move(*connection));
  }
  // The stable sort keeps equal names in folder order, so unique keeps the one from the first
  // folder: if folders a and b both hold corvinex-x, a's stays.
  std::stable_sort(out.begin(), out.end(),
                   [](const Connection& a, const Connection& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Connection& a, const Connection& b) { return a.name == b.name; }),
            out.end());
  return out;
}

// Tells whether the helper script can serve as a stdio server for this URL. It must hold the flag
// exactly once outside comment lines, on an exec line that ends with the quoted URL and the key
// option, with nothing after them.
bool helper_endpoint_ok(const fs::path& headers, std::string_view url) {
  auto text = read_text(headers);
  if (!text) return false;
  constexpr std::string_view kFlag = "--mcp-stdio";
  std::size_t found = 0;
  bool shaped = false;
  for (auto raw : split_lines(*text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    for (auto at = line.find(kFlag); at != std::string_view::npos; at = line.find(kFlag, at + 1)) {
      ++found;
      // Overwritten at each occurrence; the count of one required below makes it speak for the
      // sole one.
      shaped = line.starts_with("exec ") &&
               line.substr(at + kFlag.size()) == " '" + std::string(url) + "' --key-fd-3";
    }
  }
  return found == 1 && shaped;
}

std::string claude_want(const Connection& connection) {
  json::Ordered entry = json::Ordered::object();
  // Quoted as a shell word because the member holds a command, and a space in the path would
  // otherwise split it.
  entry["headersHelper"] = shell_word(path_text(connection.headers));
  entry["type"] = "http";
  entry["url"] = connection.url;
  return json::dump(entry);
}

Entry claude_entry(std::string_view config, const Connection& connection) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
  // as Absent.
  auto doc = json::Json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Entry::Absent;
  auto servers = doc.find(connect::vendor_cli::kMcpServersMember);
  if (servers == doc.end() || !servers->is_object()) return Entry::Absent;
  auto entry = servers->find(connection.name);
  if (entry == servers->end() || !entry->is_object()) return Entry::Absent;
  // Comparing with the very text that plan registers keeps the two from drifting apart; otherwise
  // a fresh entry could look different and be replaced at every run.
  auto want = json::Json::parse(claude_want(connection));
  auto same = [&](const char* key) {
    auto member = entry->find(key);
    return member != entry->end() && *member == want[key];
  };
  auto headers = entry->find("headers");
  // A fixed Authorization header makes the entry differ even when URL and helper match. Other
  // extra members are tolerated.
  bool clean = headers == entry->end() || !has_authorization(*headers);
  return same("url") && same("headersHelper") && clean ? Entry::Current : Entry::Differs;
}

// Scans lines instead of parsing full TOML. What it cannot read inside the connection's table
// counts as Differs, so the entry is removed and added anew rather than taken as current.
Entry codex_entry(std::string_view config, const Connection& connection, bool stdio) {
  auto lines = split_lines(config);
  const std::string plain = "[mcp_servers." + connection.name + "]";
  const std::string quoted = "[mcp_servers.\"" + connection.name + "\"]";
  auto header = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) {
    l = trim(l);
    return l == plain || l == quoted;
  });
  if (header == lines.end()) return Entry::Absent;

  std::optional<std::string> url, command, bearer;
  std::optional<std::vector<std::string>> args;
  for (auto it = header + 1; it != lines.end(); ++it) {
    std::string_view line = trim(*it);
    // The next table header ends the entry, so subtables of the connection are not looked at.
    if (line.starts_with('[')) break;
    if (line.empty() || line.starts_with('#')) continue;
    auto eq = line.find('=');
    // Such a line may belong to a value spread over several lines, which this scan does not
    // follow.
    if (eq == std::string_view::npos) return Entry::Differs;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key.empty() || !all_of(key, key_char)) return Entry::Differs;
    std::optional<std::string>* text_slot = key == "url"                    ? &url
                                            : key == "command"              ? &command
                                            : key == "bearer_token_env_var" ? &bearer
                                                                            : nullptr;
    if (text_slot) {
      // TOML forbids a repeated key, so neither value is picked.
      if (*text_slot) return Entry::Differs;
      auto read = toml_str(value);
      if (!read || !value_ends(read->second)) return Entry::Differs;
      *text_slot = std::move(read->first);
    } else if (key == "args") {
      if (args) return Entry::Differs;
      args = toml_array(value);
      if (!args) return Entry::Differs;
    }
  }
  // The two forms exclude each other: an entry with keys of both matches neither. A missing key is
  // an empty optional and never equals the wanted text. The HTTP form stays current even when
  // stdio is possible, so a working entry is not rewritten.
  bool http = url == connection.url && bearer == connection.var && !command && !args;
  bool stdio_form = stdio && command == path_text(connection.headers) &&
                    args == std::vector<std::string>{"--stdio"} && !url && !bearer;
  return http || stdio_form ? Entry::Current : Entry::Differs;
}

// Current needs no call, Absent one add, Differs a remove and then an add. The add must stay last,
// as ensure tells it by its position.
std::vector<std::vector<std::string>> plan(Vendor vendor, const Connection& connection, Entry entry,
                                           bool stdio) {
  namespace cli = connect::vendor_cli;
  std::vector<std::vector<std::string>> out;
  if (entry == Entry::Current) return out;
  if (entry == Entry::Differs) out.push_back(cli::mcp_remove_args(vendor, connection.name));
  if (vendor == Vendor::Claude) {
    out.push_back(cli::claude_mcp_add_json_args(connection.name, claude_want(connection)));
  } else if (stdio) {
    out.push_back(cli::codex_mcp_add_stdio_args(connection.name, path_text(connection.headers)));
  } else {
    out.push_back(cli::codex_mcp_add_http_args(connection.name, connection.url, connection.var));
  }
  return out;
}

Environment ensure(Vendor vendor, const connect::Start& cli, const fs::path& home,
                   const Environment& environment, const nav::Origin& origin, const Limits& limits) {
  auto found = connections(home, origin);
  fs::path config =
      vendor == Vendor::Claude ? claude_config(home, environment) : codex_config(home, environment);
  for (const auto& connection : found) {
    // Read anew for each connection, because the CLI calls for the one before may have rewritten
    // the file. An unreadable file counts as empty, which leads to an add.
    std::string text = read_text(config).value_or("");
    bool stdio = vendor == Vendor::Codex && helper_endpoint_ok(connection.headers, connection.url);
    Entry entry =
        vendor == Vendor::Claude ? claude_entry(text, connection) : codex_entry(text, connection, stdio);
    auto commands = plan(vendor, connection, entry, stdio);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      // A failed remove is neither logged nor a reason to stop; the add still runs, and its
      // failure is the one reported.
      bool add = i + 1 == commands.size();
      if (!run_cli(cli, commands[i], home, environment, limits) && add)
        log::diag("could not register " + connection.name + " in " + std::string(display_name(vendor)));
    }
  }
  Environment keys;
  // Claude's entries name a headers helper instead of a key variable, so there is nothing to hand
  // over.
  if (vendor == Vendor::Claude) return keys;
  for (const auto& connection : found) {
    // A variable that is already present wins, even with an empty value, and saves the key lookup.
    bool set = std::any_of(environment.begin(), environment.end(),
                           [&](const auto& entry) { return entry.first == connection.var; });
    if (set) continue;
    // A key that cannot be read just leaves its variable out. The result holds the additions
    // alone; the given environment is not changed.
    if (auto key = connection_key(connection.name, env_value(environment, "PATH"), limits))
      keys.emplace_back(connection.var, std::move(*key));
  }
  return keys;
}

}  // namespace corvinex::corvinex_mcp
