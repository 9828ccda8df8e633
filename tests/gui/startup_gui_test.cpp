// The real program under a private display, window manager and session bus, in a temporary home, against the
// stand-in service on 127.0.0.1: the first page, deep links through the desktop's handler, a second launch,
// menu keys, the login item, window geometry and the exit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// After gtest and httplib: Xlib's macros would break their templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/proc_children.hpp"
#include "base/startup_trace.hpp"
#include "support/audit_log.hpp"
#include "support/cpu_time.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "url/url.hpp"
#include "x_windows.hpp"

namespace corvinex::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(CORVINEX_BUILD_DIR) / "src" / "corvinex";

// Runs a shell command line, giving its output (trailing line feed dropped) and status.
std::pair<std::string, int> shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen((line + " 2>/dev/null").c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One run of the real program, its standard error kept in a file.
class Program {
 public:
  Program(const fs::path& log, std::vector<std::string> args = {}, bool with_display = true) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* err = std::fopen(log.c_str(), "w");
      if (err) ::dup2(::fileno(err), STDERR_FILENO);
      if (!with_display) ::unsetenv("DISPLAY");
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status, or nothing when it has not ended within `limit` (-1 for an end by a signal). A second
  // launch builds the whole application before it hands its arguments over: on a loaded machine that alone
  // took up to half a minute.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
    eventually(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }
  // Whether its own code has ended within `limit`: reaped, or its main thread gone, after which only the
  // kernel's freeing of its memory is left. On a loaded machine that freeing alone took seconds (WebKit's
  // address space is tens of gigabytes), though nothing of the program runs any more.
  bool ends_within(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          proc::Standing standing;
          return wait(0ms) || (proc::standing(pid_, &standing) && standing.state == 'Z');
        },
        limit);
  }
  // Its standard error, and the signal that ended it if one did.
  std::string errors() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    if (signal_) text << "(ended by signal " << signal_ << ")\n";
    return text.str();
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int signal_ = 0;
};

class StartupGui : public ::testing::Test {
 protected:
  StartupGui() {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    home.env().set("XDG_RUNTIME_DIR", (home / "run").string());
    home.env().set("PINTEL_URL", service.origin());
    service.serve_pages(FakeService::suite_page());
  }

  std::unique_ptr<Program> start(std::vector<std::string> args = {}) {
    return std::make_unique<Program>(home / ("stderr-" + std::to_string(runs_++)), std::move(args));
  }

  // The stand-in's pages and beacons as they were asked for, for a failure to say how a page came.
  std::string requested() const {
    std::string out;
    for (const auto& request : service.requests())
      if (request.target.rfind("/api/", 0) != 0) out += request.method + " " + request.target + "; ";
    return out;
  }

  // What the stand-in's pages reported under `key` ("path": the paths shown), in order.
  std::vector<std::string> shown(const std::string& key = "path") const {
    std::vector<std::string> values;
    for (const auto& request : service.requests()) {
      if (request.path != "/beacon") continue;
      auto query = request.target.substr(request.target.find('?') + 1);
      for (const auto& [name, value] : url::form_parse(query))
        if (name == key) values.push_back(value);
    }
    return values;
  }
  // Waits for the next report under `key` after the `seen` first ones.
  std::optional<std::string> next(const std::string& key, std::size_t seen) const {
    std::optional<std::string> value;
    eventually([&] {
      auto values = shown(key);
      if (values.size() > seen) value = values[seen];
      return value.has_value();
    });
    return value;
  }
  // Routes the program's focused suite window (else "main") to `path` through a deep link of a second launch.
  void route(const std::string& path) {
    Program link(home / "link", {"pintel:/" + path});
    EXPECT_EQ(link.wait(), 0);
  }
  bool comes_shown(const std::string& path, std::chrono::milliseconds limit = 60s) const {
    return eventually(
        [&] {
          for (const auto& p : shown())
            if (p == path) return true;
          return false;
        },
        limit);
  }

