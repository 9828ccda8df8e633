/*
 * Compares paths, locates helper programs and filters PATH values. The comparisons cut both paths
 * into components purely as text, so links count as ordinary names unless the caller resolves them
 * with canonical first.
 */
#include "base/paths.hpp"

#include <unistd.h>

#include <vector>

namespace corvinex::paths {
namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p.lexically_normal()) {
    auto s = part.string();
    // A trailing slash yields an empty last part; skipping it makes "/a/b/" equal to "/a/b".
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = components(path);
  auto r = components(root);
  // A longer root cannot contain the path, and the loop below relies on this to index `p`. A root
  // without components contains everything.
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

bool same(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::filesystem::path helper_program(std::string_view name, const std::filesystem::path& built) {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path beside = self.parent_path() / name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return built;
}

std::string search_path(std::string_view path,
                        const std::function<bool(const std::filesystem::path& entry)>& writable) {
  std::string out;
  for (;;) {
    const auto colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    // An empty `writable` claims nothing. Without one, "/usr/bin::bin:/opt" becomes
    // "/usr/bin:/opt".
    if (entry.starts_with('/') && !(writable && writable(std::filesystem::path(entry)))) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) return out;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace corvinex::paths
