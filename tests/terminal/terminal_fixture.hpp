// A headless application with the terminal registry, the real dispatcher behind the stamp hook and a real
// runtime, in a temporary home; the window "main" shows the service origin.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/frame_sink.hpp"
#include "support/scoped_env.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

struct TerminalFixture : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app;
  nav::Origin origin = nav::origin_from(std::nullopt);
  dispatch::Dispatcher dispatcher{origin, [this](asio::awaitable<void> task) { rt->spawn(std::move(task)); }};
  std::shared_ptr<Terminals> registry = std::make_shared<Terminals>();
  const std::string page = "https://corvinex.io/home";

  TerminalFixture() {
    app.set_data_dir(home / "data");
    app.manage(rt);
    app.manage(registry);
    app.set_authority(dispatch::authority());
    EXPECT_TRUE(register_capability(app, origin).ok());
    app.set_command_handler(stamped(app, dispatcher));
    EXPECT_TRUE(register_commands(dispatcher).ok());
    app.add_window("main", page);
    if (auto inner = registry->inner.lock()) (**inner).timings.stop_delay = std::chrono::milliseconds(200);
  }
  ~TerminalFixture() override {
    close_all(app, true);
    EXPECT_TRUE(registry->wait_threads(std::chrono::seconds(60)));
  }

  shell::Answer call(const std::string& command, json::Json args = json::Json::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return app.call_command("main", page, command, std::move(args), limit);
  }
  template <typename F>
  auto with_inner(F f) {
    auto guard = registry->inner.lock();
    EXPECT_TRUE(guard.ok());
    return f(**guard);
  }
  // A running terminal without a process: a real pseudo-terminal, an empty tracker and an output bound to
  // `channel`.
  static std::unique_ptr<Terminal> idle_terminal(std::optional<shell::Channel> channel = std::nullopt) {
    auto pair = open_pty(PtySize{24, 80});
    EXPECT_TRUE(pair.ok());
    auto terminal = std::make_unique<Terminal>(Terminal{
        nullptr, std::move(pair->master), group(std::nullopt), new_output(std::move(channel)), nullptr, 80, 24,
        Vendor::Claude});
    return terminal;
  }
};

}  // namespace corvinex::terminal