  // Waits until the program's visible top-level windows are `expected`.
  static ::testing::AssertionResult windows_come_to(const Program& program,
                                                    const std::vector<std::string>& expected) {
    return await_windows(of_process(program.pid()),
                         [&](const std::vector<std::string>& ids) { return ids == expected; });
  }
  // Its one visible window, once there is one (empty, with a failure that says what was there, if none came).
  static std::string main_window(const Program& program) {
    auto found = await_window(of_process(program.pid()));
    EXPECT_TRUE(found) << found.seen << "\n" << program.errors();
    return found.id;
  }
  // Starts the program and waits until the service's home page is shown in it: this run's own first page, not
  // one an earlier run of the test reported.
  bool start_home(std::unique_ptr<Program>& program) {
    const std::size_t homes = std::ranges::count(shown(), std::string("/home"));
    program = start();
    if (eventually([&] { return std::size_t(std::ranges::count(shown(), std::string("/home"))) > homes; }))
      return true;
    ADD_FAILURE() << "no home page shown\n" << program->errors();
    return false;
  }
  // Starts the program and gives its main window once the home page is shown in it (empty if not).
  std::string start_main(std::unique_ptr<Program>& program) {
    return start_home(program) ? main_window(*program) : std::string();
  }
  // Starts the program with its start-up trace on, as start_main does; `steps` is the trace once main shows.
  std::string start_traced(std::unique_ptr<Program>& program, std::string& steps) {
    const fs::path trace = home / "startup-trace";
    home.env().set("CORVINEX_STARTUP_TRACE", trace.string());
    std::string main = start_main(program);
    std::ifstream in(trace);
    steps.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return main;
  }
  // Quits with the menu's key, as the user would, and expects a clean exit.
  void quit(const std::string& main, Program& program) {
    key(main, "ctrl+q");
    EXPECT_EQ(program.wait(), 0);
  }
  static void key(const std::string& window, const std::string& keys) {
    EXPECT_TRUE(press_keys(window, {keys}));
  }

  TempHome home;
  FakeService service;

 private:
  int runs_ = 0;
};

// Where the window is on the screen, as xdotool reads it.
std::pair<int, int> window_place(const std::string& window) {
  auto [geometry, status] = shell("xdotool getwindowgeometry --shell " + window);
  int x = -1, y = -1;
  std::istringstream lines(geometry);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
  }
  return {x, y};
}

// Every second pixel of every second row of the screen: whether it has the stand-in page's background colour.
struct PageSamples {
  int width = 0;  // samples in a row
  std::vector<bool> page;
  std::size_t count() const { return static_cast<std::size_t>(std::count(page.begin(), page.end(), true)); }
};
PageSamples page_samples() {
  PageSamples samples;
  XConnection x;
  if (!x) return samples;
  Display* display = x.display();
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XImage* image =
      XGetWindowAttributes(display, root, &attributes)
          ? XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap)
          : nullptr;
  if (image) {
    samples.width = (attributes.width + 1) / 2;
    for (int y = 0; y < attributes.height; y += 2)
      for (int x = 0; x < attributes.width; x += 2) {
        unsigned long pixel = XGetPixel(image, x, y);
        samples.page.push_back(((pixel >> 16) & 0xff) == 0x1e && ((pixel >> 8) & 0xff) == 0x8c && (pixel & 0xff) == 0x5a);
      }
    XDestroyImage(image);
  }
  return samples;
}

// How many pixels of the screen have the stand-in page's background colour (every second one of every second row).
std::size_t page_pixels() { return page_samples().count(); }

// The screen rectangle "x,y WxH" around the samples that had the page's colour in `before` and lost it in `after`.
std::string lost_from(const PageSamples& before, const PageSamples& after) {
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
  for (std::size_t i = 0; i < before.page.size() && i < after.page.size(); ++i) {
    if (!before.page[i] || after.page[i]) continue;
    int x = static_cast<int>(i % before.width) * 2, y = static_cast<int>(i / before.width) * 2;
    left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
  }
  if (right < 0) return "nothing lost";
  return std::to_string(left) + "," + std::to_string(top) + " " + std::to_string(right - left + 2) + "x" +
         std::to_string(bottom - top + 2);
}

// Light pixels (text, buttons) in the window's page, inside its light frame and below its title bar: none on
// a blank dark page, nor on dark text over it.
std::size_t light_pixels(const std::string& window) {
  XConnection x;
  if (!x) return 0;
  Display* display = x.display();
  const ::Window id = std::stoul(window);
  XWindowAttributes attributes;
  std::size_t count = 0;
  constexpr int kTitleBar = 80, kFrame = 20;
  if (XGetWindowAttributes(display, id, &attributes) && attributes.height > kTitleBar + kFrame &&
      attributes.width > 2 * kFrame) {
    XImage* image = XGetImage(display, id, kFrame, kTitleBar, attributes.width - 2 * kFrame,
                              attributes.height - kTitleBar - kFrame, AllPlanes, ZPixmap);
    if (image) {
      for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
          unsigned long pixel = XGetPixel(image, x, y);
          if (((pixel >> 16) & 0xff) >= 0xd0 && ((pixel >> 8) & 0xff) >= 0xd0 && (pixel & 0xff) >= 0xd0)
            ++count;
        }
      XDestroyImage(image);
    }
  }
  return count;
}

