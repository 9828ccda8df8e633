// Time to build the sandbox profile of an isolated Claude session whose CLI is installed in the home
// folder's ".claude/local" as a package of 10,000 files (the private-state walk visits all of it), next to a
// plain lstat walk of the same tree as the floor. Medians of 50 runs each.
//
// Usage: profile_bench [files (default 10000)] [runs (default 50)]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/profile.hpp"
#include "support/claude_dir_double.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvinex;

// Runs the body back to back and times each call by itself. After sorting it takes the element at
// runs / 2, so for an even count the upper of the two middle values: with 50 runs, index 25, the
// 26th smallest. Needs at least one run.
double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Depth-first walk with its own stack instead of recursion; the count includes the root. Because
// lstat does not follow links, a symbolic link to a folder is counted but not entered, so a link
// cycle cannot trap the walk.
std::size_t lstat_walk(const fs::path& root) {
  std::size_t seen = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path path = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    // An entry that cannot be examined is left out of the count and the walk goes on.
    if (::lstat(path.c_str(), &info) != 0) continue;
    ++seen;
    if (!S_ISDIR(info.st_mode)) continue;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(path, error)) stack.push_back(entry.path());
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  testing::TempHome home;
  // Resolved first, so no path built from it below passes through a symbolic link in the home
  // part.
  const fs::path h = fs::canonical(home.path());
  const fs::path local = h / ".claude/local";
  fs::create_directories(h / "Corvinex");
  fs::create_directories(h / "tools");
  testing::write_text(h / "tools/node", "");
  fs::permissions(h / "tools/node", fs::perms(0755));
  testing::write_text(local / "package.json", R"({"bin": {"claude": "cli.js"}})");
  // The script's first line names the empty executable above as its interpreter, which lies in the
  // home folder but outside the package.
  testing::write_text(local / "cli.js", "#!" + (h / "tools/node").string() + "\n");
  fs::permissions(local / "cli.js", fs::perms(0755));
  // package.json and cli.js are the other two files of the total. With 10000 files, i ends at
  // 9997, which fills pkg0 to pkg98 with 100 files each and pkg99 with 98.
  for (int i = 0; i < files - 2; ++i)
    testing::write_text(
        local / "node_modules" / ("pkg" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".js"), "x");

  const fs::path scope = h / "Corvinex/Initiatives/i1";
  fs::create_directories(scope / ".tovra");
  sandbox::ProfileRequest request;
  request.home = h;
  request.cli = local / "cli.js";
  request.vendor = Vendor::Claude;
  request.launch_folder = h / "launch";
  request.port = 50000;
  request.writable_folders = {h / "Corvinex"};
  request.grants = {{scope, GrantMode::ReadWrite}};
  // The first list covers both the parent of the scope and the .claude folder that holds the CLI;
  // the later paths all lie at or below the scope.
  request.isolation = sandbox::Isolation{
      {h / "Corvinex/Initiatives", h / "Corvinex/Projects", h / ".claude", h / ".claude.json"},
      {scope},
      {scope / ".tovra/harness", scope / ".tovra/agents.json", scope / ".tovra/.staging"},
      scope / ".tovra/claude"};
  fs::create_directories(h / "launch");
  testing::ClaudeDirDouble claude_dir;

  // The timed runs discard their results, so this unmeasured build is the one that shows whether
  // the request works, and it gives the printed size.
  auto first = sandbox::profile_with(request, claude_dir);
  if (!first) {
    std::fprintf(stderr, "profile failed: %s\n", first.error().c_str());
    return 1;
  }
  std::size_t walked = lstat_walk(h / ".claude");
  double profile = median_ms(runs, [&] { (void)sandbox::profile_with(request, claude_dir); });
  double floor = median_ms(runs, [&] { (void)lstat_walk(h / ".claude"); });
  std::printf("entries below .claude: %zu, profile: %zu bytes\n", walked, first->size());
  std::printf("profile median: %.2f ms, lstat walk median: %.2f ms, ratio: %.2f\n", profile, floor,
              profile / floor);
  return 0;
}
