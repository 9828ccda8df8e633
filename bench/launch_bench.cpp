// What the enforcement adds to a start: /bin/true started 200 times under the bubblewrap command of a real
// probe launch (its mounts, the relay, the proxy's socket) and 200 times under bubblewrap with the same
// namespace flags binding only /usr and its links, alternating, in one run; medians and their ratio.
//
// Usage: launch_bench [starts (default 200)]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "approval/approval_proxy.hpp"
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
              "ratio: %.3f\n",
              starts, a, b, a / b);
  return 0;
}
