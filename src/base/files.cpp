#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/fd.hpp"
#include "base/random.hpp"

namespace corvinex::files {
namespace {

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                            ReplaceOptions options) {
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp_name;
  Fd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp_name = (folder / ("." + target.filename().string() + "." + random::hex_token(8) + ".tmp")).string();
    fd.reset(::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST)
      return fail(std::string("cannot create temporary file: ") + std::strerror(errno));
  }
  if (!fd) return fail("cannot create temporary file");

  auto cleanup = [&](std::string message) -> Result<void> {
    ::unlink(temp_name.c_str());
    return fail(std::move(message));
  };
  if (::fchmod(fd.get(), options.mode) != 0)
    return cleanup(std::string("chmod failed: ") + std::strerror(errno));
  if (!write_all(fd.get(), bytes)) return cleanup(std::string("write failed: ") + std::strerror(errno));
  if (options.sync && ::fsync(fd.get()) != 0)
    return cleanup(std::string("sync failed: ") + std::strerror(errno));
  if (::close(fd.release()) != 0) return cleanup(std::string("close failed: ") + std::strerror(errno));
  if (::rename(temp_name.c_str(), target.c_str()) != 0)
    return cleanup(std::string("rename failed: ") + std::strerror(errno));
  if (options.sync) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  return ok();
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno == ENOENT ? "missing" : std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  return read_all(fd.get(), limit);
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail("file too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_prefix(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read failed: ") + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace corvinex::files
