// A terminal opened from a page of the stand-in service in the real WebKitGTK window, through the real bridge:
// its output frames reach the page, its input echoes, and a page too busy to run its frames holds the
// terminal back instead of the program's memory, then gets every frame in order.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "approval/approval.hpp"
#include "approval/terminal_gate.hpp"
#include "cli/cli_path.hpp"
#include "commands/dispatch.hpp"
#include "connect/neighbours.hpp"
#include "gui_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/connect_neighbours.hpp"
#include "support/fake_service.hpp"
#include "support/gate_doubles.hpp"
#include "support/stand_in_cli.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::testing {
namespace {

using namespace std::chrono_literals;

// Opens a terminal, types a line, then asks for a flood of output and runs nothing for five seconds. Tells
// the test each step by a POST to "/pages/report/STEP".
constexpr const char* TERMINAL_PAGE = R"HTML(<!doctype html><html><body><script>
const shell = window.__corvinexShell;
const report = (step, value) => fetch("/pages/report/" + step, { method: "POST", body: JSON.stringify(value) });
let id = null, tail = "", stage = "opening", next = 1, inOrder = true, gaps = 0, bytes = 0;
const step = async () => {
  // Output may run before the open's answer: nothing is typed until the terminal's id has come.
  if (id === null) return;
  if (stage === "opening" && tail.includes("ready")) {
    stage = "echo";
    shell.invoke("terminal_write", { id, data: "echo hello\r" });
  } else if (stage === "echo" && tail.includes("echo:hello")) {
    stage = "flood";
    tail = "";
    bytes = 0;
    await report("echoed", true);
    await shell.invoke("terminal_write", { id, data: "flood 1000000\r" });
    const until = Date.now() + 5000;
    while (Date.now() < until) {}
  } else if (stage === "flood" && tail.includes("flood-done")) {
    stage = "closing";
    await report("flooded", { inOrder, gaps, bytes, last: next - 1 });
    shell.invoke("terminal_close", { id });
  }
};
const output = new shell.Channel((frame) => {
  if (frame.t === "o") {
    if (frame.s !== next) inOrder = false;
    next = frame.s + 1;
    const chunk = atob(frame.d);
    bytes += chunk.length;
    tail = (tail + chunk).slice(-256);
    step();
  } else if (frame.t === "gap") {
    gaps++;
  } else if (frame.t === "x") {
    report("ended", frame);
  }
});
shell.invoke("terminal_open", { vendor: "codex", cols: 80, rows: 24, output })
  .then((opened) => { id = opened.id; report("opened", opened.id); step(); },
        (error) => report("refused", String(error)));
</script></body></html>)HTML";

// Resident bytes of this process and every process below it (WebKit's web and network processes, the CLI).
std::size_t resident_tree() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::size_t> resident;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      std::size_t value = 0;
      fields >> key >> value;
      if (key == "PPid:") parent[pid] = static_cast<pid_t>(value);
      if (key == "VmRSS:") resident[pid] = value * 1024;
    }
  }
  if (proc) ::closedir(proc);
  std::size_t total = 0;
  for (const auto& [pid, bytes] : resident) {
    for (pid_t at = pid; at > 1; at = parent.count(at) ? parent[at] : 0) {
      if (at == ::getpid()) {
        total += bytes;
        break;
      }
    }
  }
  return total;
}

class TerminalPage : public GuiTest {
 protected:
  void SetUp() override {
    setenv("SHELL", "/bin/sh", 1);
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    service_.edit([](FakeService::Data& data) { data.pages["terminal"] = TERMINAL_PAGE; });
    {
      auto found = connect::FOUND().lock();
      (**found)[Vendor::Codex] = connect::Cli{std::filesystem::canonical(stand_in_cli()), "/usr/bin:/bin"};
    }
    gate_->answers.push_back(1);
    app_->manage(rt_);
    app_->manage(registry_);
    app_->manage(std::make_shared<approval::Approvals>());
    app_->manage(std::make_shared<nav::Origin>(origin_));
    app_->manage(std::make_shared<approval::GateNeighbours>(gate_neighbours(gate_)));
    app_->manage(std::make_shared<connect::Neighbours>(connect_neighbours(connect_)));
    app_->set_authority(dispatch::authority());
    ASSERT_TRUE(terminal::register_capability(*app_, origin_).ok());
    app_->set_command_handler(terminal::stamped(*app_, dispatcher_));
    ASSERT_TRUE(terminal::register_commands(dispatcher_).ok());
  }

  // The body of the page's report STEP, once it has come.
  std::optional<json::Json> reported(const std::string& step, std::chrono::seconds limit = 60s) {
    std::optional<json::Json> body;
    eventually(
        [&] {
          for (const auto& request : service_.requests())
            if (request.method == "POST" && request.path == "/pages/report/" + step)
              body = json::Json::parse(request.body);
          return body.has_value();
        },
        limit);
    return body;
  }

  FakeService service_;
  nav::Origin origin_ = service_.origin_url();
  std::shared_ptr<runtime::Runtime> rt_ = std::make_shared<runtime::Runtime>();
  dispatch::Dispatcher dispatcher_{origin_, [this](asio::awaitable<void> task) { rt_->spawn(std::move(task)); }};
  std::shared_ptr<terminal::Terminals> registry_ = std::make_shared<terminal::Terminals>();
  std::shared_ptr<GateDoubles> gate_ = std::make_shared<GateDoubles>();
  std::shared_ptr<ConnectDoubles> connect_ = std::make_shared<ConnectDoubles>();
};

TEST_F(TerminalPage, OutputEchoAndAFloodThatWaitsForTheBusyPage) {
  run([&] {
    shell::WindowSettings settings;
    settings.label = "main";
    settings.title = "Terminal";
    settings.inner_size = shell::LogicalSize{640, 480};
    settings.url = "about:blank";
    auto w = window(settings);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->webview().set_cookie(service_.session_cookie()).ok());
    ASSERT_TRUE(w->webview().load(service_.origin() + "/pages/terminal").ok());

    auto opened = reported("opened");
    ASSERT_TRUE(opened) << (reported("refused", 1s) ? reported("refused", 1s)->dump() : "no answer");
    ASSERT_TRUE(reported("echoed"));
    // The page now floods and runs nothing for five seconds: what it leaves unrun must not pile up anywhere.
    // Unbounded, the 63 MB of the flood would lie there as over 84 MB of frames; the window's processes may
    // grow by some tens of megabytes of their own meanwhile.
    const std::size_t before = resident_tree();
    std::size_t most = before;
    for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
      most = std::max(most, resident_tree());
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(most, before + (64u << 20)) << "resident bytes grew from " << before << " to " << most;

    auto flooded = reported("flooded", 240s);
    ASSERT_TRUE(flooded);
    EXPECT_EQ((*flooded)["inOrder"], true) << flooded->dump();
    EXPECT_EQ((*flooded)["gaps"], 0) << flooded->dump();
    // Every line of the flood arrived, past the echo of the command line.
    const std::string line = "flood: the quick brown fox jumps over the lazy dog 0123456789\r\n";
    EXPECT_GE((*flooded)["bytes"].get<std::size_t>(), 1000000u * line.size()) << flooded->dump();

    auto ended = reported("ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "closed");
    terminal::close_all(*app_, true);
    EXPECT_TRUE(registry_->wait_threads(60s));
  });
}

}  // namespace
}  // namespace corvinex::testing