// A port on 127.0.0.1 that refuses connections until serve() puts the stand-in's suite page behind it. Its
// socket is bound, so nothing else takes the port, but does not listen; the server binds the same port beside
// it (both share it with SO_REUSEPORT, which the server sets too).
class LatePort {
 public:
  LatePort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~LatePort() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
    ::close(socket_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool bound() const { return port_ != 0; }

  // Serves the suite page at every path and keeps the paths its pages report.
  bool serve() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      response.set_header("Cache-Control", "no-store");
      if (request.path != "/beacon") {
        response.set_content(FakeService::suite_page(), "text/html; charset=utf-8");
        return;
      }
      std::lock_guard lock(mutex_);
      if (request.has_param("path")) paths_.push_back(request.get_param_value("path"));
      response.status = 204;
    });
    if (!server_.bind_to_port("127.0.0.1", port_)) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    return true;
  }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

TEST_F(StartupGui, StartsOnTheServicesHomeAndEndsWithinSecondsWhileTheInboxStalls) {
  FakeService::Answer stalled = FakeService::Answer::json(200, {{"notifications", json::Json::array()}});
  stalled.stall_before_status = std::chrono::minutes(5);
  service.script("GET", "/api/suite/inbox", stalled);
  for (int signal : {SIGTERM, 0}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "Ctrl+Q");
    auto program = start();
    ASSERT_TRUE(comes_shown("/home")) << program->errors();
    // The page is on screen: a good part of the 1280x820 window shows its background (every second pixel of
    // every second row is counted).
    EXPECT_TRUE(eventually([] { return page_pixels() > 100000; })) << page_pixels();
    ASSERT_TRUE(eventually([&] { return service.count("GET", "/api/suite/inbox") > 0; }));
    if (signal) {
      ::kill(program->pid(), signal);
    } else {
      key(main_window(*program), "ctrl+q");
    }
    EXPECT_EQ(program->wait(10s), 0) << program->errors();
  }
}

// A stand-in Claude Code for the version probe, which runs it in the sandbox behind the approval proxy: it
// asks about a tool call, as the hook's request, and about a connection, and waits for both answers.
constexpr const char* kAskingClaude = R"SH(#!/bin/sh
printf '%s' '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf build"}}' |
  /usr/bin/curl -s --noproxy '*' --max-time 600 --data-binary @- "$HTTPS_PROXY/tool" >/dev/null &
/usr/bin/curl -s --max-time 600 https://approval-test.invalid/ >/dev/null &
wait
echo "2.1.400 (Claude Code)"
)SH";
const std::string kToolAsked = "rm -rf build";
const std::string kConnectionAsked = "CONNECT approval-test.invalid:443";

// The suite page, which opens a Codex terminal when shown with "terminal" in its query.
std::string terminal_opening_page() {
  std::string page = FakeService::suite_page();
  const std::string after = "var q=new URLSearchParams(location.search);";
  page.insert(page.find(after) + after.size(),
              "if(q.get('terminal')&&window.__corvinexShell){var s=window.__corvinexShell;"
              "s.invoke('terminal_open',{vendor:'codex',cols:80,rows:24,output:new s.Channel(function(){})})"
              ".catch(function(){});}");
  return page;
}

// Processes below `ancestor` whose command line holds `text`.
std::size_t processes_below(pid_t ancestor, const std::string& text) {
  std::size_t found = 0;
  for (const auto& [pid, line] : command_lines()) {
    if (line.find(text) == std::string::npos) continue;
    proc::Standing standing;
    for (pid_t up = pid; up > 1 && proc::standing(up, &standing); up = standing.parent) {
      if (standing.parent == ancestor) {
        ++found;
        break;
      }
    }
  }
  return found;
}

