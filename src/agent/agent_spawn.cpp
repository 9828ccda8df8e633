// Starting a headless agent session from a run proposal, following its output to its end, and the agent
// checks and profiles the Local Agent page needs for it.
#include "agent/agent.hpp"

// g++ 12 pairs asio's coroutine frame allocation with the wrong operator delete for frames this large and
// warns; asio matches the two itself.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include "approval/gates.hpp"
#include "approval/network.hpp"
#include "connect/lookup.hpp"
#include "grants/grants.hpp"
#include "launch/launch.hpp"
#include "runtime/runtime.hpp"
#include "service/initiative_api.hpp"
#include "workspace/harness.hpp"
#include "workspace/initiative_prepare.hpp"
#include "workspace/initiative_roster.hpp"

namespace corvinex::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReaderBuffer = 8192;

// Runs `fn` on the runtime's blocking pool; a pool that could not run it answers `unavailable`.
template <typename F>
auto blocking(shell::App& app, F fn, std::string unavailable) -> asio::awaitable<std::invoke_result_t<F&>> {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return fail(std::move(unavailable));
  auto answer = co_await runtime->spawn_blocking(std::move(fn));
  if (!answer) co_return fail(std::move(unavailable));
  co_return std::move(*answer);
}

// What the start has made ready before it asks for the user's approval.
struct Ready {
  initiative::Prepared prepared;
  std::vector<FolderGrant> grants;
};

// Prepares the scope, installs the harness, writes the roster and computes the grants. Blocking.
Result<Ready> make_ready(shell::App& app, const SpawnRequest& request) {
  auto prepared = TRY(initiative::prepare(app, request.scope));
  const fs::path& working = prepared.scoped.working_folder;
  auto harness_folder = TRY(harness::bundled(app));
  TRY(harness::install(harness_folder, working));
  TRY(initiative::write_customisations(app, working));
  auto grants = TRY(sandbox::session_grants(app, request.vendor, working));
  return Ready{std::move(prepared), std::move(grants)};
}

// Before the next read, while the Local Agent page leaves more than kChatUnrunBound bytes of pushes unrun:
// waits, holding no lock, until it runs them, the window leaves its page or goes, or the session ends. The
// CLI meanwhile blocks in its write, as it would on any pipe nobody reads.
void wait_for_page(shell::App& app, Sessions& sessions, const std::string& session_id) {
  constexpr auto kCheck = std::chrono::milliseconds(100);
  for (;;) {
    auto window = app.get_window("agent");
    if (!window || !guard(*window)) return;
    if (window->webview().wait_room(kChatUnrunBound, kCheck)) return;
    auto inner = sessions.inner.lock();
    if (!inner || !(*inner)->sessions.count(session_id)) return;
  }
}

}  // namespace

void read_session(shell::App& app, Sessions& sessions, std::string session_id, Vendor vendor, Fd output) {
  try {
    transcript::pump(std::move(output), vendor, [&](const transcript::ChatEvent& event) {
      chat(app, session_id, {ChatUpdate::Event{event}});
      wait_for_page(app, sessions, session_id);
    });
    if (auto ended = reap_at_eof(sessions, session_id)) {
      forget_approvals(app, ended->first);
      chat(app, session_id, {ChatUpdate::Ended{ended->second}});
    }
  } catch (...) {
    // Nothing crosses the thread's edge; the session's record is dropped by whoever finds it next.
  }
  sessions.readers.fetch_sub(1);
}

namespace {

// Steps from the second agent check to the answer, run in one piece on the blocking pool: the grant-store
// lock is a plain mutex and stays held from the launch's assembly until the session runs.
Result<json::Ordered> register_session(shell::App& app, Sessions& sessions, shell::Window& caller,
                                       const SpawnRequest& request, const fs::path& cli, Ready ready) {
  auto refuse = [&](std::string message) -> Result<json::Ordered> {
    forget_approvals(app, request.proposal_id);
    return fail(std::move(message));
  };
  if (auto owned = verify_agent(app, request.agent_id); !owned) return refuse(owned.error());
  if (auto checked = guard(caller); !checked) return refuse(checked.error());
  auto* approvals = app.try_state<approval::Approvals>();
  if (!approvals) return refuse("Grant store unavailable");
  auto grant_lock = approvals->grant_lock.lock();
  if (!grant_lock) return refuse(grant_lock.error());

  sandbox::ProxyStarter proxy = [](shell::App& app, const std::string& session, const fs::path& folder,
                                   const std::vector<FolderGrant>& grants,
                                   const std::optional<std::string>& agent) {
    return approval::network_proxy(app, session, folder, grants, agent);
  };
  auto launch = sandbox::agent_command(app, request.vendor, cli, request.proposal_id, request.agent_id,
                                       ready.prepared.scoped, proxy);
  if (!launch) return refuse(launch.error());
  // The session reads the CLI's own output pipe: bubblewrap's standard output would stay open as long as
  // bubblewrap runs, so a CLI that closes its output but runs on would never show its end.
  auto cli_output = sandbox::separate_output(*launch);
  if (!cli_output) return refuse(cli_output.error());

  Result<Started> started = fail("Session state unavailable");
  Fd output;
  {
    auto inner = sessions.inner.lock();
    if (!inner) return refuse(inner.error());  // `launch` is dropped: its folder goes and its proxy stops
    // Read from the shell's copy of the URL: waiting for the main thread here, with the registry locked,
    // would deadlock against the commands the main thread answers under this lock.
    auto url = caller.webview().url();
    if (!url) return refuse("Cannot verify origin");
    started = start_current(**inner, app, caller.label(), *url, request, launch->command);
    if (started) {
      for (const auto& [session_id, proposal_id] : started->ended) forget_approvals(app, proposal_id);
      Session& session = (*inner)->sessions.at(started->session_id);
      session.initiative = transcript::clean(ready.prepared.name, 200);
      session.resources =
          LaunchRelease([held = std::make_shared<sandbox::Resources>(std::move(launch->resources))]() mutable {
            held.reset();
          });
      session.child->stdout_pipe().reset();
      output = std::move(*cli_output);
    }
  }
  publish(app);
  if (!started) {
    // start_current forgot the approvals already; the sessions it ended (none, as it ends them only once the
    // CLI runs) need nothing more.
    return fail(started.error());
  }
  chat(app, started->session_id,
       {ChatUpdate::Started{transcript::clean(ready.prepared.name, 200), std::string(display_name(request.vendor))}});
  if (output) {
    sessions.readers.fetch_add(1);
    try {
      std::thread(read_session, std::ref(app), std::ref(sessions), started->session_id, request.vendor,
                  std::move(output))
          .detach();
    } catch (...) {
      sessions.readers.fetch_sub(1);
    }
  }
  return json::Ordered(started->session_id);
}

}  // namespace

