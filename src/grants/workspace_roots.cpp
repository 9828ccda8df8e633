/*
 * Lists, for each name, its folder under the raw workspace root and under the canonical root when
 * that is spelled differently, adding a folder's own canonical form where it resolves to something
 * else.
 */
#include "grants/workspace_roots.hpp"

#include <algorithm>

#include "base/paths.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

std::vector<fs::path> corvinex_roots(const fs::path& home, const std::vector<std::string>& names) {
  std::vector<fs::path> roots{home / "Corvinex"};
  if (auto resolved = paths::canonical(roots.front());
      resolved && resolved->native() != roots.front().native())
    roots.push_back(*resolved);
  std::vector<fs::path> out;
  for (const auto& name : names) {
    for (const auto& root : roots) {
      fs::path child = root / name;
      auto resolved = paths::canonical(child);
      out.push_back(child);
      if (resolved && resolved->native() != child.native()) out.push_back(*resolved);
    }
  }
  std::sort(out.begin(), out.end());
  // std::unique compares only neighbours, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const fs::path& a, const fs::path& b) { return paths::same(a, b); }),
            out.end());
  return out;
}

}  // namespace corvinex::sandbox
