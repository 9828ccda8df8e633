#include "workspace/tree_hash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"

namespace corvinex::tree_hash {
namespace {

constexpr const char* kUnreadable = "Cannot read the tovra harness";

// The whole contents of a plain file; a link or anything else swapped in since the walk is refused.
Result<std::string> read_plain(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kUnreadable);
  auto contents = files::read_all(fd.get(), std::numeric_limits<std::size_t>::max());
  if (!contents) return fail(kUnreadable);
  return std::move(*contents);
}

// The entry's type as the listing reports it, asking the file system only when the listing does not say.
Result<unsigned char> entry_type(int folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(kUnreadable);
  if (S_ISREG(st.st_mode)) return static_cast<unsigned char>(DT_REG);
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  return static_cast<unsigned char>(DT_LNK);  // anything else is refused alike
}

}  // namespace

Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                  std::vector<std::pair<std::string, std::filesystem::path>>& list) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(kUnreadable);
  DIR* listing = ::fdopendir(fd.get());
  if (!listing) return fail(kUnreadable);
  const int folder_fd = fd.release();
  std::vector<std::pair<std::string, unsigned char>> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      const bool failed = errno != 0;
      ::closedir(listing);
      if (failed) return fail(kUnreadable);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    auto type = entry_type(folder_fd, *entry);
    if (!type) {
      ::closedir(listing);
      return fail(type.error());
    }
    found.emplace_back(std::string(name), *type);
  }
  for (const auto& [name, type] : found) {
    auto full = folder / name;
    if (type == DT_DIR) {
      TRY(walk(root, full, list));
    } else if (type == DT_REG) {
      auto relative = full.lexically_relative(root);
      if (relative.empty() || *relative.begin() == "..") return fail("Tovra harness path escaped");
      std::string text = relative.generic_string();
      if (!unicode::valid_utf8(text)) return fail("Tovra harness path is not UTF-8");
      std::replace(text.begin(), text.end(), '\\', '/');
      list.emplace_back(std::move(text), std::move(full));
    } else {
      return fail("The tovra harness must hold only plain files");
    }
  }
  return ok();
}

Result<FileList> files(const std::filesystem::path& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail("Tovra harness missing");
  if (S_ISLNK(st.st_mode)) return fail("The tovra harness must not be a link");
  std::vector<std::pair<std::string, std::filesystem::path>> found;
  TRY(walk(root, root, found));
  std::stable_sort(found.begin(), found.end());
  FileList list;
  list.reserve(found.size());
  for (auto& [relative, full] : found) {
    auto bytes = TRY(read_plain(full));
    list.push_back(File{std::move(relative), std::move(bytes)});
  }
  return list;
}

std::string of(const FileList& list) {
  crypto::Sha256 outer;
  for (const auto& file : list) {
    outer.update(file.path);
    outer.update(std::string_view("\0", 1));
    outer.update(crypto::sha256_hex(file.contents));
    outer.update("\n");
  }
  auto digest = outer.finish();
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex(std::string_view bytes) {
  return encoding::hex(bytes);
}

}  // namespace corvinex::tree_hash