// A question of each kind left open, one showing and two queued behind it, when a signal asks the program to
// end (as a logout does): each is answered "deny", as the audit log says, and the program ends within
// seconds, asking nothing more. Quit from the menu, which the showing question keeps from the user, is tested
// with the dialogs.
TEST_F(StartupGui, ARequestToEndDeniesEveryOpenQuestionAndEnds) {
  for (const auto& [name, contents] :
       {std::pair{"claude", kAskingClaude}, {"codex", "#!/bin/sh\nexec sleep 600\n"}}) {
    write_text(home / ".local/bin" / name, contents);
    fs::permissions(home / ".local/bin" / name, fs::perms::owner_all);
  }
  // The login shell finds them before any CLI installed on this machine.
  home.env().set("SHELL", "/bin/sh");
  write_text(home / ".profile", "PATH=\"$HOME/.local/bin:$PATH\"\nexport PATH\n");
  service.serve_pages(terminal_opening_page());
  const fs::path terminals = fs::weakly_canonical(home / "Corvinex/Terminals/codex");
  for (int end : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(end));
    fs::remove_all(home / ".local/share/io.corvinex.pintel/approval-audit.jsonl");
    std::unique_ptr<Program> program;
    ASSERT_TRUE(start_home(program));
    // The version probe's two questions: one shows beside main, the other waits behind it.
    ASSERT_TRUE(await_windows(of_process(program->pid()), [](const std::vector<std::string>& ids) {
      return ids.size() == 2;
    })) << program->errors();
    ASSERT_TRUE(eventually([&] {
      return processes_below(program->pid(), "/tool") == 1 &&
             processes_below(program->pid(), "approval-test") == 1;
    }));
    // And a terminal's, whose gate has asked the service about a saved allow.
    const std::size_t checks = service.count("POST", "/api/suite/account/terminal-allows/check");
    route("/home?terminal=1");
    ASSERT_TRUE(eventually([&] {
      return service.count("POST", "/api/suite/account/terminal-allows/check") > checks;
    })) << program->errors();

    const auto asked = std::chrono::steady_clock::now();
    ::kill(program->pid(), end);
    EXPECT_TRUE(program->ends_within(5s)) << program->errors();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(program->wait(), 0) << program->errors();
    auto lines = audit_lines(home / ".local/share/io.corvinex.pintel/approval-audit.jsonl");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "deny networked " + kConnectionAsked, "deny out_of_grant " + kToolAsked,
                         "deny terminal terminal_open codex in " + terminals.string()}));
  }
}

// What only some runs need (dictation's recogniser, the updater's archive reader) is not loaded to show the
// first page; and with no compositing manager on the screen, as under the tests' window manager, the page is
// drawn without WebKit's acceleration, which the start-up trace names.
TEST_F(StartupGui, ShowsTheFirstPageWithoutTheLibrariesOnlySomeRunsNeedAndNamesItsDrawing) {
  std::unique_ptr<Program> program;
  std::string steps;
  const std::string main = start_traced(program, steps);
  ASSERT_FALSE(main.empty());
  for (const char* library : {"libpocketsphinx.so.", "libsphinxbase.so.", "liblapack.so.", "libarchive.so."})
    EXPECT_FALSE(testing::maps_library(library, program->pid())) << library;
  EXPECT_NE(steps.find(std::string(startup_trace::kAccelerationStep) + "never "), std::string::npos) << steps;
  quit(main, *program);
}

// GStreamer's start and the toolkit's both add to a table of GLib's that has no lock: the plugin registry is
// made by a child beside the toolkit's start, and the program's own GStreamer start follows the toolkit's on
// the main thread, once the child is done.
TEST_F(StartupGui, DictationsLibrariesStartInTheProgramOnlyAfterTheToolkit) {
  std::unique_ptr<Program> program;
  std::string steps;
  const std::string main = start_traced(program, steps);
  ASSERT_FALSE(main.empty());
  const auto registry = steps.find("\ndictation registry "), toolkit = steps.find("\napplication "),
             known = steps.find("\ndictation known ");
  ASSERT_NE(registry, std::string::npos) << steps;
  ASSERT_NE(toolkit, std::string::npos) << steps;
  ASSERT_NE(known, std::string::npos) << steps;
  EXPECT_LT(toolkit, known) << steps;
  EXPECT_LT(registry, known) << steps;
  quit(main, *program);
}

