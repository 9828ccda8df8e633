#include "workspace/tree_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/unicode.hpp"
#include "workspace/harness_nofollow.hpp"

namespace corvinex::tree_hash {
namespace {

namespace nofollow = harness::nofollow;

constexpr const char* kUnreadable = "Cannot read the tovra harness";
constexpr std::size_t kChunk = 64 * 1024;

// A plain file met by the walk: its relative path as the digest names it, the raw names leading to it from
// the root (its own last), and the identity it had, so that reading it later proves it is the same file.
struct Found {
  std::string relative;
  std::string raw;  // the names joined with "/": decides between two equal relative paths
  std::vector<std::string> names;
  nofollow::FileId id;
};

// Lists `folder` (held open) and its subfolders, each opened by name relative to its parent without
// following a link, so nothing swapped in during the walk can lead outside the tree.
Result<void> walk(int folder, std::vector<std::string>& names, std::vector<Found>& list) {
  auto entries = nofollow::entries(folder);
  if (!entries) return fail(kUnreadable);
  for (const auto& name : *entries) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(kUnreadable);
    names.push_back(name);
    if (S_ISDIR(st.st_mode)) {
      auto child = nofollow::open(folder, name);
      if (!child) return fail(kUnreadable);
      TRY(walk(child->get(), names, list));
    } else if (S_ISREG(st.st_mode)) {
      std::string raw;
      for (const auto& part : names) raw += (raw.empty() ? "" : "/") + part;
      if (!unicode::valid_utf8(raw)) return fail("Tovra harness path is not UTF-8");
      std::string relative = raw;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      list.push_back(Found{std::move(relative),
                           std::move(raw),
                           names,
                           {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}});
    } else {
      return fail("The tovra harness must hold only plain files");
    }
    names.pop_back();
  }
  return ok();
}

// Opens the files of the walk again, in digest order, through the folders on their way: the folders of the
// previous file stay open while the next one shares them.
class Reader {
 public:
  explicit Reader(Fd root) : root_(std::move(root)) {}

  // Feeds the file's bytes to `sink` a piece at a time.
  Result<void> read(const Found& file, const std::function<void(std::string_view)>& sink) {
    const std::size_t depth = file.names.size() - 1;
    std::size_t shared = 0;
    while (shared < folders_.size() && shared < depth && folders_[shared].first == file.names[shared])
      ++shared;
    folders_.resize(shared);
    while (folders_.size() < depth) {
      const int parent = folders_.empty() ? root_.get() : folders_.back().second.get();
      auto child = nofollow::open(parent, file.names[folders_.size()]);
      if (!child) return fail(kUnreadable);
      folders_.emplace_back(file.names[folders_.size()], std::move(*child));
    }
    const int parent = folders_.empty() ? root_.get() : folders_.back().second.get();
    auto opened = nofollow::read_file(parent, file.names.back());
    if (!opened || !*opened) return fail(kUnreadable);
    const Fd fd = std::move(**opened);
    auto id = nofollow::id_of(fd.get());
    if (!id || !(*id == file.id)) return fail(kUnreadable);
    char buffer[kChunk];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(kUnreadable);
      if (n == 0) return ok();
      sink(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }

 private:
  Fd root_;
  std::vector<std::pair<std::string, Fd>> folders_;
};

// Walks the tree at `root` and reads each of its plain files in digest order, giving each file's relative
// path and then its bytes piece by piece.
Result<void> each_file(const std::filesystem::path& root,
                       const std::function<void(const std::string&)>& begin,
                       const std::function<void(std::string_view)>& bytes, const std::function<void()>& end) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail("Tovra harness missing");
  if (S_ISLNK(st.st_mode)) return fail("The tovra harness must not be a link");
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(kUnreadable);
  std::vector<std::string> names;
  std::vector<Found> found;
  TRY(walk(folder.get(), names, found));
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.relative, a.raw) < std::tie(b.relative, b.raw);
  });
  Reader reader(std::move(folder));
  for (const auto& file : found) {
    begin(file.relative);
    TRY(reader.read(file, bytes));
    end();
  }
  return ok();
}

// The outer hash: per file, its path, a zero byte, the hexadecimal SHA-256 of its contents and a line feed.
class TreeDigest {
 public:
  void add(std::string_view path, const crypto::Digest& contents) {
    outer_.update(path);
    outer_.update(std::string_view("\0", 1));
    outer_.update(hex(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size())));
    outer_.update("\n");
  }
  std::string finish() {
    auto digest = outer_.finish();
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

 private:
  crypto::Sha256 outer_;
};

}  // namespace

Result<FileList> files(const std::filesystem::path& root) {
  FileList list;
  TRY(each_file(
      root,
      [&](const std::string& path) {
        list.push_back(File{path, {}});
      },
      [&](std::string_view bytes) { list.back().contents.append(bytes); }, [] {}));
  return list;
}

Result<std::string> digest(const std::filesystem::path& root) {
  TreeDigest tree;
  std::string path;
  std::optional<crypto::Sha256> contents;
  TRY(each_file(
      root,
      [&](const std::string& relative) {
        path = relative;
        contents.emplace();
      },
      [&](std::string_view bytes) { contents->update(bytes); }, [&] { tree.add(path, contents->finish()); }));
  return tree.finish();
}

std::string of(const FileList& list) {
  TreeDigest tree;
  for (const auto& file : list) tree.add(file.path, crypto::sha256(file.contents));
  return tree.finish();
}

std::string hex(std::string_view bytes) {
  return encoding::hex(bytes);
}

}  // namespace corvinex::tree_hash
