/*
 * Walks the libraries an executable loads and collects the package folders they lie in. brew_kegs
 * keeps a stack of files, each paired with the rpath folders it was reached with. For each popped
 * file, macho_links parses the load commands, search_list builds the folders its libraries are
 * looked up in, and each name becomes candidate paths. A library under Cellar is pushed in turn;
 * one elsewhere is not followed. Walk holds the state shared across the loop, including the byte
 * budget that macho_links draws down.
 */
#include "sandbox/macho.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "sandbox/installed_file.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

// Bounds of the walk. Every one of them refuses the walk when exceeded.
constexpr std::uint32_t kMaxCommands = 4096;
// A larger declared size is cut to this value, so parsing ends at the cut.
constexpr std::uint64_t kMaxCommandBytes = 1024 * 1024;
constexpr std::size_t kMaxRpaths = 256;
constexpr std::size_t kMaxFatEntries = 16;
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxListEntries = 64;
constexpr std::uint64_t kMaxListBytes = 1024 * 1024;
constexpr std::uint64_t kMaxResolves = 8192;
constexpr std::size_t kMaxPairs = 512;

constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kRpath = 0x8000001C;
constexpr std::uint32_t kDylibCommands[] = {0xC, 0x20, 0x80000018, 0x8000001F, 0x80000023};

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
         std::uint32_t{p[0]} << 24;
}
std::uint64_t be64(const unsigned char* p) {
  return std::uint64_t{be32(p)} << 32 | be32(p + 4);
}

bool counted(std::uint32_t cmd) {
  return cmd == kRpath ||
         std::find(std::begin(kDylibCommands), std::end(kDylibCommands), cmd) != std::end(kDylibCommands);
}

// The slice offsets of a file: those of a fat table in first-seen order, else the one slice at 0.
std::vector<std::uint64_t> slice_offsets(int fd, const unsigned char* head) {
  const bool fat32 = head[0] == 0xCA && head[1] == 0xFE && head[2] == 0xBA && head[3] == 0xBE;
  const bool fat64 = head[0] == 0xCA && head[1] == 0xFE && head[2] == 0xBA && head[3] == 0xBF;
  if (!fat32 && !fat64) return {0};
  const std::size_t count = std::min<std::size_t>(be32(head + 4), kMaxFatEntries);
  const std::size_t entry = fat64 ? 32 : 20;
  std::vector<unsigned char> table(count * entry);
  std::vector<std::uint64_t> out;
  if (count == 0 || !installed::read_at(fd, 8, table.size(), table.data())) return out;
  for (std::size_t i = 0; i < count; ++i) {
    // The slice offset starts 8 bytes into both entry layouts. With 20-byte entries the second one
    // is read at table byte 28, which is file byte 36 because the table follows an 8-byte header.
    const unsigned char* at = table.data() + i * entry + 8;
    std::uint64_t offset = fat64 ? be64(at) : be32(at);
    if (std::find(out.begin(), out.end(), offset) == out.end()) out.push_back(offset);
  }
  return out;
}

// Components of a path without empty ones, so "/a//b/" and "/a/b" compare equal; ".." stays a component.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  // The root is a component of its own, so the absolute "/a" never equals the relative "a".
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    if (next > pos) out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// The zero byte after each component keeps the boundaries in the key, so "/ab/c" and "/a/bc"
// differ while "/a//b" and "/a/b" share one.
std::string key(const fs::path& path) {
  std::string out;
  for (const auto& part : parts(path)) {
    out += part;
    out += '\0';
  }
  return out;
}

// `base` followed by `rest`, component by component (dyld appends the text).
fs::path join(const fs::path& base, std::string_view rest) {
  if (rest.empty()) return base;
  // Built as text because operator/ drops the base when the right side is absolute: "/x/lib" and
  // "/y" must give "/x/lib//y", not "/y".
  std::string text = base.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != "/") text += '/';
  text += rest;
  return fs::path(text);
}

