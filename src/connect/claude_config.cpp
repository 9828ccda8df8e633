#include "connect/claude_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "cli/vendor_cli.hpp"

namespace corvinex::claude_trust {
namespace {

namespace fs = std::filesystem;
namespace vendor_cli = connect::vendor_cli;

constexpr const char* kUnreadable = "Claude's config could not be read; nothing was written";
constexpr const char* kTooLarge = "Claude's config is too large to change; nothing was written";
constexpr const char* kNotJson = "Claude's config is not valid JSON; nothing was written";
constexpr const char* kCannotWriteBeside = "Cannot write beside Claude's config";

// A JSON text scanner that only finds where values end (RFC 8259 grammar), so values can be copied unparsed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  void skip_whitespace() {
    while (!at_end() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // A string starting at the current position; its unescaped text goes to `out` when given.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (at_end()) return false;
      auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (at_end()) return false;
      char e = text_[pos_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return false;
          if (!out) break;  // a value's text is copied, so a lone surrogate in it is left as written
          char32_t code = *unit;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!eat('\\') || !eat('u')) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          unicode::append_utf8(*out, code);
          break;
        }
        default:
          return false;
      }
      if (plain && out) out->push_back(plain);
    }
  }

  // One complete value of any kind. Nesting is tracked on a heap stack so deep documents cannot exhaust the
  // thread's stack.
  bool value() {
    std::vector<char> open;  // '{' or '[' per enclosing container
    for (;;) {
      skip_whitespace();
      // Expecting a value here.
      char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skip_whitespace();
        char close = c == '{' ? '}' : ']';
        if (eat(close)) {
          // Empty container: a complete value.
        } else {
          open.push_back(c);
          if (c == '{' && !member_head()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value ended: close containers or move to their next element.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        if (eat(',')) {
          if (open.back() == '{') {
            skip_whitespace();
            if (!member_head()) return false;
          }
          break;
        }
        if (!eat(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  std::optional<char32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<char32_t>(h - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  // A member's key and colon, leaving the position before its value.
  bool member_head() {
    if (!string(nullptr)) return false;
    skip_whitespace();
    return eat(':');
  }

  bool digits() {
    std::size_t start = pos_;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool scalar() {
    char c = peek();
    if (at_end()) return false;
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    eat('-');
    if (eat('0')) {
      // no further integer digits after a leading zero
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool valid_json_value(std::string_view text) {
  Scanner s(text);
  s.skip_whitespace();
  if (!s.value()) return false;
  s.skip_whitespace();
  return s.at_end();
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Step 3 of the edit: a generic parse, in which a repeated key takes its last value.
// Walks the members of the one JSON object `text` in source order, each key unescaped and each value as its
// raw text. `on_member` answers false to refuse a repeated key. The reason a text is refused, or null.
const char* scan_members(std::string_view text,
                         const std::function<bool(std::string&& key, std::string_view raw)>& on_member) {
  Scanner s(text);
  s.skip_whitespace();
  if (!s.eat('{')) return "expected a JSON object";
  s.skip_whitespace();
  if (!s.eat('}')) {
    for (;;) {
      s.skip_whitespace();
      std::string key;
      if (!s.string(&key)) return "expected a key";
      s.skip_whitespace();
      if (!s.eat(':')) return "expected ':'";
      s.skip_whitespace();
      std::size_t start = s.pos();
      if (!s.value()) return "invalid value";
      if (!on_member(std::move(key), text.substr(start, s.pos() - start))) return "duplicate key";
      s.skip_whitespace();
      if (s.eat(',')) continue;
      if (s.eat('}')) break;
      return "expected ',' or '}'";
    }
  }
  s.skip_whitespace();
  if (!s.at_end()) return "trailing characters";
  return nullptr;
}

// The value of `key` in the object `text`, read by the same scanner as the edit; a repeated key takes its
// last value, as in Claude's own reading.
std::optional<std::string_view> last_member(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  const char* refused = scan_members(text, [&](std::string&& member, std::string_view raw) {
    if (member == key) found = raw;
    return true;
  });
  if (refused) return std::nullopt;
  return found;
}

}  // namespace

bool trusts(std::string_view text, std::string_view folder_key) {
  auto projects = last_member(text, vendor_cli::kProjectsMember);
  if (!projects) return false;
  auto entry = last_member(*projects, folder_key);
  if (!entry) return false;
  auto flag = last_member(*entry, vendor_cli::kTrustMember);
  return flag && *flag == "true";
}

namespace {

Result<Ordered> member_object(const Ordered& parent, std::string_view key) {
  if (const std::string* raw = parent.find(key)) return Ordered::parse(*raw);
  return Ordered{};
}

// The new text of the three edited levels, innermost first.
Result<std::string> edited_text(const std::optional<std::string>& start, std::string_view folder_key) {
  auto parsed = start ? Ordered::parse(*start) : Result<Ordered>(Ordered{});
  if (!parsed) return fail(kNotJson);
  Ordered root = std::move(parsed).value();
  auto projects = member_object(root, vendor_cli::kProjectsMember);
  if (!projects) return fail(kNotJson);
  auto entry = member_object(*projects, folder_key);
  if (!entry) return fail(kNotJson);

  entry->set(vendor_cli::kTrustMember, "true");
  auto entry_text = entry->emit(2);
  if (!entry_text) return fail(kNotJson);
  projects->set(folder_key, std::move(*entry_text));
  auto projects_text = projects->emit(1);
  if (!projects_text) return fail(kNotJson);
  root.set(vendor_cli::kProjectsMember, std::move(*projects_text));
  auto text = root.emit(0);
  if (!text) return fail(kNotJson);
  return std::move(*text);
}

constexpr const char* kCannotReplace = "Cannot replace Claude's config";
constexpr std::string_view kTempMiddle = ".corvinex-";
constexpr std::string_view kTempEnd = ".tmp";

std::optional<std::string> temp_number() {
  std::uint64_t n = 0;
  if (::getentropy(&n, sizeof n) != 0) return std::nullopt;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, n);
  return std::string(buf);
}

// A file told apart from every other by its device and inode, whatever its name or text. The number names one
// file only while that file exists: one that goes away frees it for the next file made. So an identity is
// only ever compared with that of a file held open (a `Seen`), which keeps its number from passing to
// another.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) {
  return Identity{st.st_dev, st.st_ino};
}

// What one look at the file at `path` itself tells (a link is not followed): its number, and the size and
// modification time that a write into it changes. None when nothing is there.
std::optional<struct stat> look(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// What is at `path` itself (a link is not followed); none when nothing is.
std::optional<Identity> identity_at(const fs::path& path) {
  auto st = look(path);
  if (!st) return std::nullopt;
  return identity_of(*st);
}

// A file held open, with the text it had when it was read.
struct Seen {
  Fd fd;
  Identity id;
  std::string text;

  // Whether no one has written into it since: it still has that text.
  bool unchanged() const {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) != text.size() ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0)
      return false;
    auto now = files::read_prefix(fd.get(), text.size() + 1);
    return now && *now == text;
  }

  // Whether the file at `path` is this one, unchanged.
  bool at(const fs::path& path) const { return identity_at(path) == id && unchanged(); }
};

// Both looks saw one file, with nothing written into it between them.
bool same_unwritten(const struct stat& a, const struct stat& b) {
  return identity_of(a) == identity_of(b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A write of Claude's that a swap brought out and a swap back put in place again, held from then on (O_PATH:
// a file of any kind, no link followed) so that its number names it alone, with what the look at it showed
// when it came out.
struct Held {
  Fd fd;
  struct stat seen {};

  bool at(const fs::path& path) const {
    auto now = look(path);
    return now && same_unwritten(*now, seen);
  }
};

// The file at `path`, when it is the one `seen` saw, unwritten since.
std::optional<Held> hold(const fs::path& path, const struct stat& seen) {
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (!fd || ::fstat(fd.get(), &now) != 0 || !same_unwritten(now, seen)) return std::nullopt;
  return Held{std::move(fd), seen};
}

bool nothing_at(const fs::path& path) {
  return !look(path) && errno == ENOENT;
}

// The configuration as read, none for a missing file, or a message ending "; nothing was written".
Result<std::optional<Seen>> read_snapshot(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Seen>();
    return fail(kUnreadable);
  }
  if (!S_ISREG(st.st_mode)) return fail("Claude's config is not a file; nothing was written");
  if (static_cast<std::uintmax_t>(st.st_size) > kConfigLimit) return fail(kTooLarge);

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(kUnreadable);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(kUnreadable);
  auto read = files::read_prefix(fd.get(), kConfigLimit + 1);
  if (!read) return fail(kUnreadable);
  std::string text = std::move(read).value();
  if (text.size() > kConfigLimit) return fail(kTooLarge);
  if (!unicode::valid_utf8(text)) return fail(kUnreadable);
  return std::optional<Seen>(Seen{std::move(fd), identity_of(opened), std::move(text)});
}

// How many times a swap back is tried while writes keep landing in place; each landing write is newer than
// the one before it, so the loop only ever puts a newer file in place.
constexpr int kSwapBackRounds = 8;

// After the swap put the new file `ours` in place and brought out, at `temp`, a write newer than the file the
// edit was made from, as `displaced` saw it: that write goes back in place at once, as long as the file in
// place is still the new one by its number. Texts are compared only after that, with the newer write back in
// place. A write that lands in place meanwhile by rename is newer still and stays; one that lands just before
// a swap back, over the file in place or into it, comes out with it and is swapped in again. Of what is left
// at `temp` in the end, only the new file as it was written is removed; a file of the other writer's stays
// where it is. False when a swap fails.
bool swap_back(const fs::path& temp, const fs::path& target, const Seen& ours, struct stat displaced) {
  std::optional<Held> in_place;  // what should be in place, once that is no longer the new file
  for (int round = 0; round < kSwapBackRounds; ++round) {
    if (in_place ? !in_place->at(target) : identity_at(target) != ours.id) break;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return false;
    auto out = look(temp);
    if (!out) break;
    if (in_place ? same_unwritten(*out, in_place->seen) : identity_of(*out) == ours.id && ours.unchanged())
      break;
    // What came out is not what went in as it was: a write landed in place just before this swap. What went
    // in must stay as it came out, or it too has been written since and stays.
    in_place = hold(target, displaced);
    if (!in_place) break;
    displaced = *out;
  }
  if (ours.at(temp)) ::unlink(temp.c_str());
  return true;
}

}  // namespace

Result<Ordered> Ordered::parse(std::string_view text) {
  Ordered out;
  std::unordered_set<std::string> seen;
  const char* refused = scan_members(text, [&](std::string&& key, std::string_view raw) {
    if (!seen.insert(key).second) return false;
    out.members_.push_back({std::move(key), std::string(raw)});
    return true;
  });
  if (refused) return fail(refused);
  return out;
}

void Ordered::set(std::string_view key, std::string raw) {
  for (auto& m : members_) {
    if (m.key == key) {
      m.raw = std::move(raw);
      return;
    }
  }
  members_.push_back({std::string(key), std::move(raw)});
}

const std::string* Ordered::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.raw;
  return nullptr;
}

std::optional<std::string> Ordered::emit(int level) const {
  if (members_.empty()) return std::string("{}");
  std::string out = "{\n";
  std::string indent(static_cast<std::size_t>(2 * (level + 1)), ' ');
  bool first = true;
  for (const auto& m : members_) {
    if (!first) out += ",\n";
    first = false;
    out += indent;
    append_json_string(out, m.key);
    out += ": ";
    out += m.raw;
  }
  out += '\n';
  out.append(static_cast<std::size_t>(2 * level), ' ');
  out += '}';
  if (!valid_json_value(out)) return std::nullopt;
  return out;
}

Result<std::optional<std::string>> read_config(const fs::path& path) {
  auto snapshot = TRY(read_snapshot(path));
  if (!snapshot) return std::optional<std::string>();
  return std::optional<std::string>(std::move(snapshot->text));
}

namespace {

// replace_file, and with `base` the edit's swap of the new text for the file it was made from (none within
// when there was no file): see write_trust.
Result<bool> replace(const fs::path& target, std::string_view bytes, const std::optional<Seen>* base,
                     const Hooks& hooks) {
  fs::path folder = target.parent_path();
  if (folder.empty() || target.relative_path().empty()) return fail("No folder for Claude's config");
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail("No name for Claude's config");

  const std::string prefix = "." + unicode::lossy(name.native()) + std::string(kTempMiddle);
  if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    files::remove_stale_temporaries(
        dir.get(), [&prefix](std::string_view entry) { return files::is_temporary_name(entry, prefix); });

  auto number = temp_number();
  if (!number) return fail("Cannot name a temp file");
  fs::path temp = folder / (prefix + *number + std::string(kTempEnd));

  struct stat st {};
  bool target_known = ::stat(target.c_str(), &st) == 0;
  mode_t mode = target_known ? (st.st_mode & 0777) : 0600;
  // Readable too: the new file's text is read back to see that no one else has written into it.
  Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(kCannotWriteBeside);

  // Until the swap, nothing but the new file can be at its own random name.
  auto discard = [&temp] { ::unlink(temp.c_str()); };
  // Creation was subject to the file-creation mask; the target's own bits must survive the edit.
  if (target_known) (void)::fchmod(fd.get(), mode);
  struct stat written {};
  // Held to the end, so that no other file takes its number meanwhile.
  Seen ours{Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)), {}, std::string(bytes)};
  if (!files::write_all(fd.get(), bytes) || !files::sync(fd.get()) || ::fstat(fd.get(), &written) != 0 ||
      !ours.fd || ::close(fd.release()) != 0) {
    discard();
    return fail(kCannotWriteBeside);
  }
  ours.id = identity_of(written);
  if (!base) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      discard();
      return fail(kCannotReplace);
    }
    (void)files::sync_folder(folder);
    return true;
  }
  if (hooks.before_change_check) hooks.before_change_check();
  // Still that file with that text (a write in place keeps the file), or still no file.
  if (!(*base ? (*base)->at(target) : nothing_at(target))) {
    discard();
    return false;
  }
  if (hooks.before_replace) hooks.before_replace();
  // The swap leaves what was in place under the temporary name, so a write that landed after the check is
  // still there to be seen. Files are told apart by device and inode: only the file the edit was made from,
  // unchanged, is removed once the new one holds its text, and only the new file itself when the edit is
  // undone.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    if (hooks.after_swap) hooks.after_swap();
    // From here the new file is in place, and Claude may read it and save a write made from it at any moment:
    // what came out is told from the file the edit was made from by number alone, and a newer write goes back
    // without a read. Only a write into that same file keeps the number; its text decides then.
    std::optional<struct stat> out = look(temp);
    if (out && (!*base || identity_of(*out) != (*base)->id ||
                static_cast<std::uintmax_t>(out->st_size) != (*base)->text.size() || !(*base)->unchanged())) {
      bool settled = swap_back(temp, target, ours, *out);
      (void)files::sync_folder(folder);
      if (!settled) return fail(kCannotReplace);
      return false;
    }
    if (out) ::unlink(temp.c_str());
    (void)files::sync_folder(folder);
    // A write that landed since, over the new file or into it, is newer still and stays; the caller reads it
    // afresh.
    return ours.at(target);
  }
  int error = errno;
  if (error == ENOENT) {
    // No file yet: one made meanwhile by someone else is never replaced.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      (void)files::sync_folder(folder);
      return true;
    }
    discard();
    if (errno == EEXIST) return false;
    return fail(kCannotReplace);
  }
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
    discard();
    return fail(kCannotReplace);
  }
  // A file system without the swap: the check above is the last word.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    discard();
    return fail(kCannotReplace);
  }
  (void)files::sync_folder(folder);
  return true;
}

}  // namespace

Result<bool> replace_file(const fs::path& target, std::string_view bytes) {
  return replace(target, bytes, nullptr, {});
}

Result<bool> write_trust(const fs::path& config, std::string_view folder_key, const Hooks& hooks) {
  // A linked configuration keeps its link: the file at the end of it is what gets replaced.
  fs::path target = config;
  struct stat lst {};
  if (::lstat(config.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* resolved = ::realpath(config.c_str(), nullptr);
    if (!resolved) return fail("Claude's config is a broken link; nothing was written");
    target = resolved;
    std::free(resolved);
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    // Held through the attempt, so that its number names it alone.
    std::optional<Seen> base = TRY(read_snapshot(target));
    const std::optional<std::string> start = base ? std::optional<std::string>(base->text) : std::nullopt;
    if (start && trusts(*start, folder_key)) return false;
    std::string text = TRY(edited_text(start, folder_key));
    if (start && !start->empty() && start->back() == '\n') text.push_back('\n');
    if (!start && !target.parent_path().empty()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail("Cannot create Claude's config folder");
    }
    if (TRY(replace(target, text, &base, hooks))) return true;
  }
  return fail("Claude's config kept changing; nothing was written. Try again.");
}

}  // namespace corvinex::claude_trust
