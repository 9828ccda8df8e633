// A headless application with the Connect state, the neighbours' doubles, a real runtime and the real
// dispatcher, in a temporary home; and a stand-in vendor CLI folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cli/cli_path.hpp"
#include "commands/dispatch.hpp"
#include "connect/cards.hpp"
#include "connect/neighbours.hpp"
#include "connect/sign_in.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/connect_neighbours.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_vendor.hpp"

namespace corvinex::connect {

// Wires the real dispatcher and runtime to a headless app whose outside collaborators are
// scripted. A call enters the app as a page command, passes through the command handler to the
// dispatcher, and its coroutine runs on the fixture's runtime. The app and the tests share the
// doubles, limits and connections through shared pointers, so a test can change them after
// construction. The destructor waits for running work before the members it uses go away.
struct ConnectFixture : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app;
  // The lambda holds this and uses rt, so rt is declared first: members are built in order and
  // destroyed in reverse.
  dispatch::Dispatcher dispatcher{nav::origin_from(std::nullopt),
                                  [this](asio::awaitable<void> task) { rt->spawn(std::move(task)); }};
  std::shared_ptr<testing::ConnectDoubles> doubles = std::make_shared<testing::ConnectDoubles>();
  std::shared_ptr<Neighbours> links = std::make_shared<Neighbours>(testing::connect_neighbours(doubles));
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  const std::string page = shell::local_page_url("/agent.html");

  ConnectFixture() {
    // A short retry delay keeps tests that repeat a CLI lookup quick.
    links->limits.lookup_retry = std::chrono::milliseconds(100);
    app.set_data_dir(home / "data");
    app.manage(rt);
    app.manage(links);
    app.manage(connections);
    app.set_authority(dispatch::authority());
    app.set_command_handler(
        [this](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app, invoke); });
    EXPECT_TRUE(register_commands(dispatcher).ok());
    clear_found();
  }
  ~ConnectFixture() override { EXPECT_TRUE(connections->wait_idle(std::chrono::seconds(60))); }

  // The lookup cache is reached through a free function and outlives a fixture, so a path found by
  // one test must not answer for the next.
  static void clear_found() {
    auto found = FOUND().lock();
    if (found) (**found).clear();
  }
  static void cache(Vendor vendor, const std::filesystem::path& cli) {
    auto found = FOUND().lock();
    if (found) (**found)[vendor] = Cli{cli, "/usr/bin:/bin"};
  }

  std::string card_json(Vendor vendor) {
    auto inner = connections->inner.lock();
    // The index follows the order cards() gives: Claude at 0, Codex at 1. A lock that cannot be
    // had yields a text that matches no card.
    return inner ? json::dump(cards(**inner)[vendor == Vendor::Claude ? 0 : 1]) : "poisoned";
  }
  // Waits until `done` holds.
  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it gets a check even with a limit of zero.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits until the vendor's card JSON holds `text`.
  bool wait_card(Vendor vendor, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_for([&] { return card_json(vendor).find(text) != std::string::npos; }, limit);
  }
  shell::Answer call(const std::string& command, json::Json args = json::Json::object(),
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return app.call_command("agent", page, command, std::move(args), limit);
  }
  static json::Json request(Vendor vendor) { return {{"request", {{"vendor", json_name(vendor)}}}}; }
};

}  // namespace corvinex::connect