Result<void> verify_agent(shell::App& app, std::string_view agent_id) {
  if (!approval::valid_agent_id(agent_id)) return fail(std::string(kChooseOwnAgent));
  auto answer = initiative::api(app, std::string(initiative::kAgentPath) + std::string(agent_id));
  if (!answer || !answer->is_object()) return fail(std::string(kChooseOwnAgent));
  auto agent = answer->find("agent");
  auto can_issue = answer->find("canIssueKey");
  if (agent == answer->end() || !agent->is_object() || can_issue == answer->end() || *can_issue != true)
    return fail(std::string(kChooseOwnAgent));
  return ok();
}

asio::awaitable<Result<json::Ordered>> spawn_session(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                     Sessions& sessions, SpawnRequest request) {
  if (auto checked = guard(*caller); !checked) co_return fail(checked.error());
  {
    auto inner = sessions.inner.lock();
    if (!inner) co_return fail(inner.error());
    auto proposal = (*inner)->proposals.find(request.proposal_id);
    if (proposal == (*inner)->proposals.end()) co_return fail("Unknown proposal");
    if (proposal->second.status != ProposalStatus::Pending || proposal->second.vendor != request.vendor)
      co_return fail(std::string(kNotPending));
    (*inner)->current = request.scope;  // kept even when a later step fails
  }
  auto check_agent = [&app, agent = request.agent_id] { return verify_agent(app, agent); };
  auto owned = co_await blocking(app, std::move(check_agent), std::string(kChooseOwnAgent));
  if (!owned) co_return fail(owned.error());
  auto cli = co_await connect::launchable_cli_blocking(app, request.vendor);
  if (!cli) co_return fail(cli.error());
  if (request.vendor == Vendor::Codex) co_return fail(std::string(sandbox::kCodexDisabled));

  auto ready_work = [&app, request] { return make_ready(app, request); };
  auto ready = co_await blocking(app, std::move(ready_work), "Folder unavailable");
  if (!ready) co_return fail(ready.error());

  const fs::path folder = ready->grants.front().path;
  auto authorised = co_await approval::authorize(app, request.proposal_id, request.scope, ready->prepared.name,
                                                 "Start " + std::string(display_name(request.vendor)), folder,
                                                 ready->grants, std::nullopt);
  if (!authorised) co_return fail(authorised.error());

  auto finish = [&app, &sessions, caller, request, cli = *cli, ready = std::move(*ready)]() mutable {
    return register_session(app, sessions, *caller, request, cli, std::move(ready));
  };
  auto answer = co_await blocking(app, std::move(finish), "Session state unavailable");
  if (!answer) forget_approvals(app, request.proposal_id);  // a no-op when the start forgot them already
  co_return answer;
}

asio::awaitable<Result<json::Ordered>> list_agent_profiles(std::shared_ptr<shell::Window> caller,
                                                           shell::App& app) {
  if (auto checked = guard(*caller); !checked) co_return fail(checked.error());
  auto fetch = [&app] { return initiative::api(app, initiative::kProfilesPath); };
  auto answer = co_await blocking(app, std::move(fetch), std::string(initiative::kCannotReach));
  if (!answer) co_return fail(answer.error());
  auto profiles = answer->is_object() ? answer->find("profiles") : answer->end();
  if (!answer->is_object() || profiles == answer->end() || !profiles->is_array())
    co_return fail(std::string(initiative::kUnexpected));
  json::Ordered rows = json::Ordered::array();
  for (const auto& profile : *profiles) {
    if (!profile.is_object()) continue;
    auto id = profile.find("id");
    if (id == profile.end() || !id->is_string() || !approval::valid_agent_id(id->get<std::string>())) continue;
    auto name = profile.find("name");
    std::string shown = name != profile.end() && name->is_string() ? name->get<std::string>() : id->get<std::string>();
    json::Ordered row = json::Ordered::object();
    row["id"] = id->get<std::string>();
    row["name"] = transcript::clean(shown, 200);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

}  // namespace corvinex::agent
