// What the enforcement adds to a start: /bin/true started 200 times under the bubblewrap command of a real
// probe launch (its mounts, the relay, the proxy's socket) and 200 times under bubblewrap with the same
// namespace flags binding only /usr and its links, alternating, in one run; medians and their ratio.
//
// Then what a large writable grant adds to a whole launch: the launch assembled and /bin/true started in it,
// with a "readwrite" grant of 100,000 files of which 1 % have secret-looking names, and with no grant,
// alternating; medians of the assembly, the start and the two together, and the ratio of the whole launches.
//
// Usage: launch_bench [starts (default 200)] [launches (default 20)]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "approval/approval_proxy.hpp"
#include "grants/grants.hpp"
#include "launch/launch.hpp"
#include "shell/headless/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvinex;
using Clock = std::chrono::steady_clock;

// `rewind`: the files bubblewrap reads from their current position (its arguments, its filter).
double run_once(const proc::Command& command, std::initializer_list<int> rewind) {
  for (int fd : rewind) ::lseek(fd, 0, SEEK_SET);
  const auto start = Clock::now();
  auto child = proc::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    std::exit(1);
  }
  auto status = child->wait();
  if (!status || !status->success()) {
    std::fprintf(stderr, "a start failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// 100,000 files in 1,000 folders of 100; one file in each folder has a name of a secret's kind.
void fill_grant(const std::filesystem::path& root) {
  static const char* const kSecretNames[] = {".env.local", "api_token.txt", "id_ed25519", "server.key",
                                             "db_password"};
  for (int folder = 0; folder < 1000; ++folder) {
    const auto dir = root / ("module" + std::to_string(folder));
    std::filesystem::create_directories(dir);
    for (int file = 0; file < 100; ++file) {
      const std::string name =
          file == 50 ? kSecretNames[folder % 5] : "source" + std::to_string(file) + ".txt";
      std::FILE* made = std::fopen((dir / name).c_str(), "w");
      if (!made) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        std::exit(1);
      }
      std::fclose(made);
    }
  }
}

struct Timed {
  double assembly = 0;
  double start = 0;
};

Timed launch_once(shell::App& app, const sandbox::ProxyStarter& proxy,
                  const std::vector<FolderGrant>& grants) {
  Timed out;
  const auto begun = Clock::now();
  auto launch =
      sandbox::launch_with_auth_config(app, Vendor::Claude, "/bin/true", "version-claude-bench", grants,
                                       false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, proxy);
  if (!launch) {
    std::fprintf(stderr, "%s\n", launch.error().c_str());
    std::exit(1);
  }
  out.assembly = since(begun);
  out.start = run_once(launch->command, {});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
  testing::TempHome home;
  testing::TempDir temp;
  home.env().set("TMPDIR", temp.path().native());
  home.env().set("SHELL", "/bin/sh");
  home.env().unset("CLAUDE_CONFIG_DIR");
  shell::headless::HeadlessApp app;
  app.set_data_dir(home / ".local/share/io.corvinex.pintel");

  sandbox::ProxyStarter proxy = [](shell::App&, const std::string&, const std::filesystem::path&,
                                   const std::vector<FolderGrant>&, const std::optional<std::string>&) {
    return approval::Proxy::start([](const std::string&, const std::string&) { return false; },
                                  std::chrono::seconds(10));
  };
  auto launch = sandbox::launch_with_auth_config(app, Vendor::Claude, "/bin/true", "version-claude-bench", {},
                                                 false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, proxy);
  if (!launch) {
    std::fprintf(stderr, "%s\n", launch.error().c_str());
    return 1;
  }

  proc::Command plain;
  plain.program = "/usr/bin/bwrap";
  plain.args = {"--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
                "--new-session", "--ro-bind", "/usr", "/usr"};
  for (const char* link : {"bin", "sbin", "lib", "lib64"}) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(std::filesystem::path("/") / link, error);
    if (!error) plain.args.insert(plain.args.end(), {"--symlink", target.native(), std::string("/") + link});
  }
  plain.args.insert(plain.args.end(), {"--", "/bin/true"});
  plain.env = launch->command.env;

  std::vector<double> enforced, bare;
  for (int i = 0; i < starts; ++i) {
    enforced.push_back(run_once(launch->command, {launch->arguments.get(), launch->filter.get()}));
    bare.push_back(run_once(plain, {}));
  }
  const double a = median(enforced), b = median(bare);
  std::printf("starts: %d each\nenforced probe launch: median %.2f ms\nbubblewrap with /usr only: median %.2f ms\n"
              "ratio: %.3f (goal: at most 1.5)\n",
              starts, a, b, a / b);
  { sandbox::Launch dropped = std::move(*launch); }

  const int launches = argc > 2 ? std::atoi(argv[2]) : 20;
  const auto grant = home / "work";
  fill_grant(grant);
  const std::vector<FolderGrant> with_grant{{grant, GrantMode::ReadWrite}};
  launch_once(app, proxy, with_grant);  // the first walk also fills the system's caches
  std::vector<double> grant_assembly, grant_start, grant_whole, bare_assembly, bare_start, bare_whole;
  for (int i = 0; i < launches; ++i) {
    Timed granted = launch_once(app, proxy, with_grant);
    grant_assembly.push_back(granted.assembly);
    grant_start.push_back(granted.start);
    grant_whole.push_back(granted.assembly + granted.start);
    Timed none = launch_once(app, proxy, {});
    bare_assembly.push_back(none.assembly);
    bare_start.push_back(none.start);
    bare_whole.push_back(none.assembly + none.start);
  }
  std::printf(
      "\nlaunches: %d each\n"
      "readwrite grant of 100000 files (1%% secret names): assembly %.1f ms, start %.1f ms, whole %.1f ms\n"
      "no grant: assembly %.1f ms, start %.1f ms, whole %.1f ms\n"
      "ratio of the whole launches: %.3f\n",
      launches, median(grant_assembly), median(grant_start), median(grant_whole), median(bare_assembly),
      median(bare_start), median(bare_whole), median(grant_whole) / median(bare_whole));
  return 0;
}
