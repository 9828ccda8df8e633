// A headless application with the approvals state, a real runtime, an event loop on a thread of its own (so
// dialogs run on a main thread), the scripted dialogs, recording approval cards and the stand-in service with
// one agent, all in a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval.hpp"
#include "approval/cards.hpp"
#include "runtime/runtime.hpp"
#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/audit_log.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::approval {

// Every card the deciders posted and settled, in order, as "agent 1 waiting", "agent 1 allowed",
// "terminal 7 denied".
struct CardLog {
  std::mutex mutex;
  std::vector<std::string> events;
  std::uint64_t next = 1;
  bool terminal_running = true;
  // Called after a card was settled, before the decider goes on.
  std::function<void()> on_settled;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

inline std::shared_ptr<Cards> recording_cards(const std::shared_ptr<CardLog>& log) {
  auto cards = std::make_shared<Cards>();
  cards->agent_card = [log](shell::App&, std::string_view, std::string_view) -> std::optional<std::uint64_t> {
    std::lock_guard lock(log->mutex);
    auto card = log->next++;
    log->events.push_back("agent " + std::to_string(card) + " waiting");
    return card;
  };
  cards->agent_settled = [log](shell::App&, std::string_view, std::uint64_t card, std::string_view,
                               bool allowed) {
    log->add("agent " + std::to_string(card) + (allowed ? " allowed" : " denied"));
    if (log->on_settled) log->on_settled();
  };
  cards->terminal_card = [log](shell::App&, std::string_view) -> std::optional<std::string> {
    std::lock_guard lock(log->mutex);
    if (!log->terminal_running) return std::nullopt;
    auto card = std::to_string(log->next++);
    log->events.push_back("terminal " + card + " pending");
    return card;
  };
  cards->terminal_settled = [log](shell::App&, std::string_view, std::string_view card, bool allowed) {
    log->add("terminal " + std::string(card) + (allowed ? " allowed" : " denied"));
  };
  return cards;
}

struct ApprovalFixture : ::testing::Test {
  testing::TempHome home;
  testing::FakeService service;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app;
  std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>();
  std::shared_ptr<CardLog> cards = std::make_shared<CardLog>();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = testing::install_scripted_dialogs();
  // Letters in the id let a test tell it from its upper-case form.
  std::string agent = "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d";
  std::filesystem::path granted;  // a granted folder the actions run in
  std::thread loop;

  ApprovalFixture() {
    app.set_data_dir(home / "data");
    app.manage(std::make_shared<nav::Origin>(service.origin_url()));
    app.manage(rt);
    app.manage(approvals);
    app.manage(recording_cards(cards));
    auto main = app.add_window("main", service.origin() + "/home");
    EXPECT_TRUE(main->webview().set_cookie(service.session_cookie()).ok());
    service.edit([this](testing::FakeService::Data& data) {
      testing::FakeService::Agent record;
      record.record = {{"id", agent}, {"name", "Builder"}, {"description", ""}, {"persona", ""}};
      record.gates = json::Json::array({
          {{"key", "desktop.action.destructive"}, {"override", nullptr}, {"effective", "ask"}, {"locked", false}},
          {{"key", "desktop.action.networked"}, {"override", nullptr}, {"effective", "ask"}, {"locked", false}},
          {{"key", "desktop.other"}, {"override", "deny"}, {"effective", "deny"}, {"locked", true}},
      });
      data.agents.push_back(record);
    });
    granted = std::filesystem::canonical(home.path()) / "work";
    std::filesystem::create_directories(granted);
    loop = std::thread([this] { (void)app.run([](shell::App&, shell::RunEvent&) {}); });
    app.wait_until_running();
  }
  ~ApprovalFixture() override {
    dialogs->hold(false);
    app.exit(0);
    if (loop.joinable()) loop.join();
  }

  // Sets one field of the agent's gate row `key` on the service.
  void set_gate(const std::string& key, const std::string& field, json::Json value) {
    service.edit([&](testing::FakeService::Data& data) {
      for (auto& row : data.agents.at(0).gates) {
        if (row["key"] == key) row[field] = value;
      }
    });
  }

  // Starts `task` on the runtime; its answer arrives on the returned receiver.
  template <typename T>
  typename runtime::Oneshot<T>::Receiver start(asio::awaitable<T> task) {
    auto [sender, receiver] = runtime::Oneshot<T>::channel();
    rt->spawn([](asio::awaitable<T> task, typename runtime::Oneshot<T>::Sender sender) -> asio::awaitable<void> {
      sender.send(co_await std::move(task));
    }(std::move(task), std::move(sender)));
    return std::move(receiver);
  }
  template <typename T>
  T await(asio::awaitable<T> task) {
    auto answer = start(std::move(task)).wait_for(std::chrono::seconds(120));
    if (!answer) throw std::runtime_error("the decision did not finish in time");
    return std::move(*answer);
  }

  std::filesystem::path audit_path() const { return home / "data" / std::string(kAuditFile); }
  // The audit's lines as "decision class command".
  std::vector<std::string> audit_lines() const { return testing::audit_lines(audit_path()); }
  std::size_t requests(const std::string& method, const std::string& path) const {
    return service.count(method, path);
  }
};

}  // namespace corvinex::approval
