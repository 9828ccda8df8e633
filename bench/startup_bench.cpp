// Start-up benchmark, run by hand: under one private X server, window manager and session bus it starts, in
// turn and several times each, the real program (fresh temporary home, PINTEL_URL at the stand-in service)
// and a bare WebKitGTK window loading the same page, and times each from its start until the page's load
// beacon reaches the stand-in. It prints both medians and their ratio (goal: at most 1.2), and the resident
// memory of each with its web processes 5 s after the load, and that ratio (goal: at most 1.1). Both sides
// choose their web view's acceleration policy with the program's one function and mark it in their trace
// files; the policy each side drew under is printed with the figures, and sides that drew differently make
// the run fail. The start-up steps each side marks in the trace file named by CORVINEX_STARTUP_TRACE are
// shown as medians since its start. The one-minute load average is printed before and after: wall-clock
// figures taken on a busy machine say little. The session bus, and the keyring daemon it may start, run under
// a temporary home of their own. Every run starts in a fresh home, where GStreamer has no plugin registry yet
// (a first start); with --kept-gstreamer-registry both sides share one registry, made by an untimed run of
// each before the rounds (every later start).
//
//   build/bench/startup_bench [--kept-gstreamer-registry] [rounds]      (default 5)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/startup_trace.hpp"
#include "support/fake_service.hpp"
#include "support/private_session.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env = {}, int keep_fd = -1) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (keep_fd >= 0) ::dup2(keep_fd, 3);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The resident size in KiB of `root` and every process below it.
long tree_kib(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[pid] = ppid;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::stol(line.substr(6));
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  long total = 0;
  for (pid_t pid : tree) total += rss.count(pid) ? rss[pid] : 0;
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using Steps = std::vector<std::pair<std::string, double>>;

struct Run {
  double seconds = -1;
  double kib = 0;
  Steps steps;         // each marked step, in the order marked, in seconds since the start
  std::string policy;  // the acceleration policy of the first web view, or "(not marked)"
};

// The trace's lines "<step> <monotonic ns>" (a step's name may hold spaces) as seconds since `started`;
// steady_clock reads the same monotonic clock. The step naming the acceleration policy goes to `policy`.
void read_trace(const fs::path& trace, Clock::time_point started, Run& run) {
  const std::string policy_step = corvinex::startup_trace::kAccelerationStep;
  run.policy = "(not marked)";
  bool policy_seen = false;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    std::string step = line.substr(0, space);
    if (step.rfind(policy_step, 0) == 0) {
      if (!policy_seen) run.policy = step.substr(policy_step.size());
      policy_seen = true;
      continue;
    }
    const Clock::time_point at{std::chrono::nanoseconds(std::atoll(line.c_str() + space + 1))};
    run.steps.emplace_back(std::move(step), std::chrono::duration<double>(at - started).count());
  }
}

// The one-minute load average, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one_minute;
  in >> one_minute;
  return one_minute.empty() ? "?" : one_minute;
}

Run measure(corvinex::testing::FakeService& service, const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env, const fs::path& trace) {
  const std::size_t before = service.count("GET", "/beacon");
  auto started = Clock::now();
  pid_t pid = spawn(argv, env);
  Run run;
  while (Clock::now() - started < 120s) {
    if (service.count("GET", "/beacon") > before) {
      run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (run.seconds >= 0) {
    std::this_thread::sleep_for(5s);
    run.kib = static_cast<double>(tree_kib(pid));
  }
  stop(pid);
  read_trace(trace, started, run);
  return run;
}

// The median time of each step over the runs, earliest first, with the gap from the row before; the page's
// load is a row of its own.
void print_steps(const std::string& side, const std::vector<Run>& runs) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> times;
  std::vector<double> loads;
  for (const auto& run : runs) {
    std::set<std::string> seen;  // a step marked again later (a second window) counts once per run
    for (const auto& [step, seconds] : run.steps) {
      if (!seen.insert(step).second) continue;
      if (!times.contains(step)) order.push_back(step);
      times[step].push_back(seconds);
    }
    loads.push_back(run.seconds);
  }
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& step : order) rows.emplace_back(step, median(times[step]));
  rows.emplace_back("(page loaded)", median(loads));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::printf("%s start-up steps (median s since start, gap from the step before):\n", side.c_str());
  double last = 0;
  for (const auto& [step, seconds] : rows) {
    std::printf("  %-24s %6.3f  %+6.3f\n", step.c_str(), seconds, seconds - last);
    last = seconds;
  }
}

// One side of the comparison: its runs whose page loaded, and the acceleration policies they drew under.
struct Side {
  explicit Side(std::string side) : name(std::move(side)) {}

  std::string name;
  std::vector<Run> runs;
  std::set<std::string> policies;