TEST_F(StartupGui, RunScriptStartsTheStandInAndStopsItAfterwards) {
  home.env().unset("PINTEL_URL");
  const fs::path source = fs::path(CORVINEX_TEST_SUPPORT_DIR).parent_path().parent_path();
  const fs::path stand_in = fs::path(CORVINEX_BUILD_DIR) / "tests" / "stand_in" / "corvinex-stand-in";
  // The stand-ins below the run script: other tests of the suite may run stand-ins of their own meanwhile.
  auto stand_ins_below = [&](pid_t script) {
    std::vector<std::pair<pid_t, unsigned long long>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
      if (pid <= 0 || fs::read_symlink(entry.path() / "exe", ec) != stand_in) continue;
      proc::Standing standing;
      if (!proc::standing(pid, &standing)) continue;
      const unsigned long long start = standing.start;
      for (pid_t up = standing.parent; up > 1 && proc::standing(up, &standing); up = standing.parent) {
        if (up == script) {
          found.emplace_back(pid, start);
          break;
        }
      }
    }
    return found;
  };
  // Whether the process `pid` that started at `start` has gone (its number may have been given to another).
  auto gone = [](pid_t pid, unsigned long long start) {
    proc::Standing standing;
    return !proc::standing(pid, &standing) || standing.start != start || standing.state == 'Z';
  };
  pid_t script = ::fork();
  if (script == 0) {
    ::setenv("BUILD_DIR", CORVINEX_BUILD_DIR, 1);
    ::setenv("JOBS", "1", 1);
    ::execl((source / "scripts" / "run").c_str(), "run", nullptr);
    ::_exit(127);
  }
  // Configuring an up-to-date tree and the empty build come first.
  EXPECT_TRUE(eventually([] { return page_pixels() > 100000; }, 180s));
  const auto started = stand_ins_below(script);
  EXPECT_EQ(started.size(), 1u);
  ::kill(script, SIGTERM);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(script, &status, WNOHANG) == script; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& [pid, start] : started) EXPECT_TRUE(gone(pid, start)) << "the stand-in " << pid << " runs on";
}

TEST_F(StartupGui, WithoutADisplayTheBuildFails) {
  Program program(home / "stderr", {}, false);
  auto status = program.wait();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(program.errors().find("error while building Corvinex"), std::string::npos) << program.errors();
}

