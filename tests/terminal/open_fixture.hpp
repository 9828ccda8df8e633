// Terminal opens against the stand-in service: the registry and the real dispatcher behind the stamp hook, the
// approval state, the gate's scripted dialog and in-memory allow key, Connect's doubles for the CLI lookup,
// and the window "main" signed in on the service's origin.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "approval/approval.hpp"
#include "approval/terminal_gate.hpp"
#include "cli/cli_path.hpp"
#include "commands/dispatch.hpp"
#include "connect/neighbours.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/connect_neighbours.hpp"
#include "support/fake_service.hpp"
#include "support/frame_sink.hpp"
#include "support/gate_doubles.hpp"
#include "support/scoped_env.hpp"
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
