/*
 * Gives a test its own folder under the system's temporary directory, with helpers to write, read
 * and back-date files and to list entries that others may write. The folder lives as long as its
 * object, whose destructor first restores the owner's permissions and then removes the tree.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace corvinex::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvinex-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error-code overloads are used because an exception leaving a destructor would end the
  // program.
  std::error_code ec;
  // Tests may leave read-only folders behind; open them up so the removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped, since changing permissions through one would reach its target outside the
    // tree. A folder is opened up before the iterator steps into it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool make_older(const std::filesystem::path& path, long seconds) {
  // utimensat takes the access time first, then the modification time; both are set.
  const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> shared_writable(const std::filesystem::path& tree) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    struct stat info {};
    // An entry whose mode cannot be read is listed too. Otherwise mode 0664 is listed and 0755 is
    // not.
    if (::lstat(entry.path().c_str(), &info) != 0 ||
        (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
      found.push_back(entry.path().lexically_relative(tree).string());
  }
  return found;
}

}  // namespace corvinex::testing