TEST_F(StartupGui, DeepLinksComeThroughTheDesktopsHandlerToTheRunningInstance) {
  auto program = start();
  ASSERT_TRUE(comes_shown("/home")) << program->errors();
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty());
  // The program made itself the scheme's handler on its first start.
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/io.corvinex.pintel.desktop"));
  shell("xdotool windowminimize --sync " + main);

  auto [out, opened] = shell("timeout 60 gio open 'pintel://task/42?x=1#f'");
  EXPECT_EQ(opened, 0) << out;
  ASSERT_TRUE(comes_shown("/task/42?x=1#f")) << program->errors();
  EXPECT_TRUE(eventually([&] { return active_window() == main; }));

  // One delivery: only its last navigation link; with a sign-in link lacking a code, nothing at all.
  Program second(home / "second", {"pintel://task/1", "pintel://chat/2"});
  EXPECT_EQ(second.wait(), 0);
  ASSERT_TRUE(comes_shown("/chat/2"));
  Program third(home / "third", {"pintel://auth?state=x", "pintel://people/3"});
  EXPECT_EQ(third.wait(), 0);
  // The instance takes deliveries in turn: once a later one is shown, the third's would have been.
  Program fourth(home / "fourth", {"pintel://inbox/4"});
  EXPECT_EQ(fourth.wait(), 0);
  ASSERT_TRUE(comes_shown("/inbox/4")) << ::testing::PrintToString(shown());
  for (const auto& path : shown()) {
    EXPECT_NE(path, "/task/1");
    EXPECT_NE(path, "/people/3");
  }
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, ALinkGivenAtTheFirstLaunchIsRoutedOnceHomeHasLoaded) {
  auto program = start({"pintel://chat/2"});
  ASSERT_TRUE(comes_shown("/chat/2")) << program->errors();
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, NoLinkTakesMainToAnotherSite) {
  // Another site on this machine, and a suite page that asks for a new window on a path of the service that
  // reads as that site's address.
  FakeService other;
  other.serve_pages(FakeService::suite_page());
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  service.serve_pages(FakeService::suite_page() +
                      "<a target=_blank style='position:fixed;left:0;top:0;width:100%;height:100%' href='" +
                      service.origin() + "//" + elsewhere + "/y'>away</a>");
  auto program = start();
  ASSERT_TRUE(comes_shown("/home")) << program->errors();
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty());

  // Every spelling of a path that begins "//" stays a path of the service.
  for (const std::string& link : {"pintel:////" + elsewhere + "/x", "pintel:///\\" + elsewhere + "/x",
                                  "pintel:/\\/" + elsewhere + "/x"}) {
    Program second(home / "link", {link});
    EXPECT_EQ(second.wait(), 0) << link;
  }
  EXPECT_TRUE(comes_shown("//" + elsewhere + "/x")) << ::testing::PrintToString(shown());
  EXPECT_TRUE(comes_shown("///" + elsewhere + "/x")) << ::testing::PrintToString(shown());
  // The suite's link for a new window opens in place, on the service too.
  ASSERT_TRUE(activate(main));
  shell("xdotool mousemove --window " + main + " 400 400 click 1");
  EXPECT_TRUE(comes_shown("//" + elsewhere + "/y")) << ::testing::PrintToString(shown());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(other.requests().size(), 0u);
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, AnUnreachableServiceSaysWhereAndTryAgainLoadsIt) {
  {
    // A port the web view refuses outright showed an empty window.
    home.env().set("PINTEL_URL", "http://127.0.0.1:9");
    auto program = start();
    std::string main = main_window(*program);
    ASSERT_FALSE(main.empty());
    EXPECT_TRUE(eventually([&] { return light_pixels(main) > 500; })) << light_pixels(main);
    // "Try Again" has the focus: the same answer again, not an empty page.
    key(main, "Return");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(eventually([&] { return light_pixels(main) > 500; })) << light_pixels(main);
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(), 0);
  }
  // A service that is not up yet: once it is, "Try Again" loads its home, and a link given at start follows.
  LatePort late;
  ASSERT_TRUE(late.bound());
  home.env().set("PINTEL_URL", late.origin());
  auto program = start({"pintel://chat/2"});
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty());
  EXPECT_TRUE(eventually([&] { return light_pixels(main) > 500; })) << light_pixels(main);
  ASSERT_TRUE(late.serve());
  key(main, "Return");
  // Both pages report, in whichever order their reports arrive.
  EXPECT_TRUE(eventually([&] {
    auto paths = late.shown();
    std::sort(paths.begin(), paths.end());
    return paths == std::vector<std::string>{"/chat/2", "/home"};
  })) << ::testing::PrintToString(late.shown())
      << program->errors();
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, ClosedMainComesBackWithTheNextLaunch) {
  auto program = start();
  ASSERT_TRUE(comes_shown("/home")) << program->errors();
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty());
  close_window(main);
  ASSERT_TRUE(windows_come_to(*program, {}));
  EXPECT_FALSE(program->wait(1s)) << "closing main ends nothing";

  Program again(home / "again");
  EXPECT_EQ(again.wait(), 0) << again.errors();
  ASSERT_TRUE(windows_come_to(*program, {main}));
  EXPECT_TRUE(eventually([&] { return active_window() == main; }));
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, MenuKeysRouteOpenGoBackAndQuit) {
  auto program = start();
  ASSERT_TRUE(comes_shown("/home")) << program->errors();
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty());

  key(main, "ctrl+alt+4");
  ASSERT_TRUE(comes_shown("/chat")) << program->errors();
  key(main, "ctrl+bracketleft");
  // Under load the route may come as a whole load of "/chat"; Back then brings "/home" back from the
  // back-forward cache, with no load event, which the stand-in's page reports as well.
  EXPECT_TRUE(eventually([&] { return shown().back() == "/home"; }))
      << ::testing::PrintToString(shown()) << "; requests: " << requested();

  // A new window takes the workspace of the window it was asked from, when it is a plain id.
  Program link(home / "link", {"pintel://home?ws=Team_1"});
  EXPECT_EQ(link.wait(), 0) << link.errors();
  ASSERT_TRUE(comes_shown("/home?ws=Team_1"));
  // Counted before the key: the new window's page may report before its window is seen.
  const std::size_t before = shown().size();
  key(main, "ctrl+n");
  ASSERT_TRUE(await_windows(of_process(program->pid()),
                            [](const std::vector<std::string>& ids) { return ids.size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    auto paths = shown();
    return paths.size() > before && paths.back() == "/home?ws=Team_1";
  }));

  key(main, "ctrl+q");
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, GeometryOfMainComesBackAfterAQuitAndAHiddenMainIsShown) {
  // What saves of the window state that crashed left: an old one goes with the next save, a recent one (a save
  // that may still be running) stays.
  const fs::path data = home / ".local/share/io.corvinex.pintel";
  const fs::path left = data / ".window-state.json.0123456789abcdef.tmp";
  const fs::path recent = data / ".window-state.json.fedcba9876543210.tmp";
  write_text(left, "{\"main\":");
  write_text(recent, "{\"main\":");
  ASSERT_TRUE(make_older(left, 3600));
  {
    auto program = start();
    ASSERT_TRUE(comes_shown("/home")) << program->errors();
    std::string main = main_window(*program);
    ASSERT_FALSE(main.empty());
    // The close request that saves the geometry reaches the program after the events of the move and the
    // resize, which the window manager sent before xdotool saw them done.
    shell("xdotool windowsize --sync " + main + " 900 640");
    shell("xdotool windowmove --sync " + main + " 160 120");
    close_window(main);  // hidden at quit
    ASSERT_TRUE(windows_come_to(*program, {}));
    ::kill(program->pid(), SIGTERM);
    ASSERT_EQ(program->wait(), 0);
  }
  EXPECT_TRUE(fs::exists(data / "window-state.json"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(recent));
  auto program = start();
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty()) << "a main hidden at quit is shown at the next start";
  auto [geometry, status] = shell("xdotool getwindowgeometry --shell " + main);
  int x = -1, y = -1, width = -1, height = -1;
  std::istringstream lines(geometry);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) x = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
    if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
    if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
  }
  EXPECT_NEAR(width, 900, 40) << geometry;
  EXPECT_NEAR(height, 640, 40) << geometry;
  EXPECT_NEAR(x, 160, 60) << geometry;
  EXPECT_NEAR(y, 120, 60) << geometry;
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

