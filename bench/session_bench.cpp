// What a session start costs: `spawn_session` in the headless shell against the stand-in service (dialogs
// answered at once), with the real sandboxed launch of the stand-in headless CLI, timed from the call to the
// session's first "event" push; in the same run the same CLI under a bare bubblewrap command with the same
// namespace flags, timed to its first line. Warm starts (CLI found and its version known, harness installed)
// after one unmeasured start; medians. Then the steps of a start timed one by one, to show where time goes.
//
// Usage: session_bench [starts (default 50)]

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "approval/gates.hpp"
#include "approval/network.hpp"
#include "grants/grants.hpp"
#include "launch/launch.hpp"
#include "support/session_app.hpp"
#include "workspace/harness.hpp"
#include "workspace/initiative_prepare.hpp"
#include "workspace/initiative_roster.hpp"

namespace {

using namespace corvinex;
using Steady = std::chrono::steady_clock;

double since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "session_bench: %s\n", message.c_str());
  std::exit(1);
}

// Starts the stand-in under bubblewrap with the launch's namespace flags and waits for its first line.
double bare_start(const std::vector<std::string>& env) {
  proc::Command plain;
  plain.program = "/usr/bin/bwrap";
  plain.args = {"--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
                "--new-session", "--ro-bind", "/usr", "/usr", "--ro-bind", testing::stand_in_headless(),
                testing::stand_in_headless()};
  for (const char* link : {"bin", "sbin", "lib", "lib64"}) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(std::filesystem::path("/") / link, error);
    if (!error) plain.args.insert(plain.args.end(), {"--symlink", target.native(), std::string("/") + link});
  }
  plain.args.insert(plain.args.end(), {"--", testing::stand_in_headless()});
  plain.env = env;
  plain.stdin_mode = proc::Stdio::Pipe;
  plain.stdout_mode = proc::Stdio::Pipe;
  const auto start = Steady::now();
  auto child = proc::spawn(plain);
  if (!child) die(child.error());
  char byte = 0;
  while (byte != '\n') {
    if (::read(child->stdout_pipe().get(), &byte, 1) != 1) die("the bare start printed nothing");
  }
  double took = since(start);
  (void)child->kill(SIGKILL);
  (void)child->wait();
  return took;
}

// Runs one awaitable on the application's runtime and waits for it.
template <typename T>
T await(testing::SessionApp& s, asio::awaitable<T> task) {
  auto [sender, receiver] = runtime::Oneshot<T>::channel();
  s.rt->spawn([](asio::awaitable<T> task, typename runtime::Oneshot<T>::Sender sender) -> asio::awaitable<void> {
    sender.send(co_await std::move(task));
  }(std::move(task), std::move(sender)));
  auto answer = receiver.wait_for(std::chrono::seconds(120));
  if (!answer) die("a step did not finish");
  return std::move(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 50;
  testing::SessionApp s;
  std::vector<double> sessions, bare;
  // One unmeasured start makes the lookup, the version and the harness warm.
  for (int i = -1; i < starts; ++i) {
    const std::string proposal = "bench-" + std::to_string(i + 1);
    s.propose(proposal);
    const std::size_t before = s.page->scripts().size();
    const auto start = Steady::now();
    auto pending = s.start(testing::SessionApp::spawn_request(proposal));
    std::string id;
    // Looked for every tenth of a millisecond: the bare start below is timed to the byte, and a coarser look
    // would add half its period to every session start.
    bool first_event = false;
    std::size_t seen = before;
    while (!first_event && since(start) < 120'000) {
      auto scripts = s.page->scripts();
      for (; seen < scripts.size() && !first_event; ++seen)
        first_event = scripts[seen].find("\"kind\":\"event\"") != std::string::npos;
      if (!first_event) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double took = since(start);
    auto answer = pending.wait(std::chrono::seconds(120));
    if (!first_event || !answer) die(answer ? "no event came" : answer.error());
    id = answer->get<std::string>();
    if (i >= 0) sessions.push_back(took);
    (void)s.call("kill", {{"request", {{"session_id", id}}}});
    if (i >= 0) bare.push_back(bare_start({"PATH=/usr/bin:/bin"}));
  }

  // The steps of one start, each timed alone with the same units the start calls.
  std::map<std::string, std::vector<double>> steps;
  shell::App& app = s.app;
  const auto scope = testing::SessionApp::kScratch;
  for (int i = 0; i < std::min(starts, 20); ++i) {
    auto t = Steady::now();
    if (!agent::verify_agent(app, testing::SessionApp::kAgent)) die("agent check failed");
    steps["1 agent check (service call)"].push_back(since(t));
    t = Steady::now();
    auto prepared = initiative::prepare(app, scope);
    if (!prepared) die(prepared.error());
    steps["2 scope preparation"].push_back(since(t));
    t = Steady::now();
    auto harness_folder = harness::bundled(app);
    if (!harness_folder || !harness::install(*harness_folder, prepared->scoped.working_folder)) die("harness");
    steps["3 harness check"].push_back(since(t));
    t = Steady::now();
    if (!initiative::write_customisations(app, prepared->scoped.working_folder)) die("roster");
    steps["4 roster (service calls)"].push_back(since(t));
    auto grants = sandbox::session_grants(app, Vendor::Claude, prepared->scoped.working_folder);
    if (!grants) die(grants.error());
    t = Steady::now();
    auto allowed = await(s, approval::authorize(app, "steps-" + std::to_string(i), scope, "Scratch", "Start Claude",
                                                grants->front().path, *grants, std::nullopt));
    if (!allowed) die(allowed.error());
    steps["5 authorisation (dialog answered at once)"].push_back(since(t));
    t = Steady::now();
    sandbox::ProxyStarter proxy = [](shell::App& app, const std::string& session, const std::filesystem::path& folder,
                                     const std::vector<FolderGrant>& grants, const std::optional<std::string>& agent) {
      return approval::network_proxy(app, session, folder, grants, agent);
    };
    auto launch = sandbox::agent_command(app, Vendor::Claude, testing::stand_in_headless(), "steps", std::nullopt,
                                         prepared->scoped, proxy);
    if (!launch) die(launch.error());
    steps["6 profile and launch assembly"].push_back(since(t));
    t = Steady::now();
    proc::Command command = launch->command;
    command.stdin_mode = proc::Stdio::Pipe;
    command.stdout_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    if (!child) die(child.error());
    char byte = 0;
    while (byte != '\n')
      if (::read(child->stdout_pipe().get(), &byte, 1) != 1) die("the launch printed nothing");
    steps["7 sandboxed start to first line"].push_back(since(t));
    (void)child->kill(SIGKILL);
    (void)child->wait();
  }

  const double a = median(sessions), b = median(bare);
  std::printf("warm starts: %d each\nspawn_session to first event: median %.1f ms\n"
              "bare bubblewrap to first line: median %.1f ms\nratio: %.2f (goal: at most 3)\n",
              starts, a, b, b > 0 ? a / b : 0.0);
  std::printf("steps of one start (medians, each alone):\n");
  for (const auto& [name, values] : steps) std::printf("  %-45s %8.1f ms\n", name.c_str(), median(values));
  return 0;
}
