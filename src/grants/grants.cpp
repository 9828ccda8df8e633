#include "grants/grants.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "shell/shell.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLinked = "Grant store must not be a symlink";
constexpr const char* kUnreadable = "Cannot read grant store";
constexpr const char* kInvalid = "Invalid grant store";
constexpr const char* kUnsaved = "Cannot save grant store";

// The data folder, opened without following a link there; none when it does not exist (an empty store).
Result<std::optional<Fd>> open_root(const fs::path& root) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return std::optional<Fd>(std::move(fd));
  if (errno == ENOENT) return std::optional<Fd>();
  // A link fails the open (ELOOP or, with O_DIRECTORY, ENOTDIR); the status only names the refusal.
  struct stat st {};
  if (errno == ELOOP || (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) return fail(kLinked);
  return fail(kUnreadable);
}

Result<GrantMode> read_mode(const json::Json& value) {
  if (value == "read") return GrantMode::Read;
  if (value == "readwrite") return GrantMode::ReadWrite;
  return fail(kInvalid);
}

Result<GrantStore> parse(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document || !document->is_object()) return fail(kInvalid);
  GrantStore store;
  for (const auto& [key, list] : document->items()) {
    auto vendor = vendor_from_name(key);
    if (!vendor || !list.is_array()) return fail(kInvalid);
    auto& grants = store[*vendor];
    for (const auto& item : list) {
      auto fields = json::record(item, {"path", "mode"});
      if (!fields || !(*fields)[0]->is_string()) return fail(kInvalid);
      const GrantMode mode = TRY(read_mode(*(*fields)[1]));
      grants.push_back(FolderGrant{(*fields)[0]->get<std::string>(), mode});
    }
  }
  return store;
}