// base joined with the first `count` components of `path` below `base`. A keg is a folder that holds the
// file: a file only `count` components below `base` (Cellar/formula/node) lies in no keg.
std::optional<fs::path> keg_under(const fs::path& path, const fs::path& base, std::size_t count) {
  auto p = parts(path);
  auto b = parts(base);
  // With base "/opt/homebrew/Cellar" and count 2, "/opt/homebrew/Cellar/node/22/bin/node" has 8
  // components against 4 + 2, so the result is "/opt/homebrew/Cellar/node/22". The size test also
  // keeps std::equal and the loop below within p.
  if (p.size() <= b.size() + count || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  fs::path out = base;
  for (std::size_t i = 0; i < count; ++i) out /= p[b.size() + i];
  return out;
}

// Compares whole components, so "/a/bc" is not inside "/a/b", and a folder is inside itself.
// Nothing is resolved here; links and ".." must be gone already.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = parts(path);
  auto f = parts(folder);
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

using SearchList = std::shared_ptr<const std::vector<fs::path>>;

// State of one brew_kegs run. A search list is named by its index in lists, and index 0 is the
// empty list the executable starts with, which is why interned begins with the matching entry.
struct Walk {
  fs::path cellar, opt, exe_dir;
  std::vector<SearchList> lists{std::make_shared<const std::vector<fs::path>>()};
  std::map<std::vector<std::string>, std::size_t> interned{{{}, 0}};
  std::vector<std::pair<fs::path, std::size_t>> stack;
  std::set<std::pair<std::string, std::size_t>> seen;
  std::vector<fs::path> kegs;
  std::set<std::string> keg_keys;
  std::uint64_t budget = kLinkBudget;
  std::uint64_t list_bytes = 0;
  std::uint64_t resolves = 0;

  void add_keg(const std::optional<fs::path>& keg) {
    if (keg && keg_keys.insert(key(*keg)).second) kegs.push_back(*keg);
  }

  // Interns the list; none when the lists grow too large.
  std::optional<std::size_t> intern(std::vector<fs::path> list) {
    std::vector<std::string> content;
    std::uint64_t bytes = 0;
    for (const auto& entry : list) {
      content.push_back(key(entry));
      bytes += entry.native().size();
    }
    // A known list returns its index without being charged to list_bytes. Equal lists thus share
    // one index, which seen relies on to recognise a repeat.
    if (auto found = interned.find(content); found != interned.end()) return found->second;
    list_bytes += bytes;
    if (list_bytes > kMaxListBytes) return std::nullopt;
    lists.push_back(std::make_shared<const std::vector<fs::path>>(std::move(list)));
    interned.emplace(std::move(content), lists.size() - 1);
    return lists.size() - 1;
  }
};

// The search list of a file: its own rpaths resolved, then the list it was reached with; none when refused.
std::optional<std::vector<fs::path>> search_list(const Walk& walk, const std::vector<std::string>& rpaths,
                                                 const fs::path& loader_dir,
                                                 const std::vector<fs::path>& inherited) {
  // Order decides which library is found: a file's own rpaths come before the inherited folders,
  // and brew_kegs stops at the first candidate that exists.
  std::vector<fs::path> out;
  std::set<std::string> keys;
  auto add = [&](fs::path entry) {
    if (entry.native().size() > kMaxPathBytes) return false;
    // The repeat test comes before the count test, so a full list still accepts a folder it
    // already holds.
    if (!keys.insert(key(entry)).second) return true;
    if (out.size() >= kMaxListEntries) return false;
    out.push_back(std::move(entry));
    return true;
  };
  constexpr std::string_view kLoader = "@loader_path/";
  constexpr std::string_view kExecutable = "@executable_path/";
  for (const auto& rpath : rpaths) {
    // Stays empty for an rpath of another form, such as a relative one, which is then skipped.
    std::optional<fs::path> entry;
    if (rpath.starts_with(kLoader)) {
      entry = join(loader_dir, std::string_view(rpath).substr(kLoader.size()));
    } else if (rpath.starts_with(kExecutable)) {
      entry = join(walk.exe_dir, std::string_view(rpath).substr(kExecutable.size()));
    } else if (rpath.starts_with('/')) {
      entry = fs::path(rpath);
    }
    if (entry && !add(std::move(*entry))) return std::nullopt;
  }
  for (const auto& entry : inherited)
    if (!add(entry)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Links> macho_links(const fs::path& file, std::uint64_t& budget) {
  Links links;
  int error = 0;
  Fd fd = installed::open_regular(file, error);
  if (!fd) return links;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return links;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  unsigned char head[8];
  if (!installed::read_at(fd.get(), 0, sizeof head, head)) return links;
  std::vector<unsigned char> commands;
  for (std::uint64_t slice : slice_offsets(fd.get(), head)) {
    unsigned char header[32];
    // 32 bytes cover both header sizes. The fields used below sit at the same offsets in either;
    // what differs is where the commands start.
    if (!installed::read_at(fd.get(), slice, sizeof header, header)) continue;
    const std::uint32_t magic = le32(header);
    if (magic != kMagic64 && magic != kMagic32) continue;
    const std::uint64_t header_size = magic == kMagic64 ? 32 : 28;
    const std::uint32_t ncmds = le32(header + 16);
    if (ncmds > kMaxCommands) return std::nullopt;
    const std::uint64_t size = std::min<std::uint64_t>(le32(header + 20), kMaxCommandBytes);
    // The budget is charged before the slice is checked against the file size, so a slice that
    // points past the end still uses some up. The caller's value carries over from file to file.
    if (size > budget) return std::nullopt;
    budget -= size;
    // A read past the end would fail anyway; knowing it first spares filling a buffer for nothing.
    if (slice > file_size || header_size + size > file_size - slice) continue;
    commands.resize(size);
    if (!installed::read_at(fd.get(), slice + header_size, size, commands.data())) continue;
    std::uint64_t p = 0;
    for (std::uint32_t n = 0; n < ncmds; ++n) {
      if (p + 8 > size) break;
      const std::uint32_t cmd = le32(&commands[p]);
      const std::uint64_t cmdsize = le32(&commands[p + 4]);
      // The offset field at p + 8 needs at least 12 bytes, and the second test keeps the whole
      // command inside the buffer. A bad command ends this slice but keeps the links already
      // found.
      if (cmdsize < 12 || p + cmdsize > size) break;
      if (counted(cmd)) {
        const std::uint64_t offset = le32(&commands[p + 8]);
        // The offset counts from the start of the command: with cmdsize 56 and offset 24, the name
        // lies in the last 32 bytes and ends at the first zero. A name without a zero, or not
        // valid UTF-8, is left out.
        if (offset < cmdsize) {
          const auto* begin = reinterpret_cast<const char*>(&commands[p + offset]);
          std::string_view area(begin, cmdsize - offset);
          auto zero = area.find('\0');
          if (zero != std::string_view::npos && unicode::valid_utf8(area.substr(0, zero)))
            (cmd == kRpath ? links.rpaths : links.names).emplace_back(area.substr(0, zero));
        }
      }
      if (links.rpaths.size() > kMaxRpaths) return std::nullopt;
      p += cmdsize;
    }
  }
  return links;
}

std::optional<std::vector<fs::path>> brew_kegs(const fs::path& exe, const fs::path& prefix) {
  Walk walk;
  walk.cellar = prefix / "Cellar";
  walk.opt = prefix / "opt";
  walk.exe_dir = exe.has_relative_path() ? exe.parent_path() : exe;
  walk.stack.emplace_back(exe, 0);
  // Files are remembered together with their list index, because the same library reached with
  // another search list can resolve its "@rpath/" names differently and has to be visited again.
  walk.seen.emplace(key(exe), 0);

  constexpr std::string_view kRpathPrefix = "@rpath/";
  constexpr std::string_view kLoader = "@loader_path/";
  constexpr std::string_view kExecutable = "@executable_path/";

  while (!walk.stack.empty()) {
    auto [file, list] = std::move(walk.stack.back());
    walk.stack.pop_back();
    // Two components below Cellar, formula and version, make the keg; a file elsewhere adds none.
    walk.add_keg(keg_under(file, walk.cellar, 2));
    const fs::path loader_dir = file.has_relative_path() ? file.parent_path() : file;

    auto links = macho_links(file, walk.budget);
    if (!links) return std::nullopt;
    std::vector<std::string> rpaths;
    for (auto& rpath : links->rpaths)
      if (std::find(rpaths.begin(), rpaths.end(), rpath) == rpaths.end()) rpaths.push_back(std::move(rpath));

    // Holding this pointer keeps the inherited list alive and in place while intern grows
    // walk.lists.
    SearchList inherited = walk.lists[list];
    auto own = search_list(walk, rpaths, loader_dir, *inherited);
    if (!own) return std::nullopt;
    auto index = walk.intern(std::move(*own));
    if (!index) return std::nullopt;
    SearchList folders = walk.lists[*index];

    for (const auto& name : links->names) {
      if (name.size() > kMaxPathBytes) return std::nullopt;
      std::vector<fs::path> candidates;
      std::string_view text = name;
      if (text.starts_with(kRpathPrefix)) {
        for (const auto& folder : *folders)
          candidates.push_back(join(folder, text.substr(kRpathPrefix.size())));
      } else if (text.starts_with(kLoader)) {
        candidates.push_back(join(loader_dir, text.substr(kLoader.size())));
      } else if (text.starts_with(kExecutable)) {
        candidates.push_back(join(walk.exe_dir, text.substr(kExecutable.size())));
      } else if (text.starts_with('/')) {
        candidates.emplace_back(name);
      }
      for (const auto& candidate : candidates) {
        // Missing candidates count too, which bounds many names multiplied by many folders.
        if (++walk.resolves > kMaxResolves) return std::nullopt;
        auto library = paths::canonical(candidate);
        if (!library) continue;
        // The first candidate that exists settles the name, so one outside Cellar ends the search
        // instead of trying later folders.
        if (!inside(*library, walk.cellar)) break;
        // Uses the path before its links are resolved: "/opt/homebrew/opt/foo/lib/libfoo.dylib"
        // adds "/opt/homebrew/opt/foo". The Cellar folder behind it is added when the library is
        // popped from the stack.
        walk.add_keg(keg_under(candidate, walk.opt, 1));
        if (!walk.seen.contains({key(*library), *index})) {
          if (walk.seen.size() >= kMaxPairs) return std::nullopt;
          walk.seen.emplace(key(*library), *index);
          walk.stack.emplace_back(*library, *index);
        }
        break;
      }
    }
  }
  return std::move(walk.kegs);
}

}  // namespace corvinex::sandbox