  void add(int round, Run run) {
    const std::string which = round < 0 ? "untimed" : "round " + std::to_string(round + 1);
    std::printf("%s %-8s %.3f s, %.0f KiB, acceleration policy %s\n", which.c_str(), (name + ":").c_str(),
                run.seconds, run.kib, run.policy.c_str());
    if (run.seconds < 0) return;
    policies.insert(run.policy);
    runs.push_back(std::move(run));
  }
  double median_of(double Run::*figure) const {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*figure);
    return median(values);
  }
  std::string policy_names() const {
    std::string text;
    for (const auto& policy : policies) text += (text.empty() ? "" : ", ") + policy;
    return text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool kept_registry = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--kept-gstreamer-registry")
      kept_registry = true;
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  if (!std::getenv("CORVINEX_BENCH_SESSION"))
    return corvinex::testing::rerun_in_private_session(argc, argv, "CORVINEX_BENCH_SESSION");
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t x_server =
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, fds[1]);
  ::close(fds[1]);
  std::string display;
  for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) display.push_back(c);
  ::close(fds[0]);
  if (display.empty()) {
    std::fprintf(stderr, "startup_bench: Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  pid_t window_manager = spawn({"openbox", "--sm-disable"});
  std::this_thread::sleep_for(1s);

  corvinex::testing::FakeService service;
  service.serve_pages(corvinex::testing::FakeService::suite_page());
  const std::string home_page = service.origin() + "/home";
  const fs::path build = CORVINEX_BUILD_DIR;
  const std::string program = (build / "src" / "corvinex").string();
  const std::string bare = (build / "bench" / "bare_webview").string();

  std::printf("load average (1 min) at the start: %s\n", load_average().c_str());
  if (const char* off = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"))
    std::printf("WEBKIT_DISABLE_COMPOSITING_MODE=%s is set for both sides\n", off);
  Side program_side("program"), bare_side("bare");
  const auto run_program = [&](int round) {
    corvinex::testing::TempDir home;
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    program_side.add(round, measure(service, {program},
                                    {{"HOME", home.path()},
                                     {"XDG_CONFIG_HOME", home / ".config"},
                                     {"XDG_DATA_HOME", home / ".local/share"},
                                     {"XDG_CACHE_HOME", home / ".cache"},
                                     {"XDG_STATE_HOME", home / ".local/state"},
                                     {"XDG_RUNTIME_DIR", home / "run"},
                                     {"PINTEL_URL", service.origin()},
                                     {"CORVINEX_STARTUP_TRACE", home / "startup-trace"}},
                                    home / "startup-trace"));
  };
  const auto run_bare = [&](int round) {
    corvinex::testing::TempDir home;
    bare_side.add(round, measure(service, {bare, home_page},
                                 {{"HOME", home.path()},
                                  {"XDG_CONFIG_HOME", home / ".config"},
                                  {"XDG_DATA_HOME", home / ".local/share"},
                                  {"XDG_CACHE_HOME", home / ".cache"},
                                  {"CORVINEX_STARTUP_TRACE", home / "startup-trace"}},
                                 home / "startup-trace"));
  };
  std::optional<corvinex::testing::TempDir> registry;
  if (kept_registry) {
    registry.emplace();
    ::setenv("GST_REGISTRY", (registry->path() / "registry.bin").c_str(), 1);
    std::printf("one GStreamer registry kept for both sides; the untimed runs that make it:\n");
    run_program(-1);
    run_bare(-1);
    program_side = Side("program");
    bare_side = Side("bare");
  } else {
    std::printf("every run in a fresh home, without a GStreamer registry (a first start)\n");
  }
  for (int round = 0; round < rounds; ++round) {
    // Each side goes first in every other round, so neither always finds the other's files warm.
    if (round % 2 == 0) {
      run_program(round);
      run_bare(round);
    } else {
      run_bare(round);
      run_program(round);
    }
    std::fflush(stdout);
  }
  stop(window_manager);
  stop(x_server);
  if (program_side.runs.empty() || bare_side.runs.empty()) {
    std::fprintf(stderr, "startup_bench: a page never loaded\n");
    return 1;
  }
  print_steps(program_side.name, program_side.runs);
  print_steps(bare_side.name, bare_side.runs);
  const bool alike = program_side.policies == bare_side.policies && program_side.policies.size() == 1;
  if (alike)
    std::printf("acceleration policy of both sides: %s\n", program_side.policy_names().c_str());
  else
    std::printf(
        "acceleration policy: program %s, bare %s (NOT alike: the figures do not compare like with like)\n",
        program_side.policy_names().c_str(), bare_side.policy_names().c_str());
  const double program_seconds = program_side.median_of(&Run::seconds);
  const double bare_seconds = bare_side.median_of(&Run::seconds);
  const double program_kib = program_side.median_of(&Run::kib), bare_kib = bare_side.median_of(&Run::kib);
  std::printf("GStreamer registry: %s\n", kept_registry ? "one kept for both sides (a later start)"
                                                        : "none at the start (a first start)");
  std::printf("start to load: program %.3f s, bare %.3f s, ratio %.2f (goal <= 1.2)\n", program_seconds,
              bare_seconds, program_seconds / bare_seconds);
  std::printf("resident 5 s after load: program %.0f KiB, bare %.0f KiB, ratio %.2f (goal <= 1.1)\n",
              program_kib, bare_kib, program_kib / bare_kib);
  std::printf("load average (1 min) at the end: %s\n", load_average().c_str());
  return alike ? 0 : 1;
}
