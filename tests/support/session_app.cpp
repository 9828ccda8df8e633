/*
 * Builds an application in a temporary home, runs its event loop on a second thread and lets a
 * test send it commands as the agent page. The constructor prepares the environment, files and
 * shared state, and starts the loop last. What sessions report arrives as scripts run in the page;
 * pushes parses them, and chat_of and chat_has narrow them to one session. The destructor ends the
 * sessions while the loop still runs, then stops the loop and lets go of the runtime.
 */
#include "support/session_app.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "approval/cards.hpp"
#include "cli/cli_path.hpp"
#include "connect/neighbours.hpp"
#include "grants/grants.hpp"
#include "service/nav.hpp"
#include "workspace/initiative_prepare.hpp"

namespace corvinex::testing {

namespace fs = std::filesystem;

std::string stand_in_headless() {
  return std::string(CORVINEX_TEST_SUPPORT_DIR) + "/stand_in_headless.sh";
}

// Checks every 10 ms, and at least once even with a limit of zero. The condition is looked at
// before the deadline, so one that came true during the last sleep still counts. A condition that
// blocks can overrun the limit.
bool holds_within(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

SessionApp::SessionApp(int allowed_dialogs) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does
  home.env().set("SHELL", "/bin/sh");
  home.env().set("PATH", "/usr/bin:/bin");
  home.env().unset("CLAUDE_CONFIG_DIR");
  home.env().set("TMPDIR", temp.path().native());
  // canonical needs an existing folder and resolves symbolic links, so this can be spelled
  // differently from home.path().
  real_home = fs::canonical(home.path());
  write_text(home / ".claude/.credentials.json",
             R"({"claudeAiOauth":{"accessToken":"sk-test-token","expiresAt":null}})");
  app.set_data_dir(home / ".local/share/io.corvinex.pintel");
  app.set_resource_dir(fs::path(CORVINEX_TEST_SUPPORT_DIR) / "../../resources");
  dispatcher = std::make_unique<dispatch::Dispatcher>(
      service.origin_url(), [rt = rt](asio::awaitable<void> task) { rt->spawn(std::move(task)); });
  (void)agent::register_commands(*dispatcher);
  serve(app);
  auto main = app.add_window("main", service.origin() + "/home");
  (void)main->webview().set_cookie(service.session_cookie());
  page = app.add_window("agent", page_url);
  service.edit([](FakeService::Data& data) {
    FakeService::Agent agent;
    agent.record = {{"id", kAgent}, {"name", "Builder"}, {"description", ""}, {"persona", ""}};
    data.agents.push_back(agent);
  });
  if (auto found = connect::FOUND().lock()) {
    (**found)[Vendor::Claude] = connect::Cli{stand_in_headless(), "/usr/bin:/bin"};
    (**found)[Vendor::Codex] = connect::Cli{stand_in_headless(), "/usr/bin:/bin"};
  }
  if (auto names = initiatives->names.lock()) (**names)[{kTopic.kind, kTopic.id}] = "Topic";
  if (auto root = initiative::onboard_at(real_home, {})) (void)sandbox::seed_home_grant(app, *root);
  // Once these are used up the empty queue gives 0: SessionApp(2) answers 1, 1 and then 0. Notices
  // and folder choosers use up entries too.
  for (int i = 0; i < allowed_dialogs; ++i) dialogs->answer(1);
  loop = std::thread([this] { (void)app.run([](shell::App&, shell::RunEvent&) {}); });
  app.wait_until_running();
}

// The handler keeps this and a reference to target, so both must outlive the last command.
// Applications served this way share one dispatcher and one set of sessions, but each command is
// dispatched against the application it was sent to.
void SessionApp::serve(shell::App& target) {
  target.manage(rt);
  target.manage(std::make_shared<nav::Origin>(service.origin_url()));
  target.manage(sessions);
  target.manage(approvals);
  target.manage(initiatives);
  target.manage(std::make_shared<connect::Neighbours>(connect_neighbours(doubles)));
  auto cards = std::make_shared<approval::Cards>();
  cards->agent_card = agent::approval_card;
  cards->agent_settled = agent::approval_settled;
  target.manage(cards);
  target.set_authority(dispatch::authority());
  target.set_command_handler(
      [this, &target](const shell::Invoke& invoke) { return dispatcher->dispatch_command(target, invoke); });
}

SessionApp::~SessionApp() {
  // Comes first because a dialog still held would keep whoever called it waiting through the steps
  // below.
  dialogs->hold(false);
  if (auto inner = sessions->inner.lock()) (*inner)->sessions.clear();
  // Waits at most the default 60 seconds, and the result is ignored, so a reader that does not
  // finish delays the shutdown without stopping it here.
  holds_within([this] { return sessions->readers.load() == 0; });
  app.exit(0);
  // The loop thread uses app through this, so it has to end before the members are destroyed;
  // destroying a joinable thread would also terminate the program.
  if (loop.joinable()) loop.join();
  rt.reset();
}

// A second proposal with the same id replaces the first.
void SessionApp::propose(const std::string& id, Vendor vendor) {
  if (auto inner = sessions->inner.lock()) (*inner)->proposals[id] = agent::Proposal{id, "Title " + id, vendor};
}

json::Json SessionApp::spawn_request(const std::string& proposal, const agent::Scope& scope, const std::string& agent,
                                     const std::string& vendor) {
  json::Json where = json::Json::parse(json::dump(initiative::to_json(scope)));
  return {{"request", {{"proposal_id", proposal}, {"agent_id", agent}, {"vendor", vendor}, {"scope", where}}}};
}

shell::headless::PendingCall SessionApp::start(const json::Json& args) {
  return app.start_command("agent", page_url, "spawn_session", args);
}

shell::Answer SessionApp::call(const std::string& command, json::Json args) {
  return app.call_command("agent", page_url, command, std::move(args), std::chrono::seconds(180));
}

std::vector<PagePush> SessionApp::pushes() {
  std::vector<PagePush> out;
  for (const auto& script : page->scripts()) {
    // A push has the form name?.(argument) and must end with the closing bracket. In
    // "window.f?.(7)", 13 characters long, open is 8, so the argument starts at 11 and has 13 - 8
    // - 4 = 1 character. Scripts of another form are skipped, and the size check keeps that
    // subtraction from wrapping around.
    auto open = script.find("?.(");
    if (open == std::string::npos || script.size() < open + 4) continue;
    out.push_back({script.substr(0, open),
                   json::Json::parse(script.substr(open + 3, script.size() - open - 4), nullptr, false)});
  }
  return out;
}

// The event kind or exit code is appended as it stands in the update, so a session that ended with
// a null code reads "ended:null".
std::vector<std::string> SessionApp::chat_of(const std::string& session) {
  std::vector<std::string> out;
  for (const auto& push : pushes()) {
    if (push.function != "window.renderChat" || push.data.value("session", "") != session) continue;
    const auto& update = push.data["update"];
    std::string kind = update.value("kind", "");
    if (kind == "event") kind += ":" + update["event"].value("kind", "");
    if (kind == "ended") kind += ":" + update["code"].dump();
    out.push_back(kind);
  }
  return out;
}

// Reads all pushes again on each try, so an entry that arrived before the call counts as well.
bool SessionApp::chat_has(const std::string& session, const std::string& entry, std::chrono::milliseconds limit) {
  return holds_within(
      [&] {
        auto got = chat_of(session);
        return std::find(got.begin(), got.end(), entry) != got.end();
      },
      limit);
}

std::size_t SessionApp::launch_folders() {
  // In the folder of the launches' own folders that the program keeps in the runtime folder.
  const fs::path launches = home.runtime() / "corvinex-launches";
  std::size_t n = 0;
  // With an error code the iterator over a folder that does not exist is simply at its end, which
  // gives 0 instead of an exception.
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(launches, missing))
    n += entry.path().filename().native().starts_with("corvinex-launch-") ? 1 : 0;
  return n;
}

}  // namespace corvinex::testing
