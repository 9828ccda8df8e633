// A headless application that starts real agent sessions: the stand-in service with one owned agent, the
// approvals with scripted dialogs, the session registry and the real dispatcher, Connect's neighbours as
// doubles with the stand-in headless CLI as the installed Claude and Codex, an onboarded workspace, and an
// event loop on a thread of its own, all in a temporary home. Used by the session tests and benchmark.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "approval/approval.hpp"
#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "service/initiative_list.hpp"
#include "shell/headless/headless.hpp"
#include "support/connect_neighbours.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::testing {

// The stand-in headless CLI (stand_in_headless.sh).
std::string stand_in_headless();

// One push to the Local Agent page: the page function called and its argument.
struct PagePush {
  std::string function;
  json::Json data;
};

struct SessionApp {
  static inline const agent::Scope kScratch{initiative::ScopeKind::Project, "scratch"};
  static inline const agent::Scope kTopic{initiative::ScopeKind::Initiative, "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"};
  static inline const std::string kAgent = "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d";

  TempHome home;
  TempDir temp;  // TMPDIR, where no launch folder goes
  FakeService service;
  shell::headless::HeadlessApp app;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<agent::Sessions> sessions = std::make_shared<agent::Sessions>();
  std::shared_ptr<approval::Approvals> approvals = std::make_shared<approval::Approvals>();
  std::shared_ptr<initiative::Initiatives> initiatives = std::make_shared<initiative::Initiatives>();
  std::shared_ptr<ConnectDoubles> doubles = std::make_shared<ConnectDoubles>();
  std::shared_ptr<ScriptedDialogs> dialogs = install_scripted_dialogs();
  std::shared_ptr<shell::headless::HeadlessWindow> page;
  std::filesystem::path real_home;
  const std::string page_url = shell::local_page_url("/agent.html");
  std::thread loop;

  // The first `allowed_dialogs` dialogs answer "allow once", every later one refuses.
  explicit SessionApp(int allowed_dialogs = 1000);
  ~SessionApp();

  // Registers the same state objects, permissions and dispatcher in another application (a real window's).
  void serve(shell::App& target);

  // A proposal for `vendor`, as the inbox never makes one for Claude.
  void propose(const std::string& id, Vendor vendor = Vendor::Claude);
  static json::Json spawn_request(const std::string& proposal, const agent::Scope& scope = kScratch,
                                  const std::string& agent = kAgent, const std::string& vendor = "claude");
  shell::headless::PendingCall start(const json::Json& args);
  shell::Answer call(const std::string& command, json::Json args = json::Json::object());

  std::vector<PagePush> pushes();
  // One session's chat updates as "started", "event:text", "ended:3" ...
  std::vector<std::string> chat_of(const std::string& session);
  bool chat_has(const std::string& session, const std::string& entry,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t launch_folders();
};

bool holds_within(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace corvinex::testing