TEST_F(StartupGui, PlaceOfMainStaysOverRestartsAndAHideAndShow) {
  std::pair<int, int> placed;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::unique_ptr<Program> program;
    std::string main = start_main(program);
    ASSERT_FALSE(main.empty());
    if (run == 0) {
      // Small enough that the window manager leaves it where it is put; the place is read once the move
      // has landed.
      const auto first = window_place(main);
      shell("xdotool windowsize --sync " + main + " 900 640");
      shell("xdotool windowmove --sync " + main + " 160 120");
      EXPECT_TRUE(eventually([&] {
        placed = window_place(main);
        return placed != first && placed != std::pair{-1, -1};
      })) << first.first << "," << first.second;
    } else {
      EXPECT_TRUE(eventually([&] { return window_place(main) == placed; }))
          << window_place(main).first << "," << window_place(main).second << " for " << placed.first << ","
          << placed.second;
    }
    // Closed, main hides; launched again, it comes back where it was.
    close_window(main);
    ASSERT_TRUE(windows_come_to(*program, {}));
    Program again(home / "again");
    EXPECT_EQ(again.wait(), 0) << again.errors();
    ASSERT_TRUE(windows_come_to(*program, {main}));
    EXPECT_TRUE(eventually([&] { return window_place(main) == placed; }))
        << window_place(main).first << "," << window_place(main).second << " for " << placed.first << ","
        << placed.second;
    quit(main, *program);
  }
}

TEST_F(StartupGui, MainHasTheProgramsTitleAndIconAndTheIconIsInstalled) {
  std::unique_ptr<Program> program;
  std::string main = start_main(program);
  ASSERT_FALSE(main.empty());
  // What task switchers read.
  EXPECT_EQ(window_property(main, "_NET_WM_NAME").text, "Corvinex");
  EXPECT_EQ(window_property(main, "WM_NAME").text, "Corvinex");
  // _NET_WM_ICON: width, height and the pixels, for each size.
  std::vector<std::pair<unsigned long, unsigned long>> sizes;
  auto icon = window_property(main, "_NET_WM_ICON").items;
  for (std::size_t at = 0; at + 2 <= icon.size(); at += 2 + icon[at] * icon[at + 1])
    sizes.emplace_back(icon[at], icon[at + 1]);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::pair<unsigned long, unsigned long>>{{32, 32}, {128, 128}, {256, 256}}));

  // In the user's icon theme under the name the desktop entry gives, in the sizes of icons/.
  const fs::path source = fs::path(CORVINEX_TEST_SUPPORT_DIR).parent_path().parent_path();
  auto bytes = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const fs::path data = home / ".local/share";
  std::ifstream entry(data / "applications/io.corvinex.pintel.desktop");
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("\nIcon=io.corvinex.pintel\n"), std::string::npos) << text;
  for (auto [size, file] : {std::pair{"32x32", "32x32.png"}, {"128x128", "128x128.png"}, {"256x256", "128x128@2x.png"}}) {
    SCOPED_TRACE(size);
    const fs::path installed = data / "icons/hicolor" / size / "apps/io.corvinex.pintel.png";
    EXPECT_EQ(bytes(installed), bytes(source / "icons" / file));
  }
  quit(main, *program);
}

