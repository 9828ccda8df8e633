// Terminal opens against the stand-in service: the registry and the real dispatcher behind the stamp hook, the
// approval state, the gate's scripted dialog and in-memory allow key, Connect's doubles for the CLI lookup,
// and the window "main" signed in on the service's origin; opens through it with their decoded output, and
// connection folders in the temporary home.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "approval/approval.hpp"
#include "approval/terminal_gate.hpp"
#include "base/encoding.hpp"
#include "cli/cli_path.hpp"
#include "commands/dispatch.hpp"
#include "connect/corvinex_mcp.hpp"
#include "connect/neighbours.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/connect_neighbours.hpp"
#include "support/fake_service.hpp"
#include "support/frame_sink.hpp"
#include "support/gate_doubles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

struct OpenFixture : ::testing::Test {
  testing::TempHome home;
  testing::FakeService service;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app;
  nav::Origin origin = service.origin_url();
  dispatch::Dispatcher dispatcher{origin, [this](asio::awaitable<void> task) { rt->spawn(std::move(task)); }};
  std::shared_ptr<Terminals> registry = std::make_shared<Terminals>();
  std::shared_ptr<approval::Approvals> approvals = std::make_shared<approval::Approvals>();
  std::shared_ptr<testing::GateDoubles> gate = std::make_shared<testing::GateDoubles>();
  std::shared_ptr<testing::ConnectDoubles> connect_doubles = std::make_shared<testing::ConnectDoubles>();
  std::string page = service.origin() + "/home";
  std::shared_ptr<shell::headless::HeadlessWindow> main;

  OpenFixture() {
    home.env().set("SHELL", "/bin/sh");
    app.set_data_dir(home / "data");
    app.manage(rt);
    app.manage(registry);
    app.manage(approvals);
    app.manage(std::make_shared<nav::Origin>(origin));
    app.manage(std::make_shared<approval::GateNeighbours>(testing::gate_neighbours(gate)));
    app.manage(std::make_shared<connect::Neighbours>(testing::connect_neighbours(connect_doubles)));
    app.set_authority(dispatch::authority());
    EXPECT_TRUE(register_capability(app, origin).ok());
    app.set_command_handler(stamped(app, dispatcher));
    EXPECT_TRUE(register_commands(dispatcher).ok());
    main = app.add_window("main", page);
    EXPECT_TRUE(main->webview().set_cookie(service.session_cookie()).ok());
    if (auto inner = registry->inner.lock()) (**inner).timings.stop_delay = std::chrono::milliseconds(200);
  }
  ~OpenFixture() override {
    close_all(app, true);
    EXPECT_TRUE(registry->wait_threads(std::chrono::seconds(60)));
  }

  std::uint32_t next_channel = 1;

  static void use_cli(Vendor vendor, const std::filesystem::path& cli) {
    auto found = connect::FOUND().lock();
    (**found)[vendor] = connect::Cli{std::filesystem::canonical(cli), "/usr/bin:/bin"};
  }
  // Opens a terminal; the answer and the channel its frames go to.
  std::pair<shell::Answer, std::uint32_t> open(json::Json args) {
    std::uint32_t channel = next_channel++;
    args["output"] = "__CHANNEL__:" + std::to_string(channel);
    if (!args.contains("cols")) args["cols"] = 80;
    if (!args.contains("rows")) args["rows"] = 24;
    return {call("terminal_open", args), channel};
  }
  std::vector<std::string> frames(std::uint32_t channel) { return main->channel_messages(channel); }
  // The terminal's output so far, decoded.
  std::string text(std::uint32_t channel) {
    std::string out;
    for (const auto& frame : frames(channel)) {
      auto parsed = json::Json::parse(frame);
      if (parsed["t"] == "o") out += *encoding::from_base64(parsed["d"].get<std::string>());
    }
    return out;
  }
  bool wait_text(std::uint32_t channel, const std::string& needle,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text(channel).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::size_t entries() {
    auto inner = registry->inner.lock();
    return (**inner).entries.size();
  }

  // A connection folder as setup leaves one in the home folder's "Corvinex" folder: its runner names the
  // service's endpoint for `slug`, and the folder and its files are the user's alone.
  corvinex_mcp::Connection connection(const std::string& slug) {
    const std::filesystem::path folder = home / ("Corvinex/" + slug);
    const std::string name = "corvinex-" + slug;
    corvinex_mcp::Connection made{name, service.origin() + "/api/v1/mcp/" + slug,
                                  *corvinex_mcp::var_for(name), folder / "mcp-headers.sh"};
    std::filesystem::create_directories(folder);
    testing::write_text(folder / "run-runner.sh", "#!/bin/sh\nexec runner --key-fd 3 '" + made.url + "' '" +
                                                      name + "' '" + made.var + "'\n");
    testing::write_text(made.headers, "#!/bin/sh\necho headers\n");
    for (const auto& path : {folder, folder / "run-runner.sh", made.headers})
      std::filesystem::permissions(path, std::filesystem::perms(0700));
    return made;
  }

  void answers(std::initializer_list<int> values) {
    std::lock_guard lock(gate->mutex);
    for (int v : values) gate->answers.push_back(v);
  }
  shell::Answer call(const std::string& command, json::Json args = json::Json::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return app.call_command("main", page, command, std::move(args), limit);
  }
  shell::headless::PendingCall start(const std::string& command, json::Json args) {
    return app.start_command("main", page, command, std::move(args));
  }
  // The gate alone, awaited from this thread.
  Result<std::string> run_gate(approval::TerminalKey key, std::string text = "Open?") {
    auto [tx, rx] = runtime::Oneshot<Result<std::string>>::channel();
    rt->spawn([](shell::App& a, approval::TerminalKey k, std::string t, auto sender) -> asio::awaitable<void> {
      sender.send(co_await approval::terminal_gate(a, std::move(k), std::move(t)));
    }(app, std::move(key), std::move(text), std::move(tx)));
    auto answer = rx.wait_for(std::chrono::seconds(60));
    if (!answer) return fail("no answer");
    return std::move(*answer);
  }
  std::vector<json::Json> audit() {
    std::vector<json::Json> lines;
    std::ifstream file(home / "data/approval-audit.jsonl");
    for (std::string line; std::getline(file, line);) lines.push_back(json::Json::parse(line));
    return lines;
  }
};

}  // namespace corvinex::terminal