// Reads the store through the open data folder; the file itself is opened without following a link.
Result<GrantStore> read_in(int root) {
  Fd fd(::openat(root, kGrantStoreFile.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return GrantStore{};
    return fail(errno == ELOOP ? kLinked : kUnreadable);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kUnreadable);
  auto text = files::read_all(fd.get());
  if (!text) return fail(kUnreadable);
  return parse(*text);
}

Result<std::string> encode(const GrantStore& store) {
  json::Ordered document = json::Ordered::object();
  for (const auto& [vendor, grants] : store) {
    auto list = json::Ordered::array();
    for (const auto& grant : grants) {
      json::Ordered item = json::Ordered::object();
      item["path"] = grant.path.native();
      item["mode"] = std::string(json_name(grant.mode));
      list.push_back(std::move(item));
    }
    document[std::string(json_name(vendor))] = std::move(list);
  }
  auto text = json::encode(document);
  if (!text) return fail("Cannot encode grants");
  return std::move(*text);
}

// ".grants-" and a random 128-bit number in hexadecimal without leading zeros.
std::string temporary_name() {
  std::string digits = random::hex_token(16);
  const auto first = digits.find_first_not_of('0');
  return ".grants-" + (first == std::string::npos ? std::string("0") : digits.substr(first));
}

// ".grants-" and 1 to 32 lower-case hexadecimal digits: the temporary names that saves make.
bool temporary_of_ours(std::string_view name) {
  constexpr std::string_view prefix = ".grants-";
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  return !digits.empty() && digits.size() <= 32 &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Writes the encoded store to a fresh temporary file in the data folder and renames it over the store; saved
// only once the folder holding the rename is synced too.
Result<void> replace_store(int root, const std::string& text) {
  files::remove_stale_temporaries(root, temporary_of_ours);
  const std::string temporary = temporary_name();
  Fd fd(::openat(root, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(kUnsaved);
  Result<void> written = files::write_all(fd.get(), text) ? ok() : fail(kUnsaved);
  if (written && !files::sync(fd.get())) written = fail(kUnsaved);
  if (written && ::renameat(root, temporary.c_str(), root, kGrantStoreFile.data()) != 0)
    written = fail(kUnsaved);
  fd.reset();
  // Only the name this save created is removed: a failed save leaves no temporary file behind.
  if (!written) {
    ::unlinkat(root, temporary.c_str(), 0);
    return written;
  }
  if (!files::sync(root)) return fail(kUnsaved);
  return ok();
}

// UTF-8 without control characters (U+0000..U+001F, U+007F..U+009F).
bool valid_profile_text(std::string_view text) {
  if (!unicode::valid_utf8(text)) return false;
  for (char32_t c : unicode::decode(text))
    if (unicode::is_control(c)) return false;
  return true;
}

// Every name that finding `path` looks up, each joined to the real folder it is looked up in: the names of
// the path and of every link met on the way. Whoever may rename one of them decides where `path` leads.
std::vector<fs::path> lookups(const fs::path& path) {
  constexpr int kMostLinks = 40;  // as the kernel follows at most
  std::vector<fs::path> out;
  std::vector<std::string> pending;  // the names still to look up, the next one last
  auto queue = [&pending](const fs::path& names) {
    std::vector<std::string> in_order;
    for (const auto& name : names.relative_path()) in_order.push_back(name.native());
    pending.insert(pending.end(), in_order.rbegin(), in_order.rend());
  };
  std::error_code error;
  queue(fs::absolute(path, error));
  fs::path at = "/";
  for (int links = 0; !pending.empty();) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / name;
    out.push_back(next);
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      at = std::move(next);
      continue;
    }
    const fs::path target = fs::read_symlink(next, error);
    if (error || ++links > kMostLinks) break;
    if (target.is_absolute()) at = "/";
    queue(target);
  }
  return out;
}

// A folder that holds the home, or any name the home is found through, gives the home: its content, or a
// home of the agent's own making put in its place. The root holds them all.
bool holds_home(const fs::path& folder, const fs::path& home, const fs::path& real_home) {
  if (paths::inside(real_home, folder)) return true;
  for (const auto& name : lookups(home))
    if (paths::inside(name, folder)) return true;
  return false;
}

}  // namespace

Result<fs::path> home() {
  const char* value = std::getenv("HOME");
  if (!value) return fail("No home folder");
  return fs::path(value);
}

Result<fs::path> root(const shell::App& app) {
  auto folder = app.data_dir();
  if (!folder) return fail("No app data folder");
  return std::move(*folder);
}

Result<std::string> quote(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/' || !valid_profile_text(text)) return fail("Invalid folder path");
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<fs::path> secrets(const fs::path& home) {
  std::vector<fs::path> out{home / ".ssh",        home / ".aws",
                            home / ".gnupg",      home / "Library/Keychains",
                            "/Library/Keychains", "/private/var/db/mds"};
  const std::size_t listed = out.size();
  for (std::size_t i = 0; i < listed; ++i) {
    if (auto resolved = paths::canonical(out[i])) out.push_back(*resolved);
  }
  return out;
}

Result<FolderGrant> normalize(const FolderGrant& grant, const fs::path& home) {
  TRY(quote(grant.path));
  auto folder = paths::canonical(grant.path);
  if (!folder) return fail("Folder does not exist");
  // The stored path is the canonical one, so it must meet the same rules: a link with a plain name may lead
  // to a folder whose name no profile string or store file can carry.
  TRY(quote(*folder));
  auto real_home = paths::canonical(home);
  if (!real_home) return fail("No home folder");
  std::error_code error;
  bool refused = !fs::is_directory(*folder, error) || holds_home(*folder, home, *real_home);
  for (const auto& secret : secrets(*real_home)) refused = refused || paths::inside(*folder, secret);
  if (refused) return fail("Cannot grant this folder");
  return FolderGrant{*folder, grant.mode};
}

Result<FolderGrant> revalidate(const FolderGrant& grant, const fs::path& home) {
  FolderGrant valid = TRY(normalize(grant, home));
  if (!paths::same(valid.path, grant.path)) return fail("Cannot grant this folder");
  return valid;
}

Result<GrantStore> read_store(const fs::path& root) {
  auto folder = TRY(open_root(root));
  if (!folder) return GrantStore{};
  return read_in(folder->get());
}

Result<void> save_store(const fs::path& root, Vendor vendor, const std::vector<FolderGrant>& grants,
                        const fs::path& home) {
  std::vector<FolderGrant> validated;
  validated.reserve(grants.size());
  for (const auto& grant : grants) validated.push_back(TRY(normalize(grant, home)));
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fail("Cannot create grant store");
  auto folder = TRY(open_root(root));
  if (!folder) return fail("Cannot create grant store");
  // A store that cannot be read is never overwritten.
  GrantStore store = TRY(read_in(folder->get()));
  store[vendor] = std::move(validated);
  return replace_store(folder->get(), TRY(encode(store)));
}

Result<void> save(const fs::path& root, Vendor vendor, const std::vector<FolderGrant>& grants) {
  const fs::path home_folder = TRY(home());
  return save_store(root, vendor, grants, home_folder);
}

Result<std::vector<FolderGrant>> grants(const fs::path& root, Vendor vendor) {
  GrantStore store = TRY(read_store(root));
  auto entry = store.find(vendor);
  if (entry == store.end() || entry->second.empty()) return fail("Agent has no folder grants");
  const fs::path home_folder = TRY(home());
  std::vector<FolderGrant> out;
  // Stored canonical, each must still lead to itself.
  for (const auto& grant : entry->second) out.push_back(TRY(revalidate(grant, home_folder)));
  return out;
}

Result<std::vector<FolderGrant>> session_grants(const fs::path& root, Vendor vendor,
                                                const fs::path& working_folder) {
  auto stored = TRY(grants(root, vendor));
  const fs::path home_folder = TRY(home());
  const FolderGrant working{working_folder, GrantMode::ReadWrite};
  std::vector<FolderGrant> out{TRY(normalize(working, home_folder))};
  out.insert(out.end(), stored.begin(), stored.end());
  return out;
}

Result<void> seed_home_grant(const fs::path& root, const fs::path& folder) {
  const fs::path home_folder = TRY(home());
  const GrantStore store = TRY(read_store(root));
  const std::vector<FolderGrant> first{FolderGrant{folder, GrantMode::ReadWrite}};
  if (!store.contains(Vendor::Claude)) TRY(save_store(root, Vendor::Claude, first, home_folder));
  if (!store.contains(Vendor::Codex)) return save_store(root, Vendor::Codex, first, home_folder);
  return ok();
}

Result<std::vector<fs::path>> writable_folders(const fs::path& root) {
  const GrantStore store = TRY(read_store(root));
  const fs::path home_folder = TRY(home());
  return writable_in(store, home_folder);
}

Result<void> save(const shell::App& app, Vendor vendor, const std::vector<FolderGrant>& grants) {
  const fs::path folder_root = TRY(root(app));
  return save(folder_root, vendor, grants);
}

Result<std::vector<FolderGrant>> grants(const shell::App& app, Vendor vendor) {
  const fs::path folder_root = TRY(root(app));
  return grants(folder_root, vendor);
}

Result<std::vector<FolderGrant>> session_grants(const shell::App& app, Vendor vendor,
                                                const fs::path& working_folder) {
  const fs::path folder_root = TRY(root(app));
  return session_grants(folder_root, vendor, working_folder);
}

Result<void> seed_home_grant(const shell::App& app, const fs::path& folder) {
  const fs::path folder_root = TRY(root(app));
  return seed_home_grant(folder_root, folder);
}

Result<std::vector<fs::path>> writable_folders(const shell::App& app) {
  const fs::path folder_root = TRY(root(app));
  return writable_folders(folder_root);
}

std::vector<fs::path> writable_in(const GrantStore& store, const fs::path& home) {
  std::vector<fs::path> candidates{home / "Corvinex"};
  for (const auto& [vendor, list] : store) {
    for (const auto& grant : list)
      if (grant.mode == GrantMode::ReadWrite) candidates.push_back(grant.path);
  }
  std::vector<fs::path> out;
  for (const auto& candidate : candidates) {
    auto resolved = paths::canonical(candidate);
    if (resolved && resolved->native() != candidate.native()) out.push_back(*resolved);
    out.push_back(candidate);
  }
  return out;
}

}  // namespace corvinex::sandbox