// Without a compositor, what a closing menu uncovers must be drawn again by the page below it.
TEST_F(StartupGui, PageIsDrawnAgainWhereAMenuAboveItCloses) {
  std::unique_ptr<Program> program;
  std::string main = start_main(program);
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(activate(main));
  PageSamples shown_page;
  std::size_t before = 0;
  ASSERT_TRUE(eventually([&] {
    shown_page = page_samples();
    std::size_t now = shown_page.count();
    bool steady = now > 100000 && now == before;
    before = now;
    std::this_thread::sleep_for(200ms);
    return steady;
  }));
  for (int x : {28, 90, 140}) {
    SCOPED_TRACE("menu at " + std::to_string(x));
    // A menu of the title bar, opened with the pointer, over the page, then closed with Escape.
    shell("xdotool mousemove --window " + main + " " + std::to_string(x) + " 22 click 1");
    EXPECT_TRUE(eventually([&] { return page_pixels() < before; }, 10s)) << "the menu never opened";
    shell("xdotool key Escape");
    shell("xdotool mousemove --window " + main + " 640 600");
    EXPECT_TRUE(eventually([&] { return page_pixels() == before; }, 10s))
        << page_pixels() << " of " << before << "; not drawn again: " << lost_from(shown_page, page_samples());
  }
  quit(main, *program);
}

TEST_F(StartupGui, OpenAtLoginWritesTheLoginItemAndThePageCommandFollowsIt) {
  auto program = start();
  ASSERT_TRUE(comes_shown("/home")) << program->errors();
  std::string main = main_window(*program);
  ASSERT_FALSE(main.empty());
  const fs::path item = home / ".config/autostart/io.corvinex.pintel.desktop";
  auto ask = [&](const std::string& how) {
    std::size_t seen = shown("autostart").size();
    route("/home?autostart=" + how + "&n=" + std::to_string(seen));
    return next("autostart", seen).value_or("(no answer)");
  };
  auto click_open_at_login = [&] {
    // The application menu is the first one in the title bar; "Open at Login" is its third item. The keys
    // go once the menu is up: before, they would reach the page.
    ASSERT_TRUE(activate(main));
    shell("xdotool mousemove --window " + main + " 28 22 click 1");
    ASSERT_TRUE(await_popup(program->pid()));
    shell("xdotool key Down Down Down Return");
  };
  EXPECT_EQ(ask("ask"), "false");

  std::size_t events = shown("event").size();
  click_open_at_login();
  ASSERT_TRUE(eventually([&] { return fs::exists(item); })) << program->errors();
  EXPECT_EQ(next("event", events), "autostart-changed");
  std::ifstream file(item);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("\nExec=\"" + kProgram.string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(ask("ask"), "true");

  // Launched as the desktop would at login, it is a second launch: it ends and brings "main" back.
  shell("xdotool windowminimize --sync " + main);
  EXPECT_EQ(shell("timeout 60 gio launch " + item.string()).second, 0);
  EXPECT_TRUE(eventually([&] { return active_window() == main; }));

  click_open_at_login();
  ASSERT_TRUE(eventually([&] { return !fs::exists(item); }));
  EXPECT_EQ(ask("ask"), "false");

  // Desktop settings switch it off by marking the file.
  fs::create_directories(item.parent_path());
  std::ofstream(item) << "[Desktop Entry]\nType=Application\nExec=corvinex\nX-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(ask("ask"), "false");
  EXPECT_EQ(ask("on"), "true");
  EXPECT_EQ(ask("bad"), "error:Invalid argument enabled for command desktop_autostart");

  // A folder the item cannot be written to.
  fs::remove_all(item.parent_path());
  std::ofstream(item.parent_path()) << "not a folder";
  EXPECT_EQ(ask("on"), "error:Open at login could not be changed");
  EXPECT_NE(program->errors().find("Open at login failed: "), std::string::npos);

  // Only "main" may ask: a numbered suite window (opened from main, keeping its workspace) is refused before
  // the command runs.
  std::size_t seen = shown("autostart").size();
  route("/home?ws=autostart-ask");
  EXPECT_EQ(next("autostart", seen), "false");
  key(main, "ctrl+n");
  EXPECT_EQ(next("autostart", seen + 1), "error:Command desktop_autostart not allowed by ACL");
  key(main, "ctrl+q");
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace corvinex::testing
