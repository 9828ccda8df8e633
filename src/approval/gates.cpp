// Deciding one agent action: class, gates, session memory and, when none of these settles it, the user.
#include "approval/gates.hpp"

#include <chrono>

#include "approval/cards.hpp"
#include "approval/decide.hpp"
#include "approval/dialogs.hpp"
#include "approval/network.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::approval {
namespace {

using Clock = std::chrono::steady_clock;

// These two classes are the ones gate_key knows, and authorize uses this test both to look up and
// to store a session allow. The places have to agree, or an allow would be stored that is never
// looked up.
bool gated(ActionClass action_class) {
  return action_class == ActionClass::destructive || action_class == ActionClass::networked;
}

// Maps the answers that need no saving. An allow_always that reaches this point was not offered,
// so it falls to the default and is refused; action_prompt handles the offered one first.
Decision decision_of(DialogAnswer answer) {
  switch (answer) {
    case DialogAnswer::allow_once:
      return Decision::allow_once;
    case DialogAnswer::allow_session:
      return Decision::allow_session;
    default:
      return Decision::deny;
  }
}

// The three requests of one "Always allow" save, made while the caller holds `gates_lock` (moved in, so the
// lock stays held until a request still running when the time ran out has finished too).
asio::awaitable<Result<void>> save_allow(shell::App* app, std::string agent, std::string key,
                                         runtime::AsyncMutex::Guard held) {
  // Comes before gates_path is built because it checks the agent id, which gates_path puts into
  // the path unescaped.
  auto session = co_await gate_session(*app, agent);
  if (!session) co_return fail(std::move(session).error());
  const std::string path = gates_path(agent);
  // Read again under the lock instead of reusing what class_policy saw: the PUT body carries the
  // override of every gate, so an older reading would write back modes that another save has
  // changed since.
  auto gates = co_await read_gates(*app, *session, path);
  if (!gates) co_return fail(std::move(gates).error());
  auto body = gates->allow_update(key);
  if (!body) co_return fail(std::move(body).error());
  // The request runs on the blocking pool through a plain pointer into this coroutine's frame, so
  // `session` must stay in place until the await returns.
  auto* api = &*session;
  auto put = [api, path, body = std::move(*body)] { return api->request(http::Method::Put, path, body); };
  auto answer = co_await blocking<json::Json>(*app, std::move(put), std::string(initiative::kCannotReach));
  if (!answer) co_return fail(std::move(answer).error());
  (void)held;
  co_return ok();
}

// Saves the standing allow for `action_class` to the agent's gate, within the time left until `deadline`.
asio::awaitable<Decision> save_always(shell::App& app, const std::optional<std::string>& agent,
                                      ActionClass action_class, Clock::time_point deadline) {
  auto key = gate_key(action_class);
  if (!agent || !key) co_return Decision::deny_error;
  auto& approvals = app.state<Approvals>();
  // Recomputed at each call and never negative, so the wait for the lock and the save share one
  // budget. With 10 seconds left and 4 spent waiting for the lock, the save gets 6.
  auto left = [deadline] { return std::max<runtime::Duration>(deadline - Clock::now(), {}); };
  auto held = co_await approvals.gates_lock.lock(left());
  if (!held) co_return Decision::deny_expired;
  // The agent and key are passed by value and the app as a pointer, since the save can outlive
  // this frame when the time runs out. The result has two layers: empty for a passed deadline,
  // otherwise the save's own success or error.
  auto saved = co_await runtime::with_deadline(save_allow(&app, *agent, std::string(*key), std::move(*held)),
                                               left());
  if (!saved) co_return Decision::deny_expired;
  co_return saved->ok() ? Decision::allow_always : Decision::deny_error;
}

}  // namespace

std::string always_sentence(ActionClass action_class) {
  // Every class but networked reads as destructive, so call this just for the two gated classes.
  // The text opens with a blank line because it is appended to an existing detail.
  std::string_view what = action_class == ActionClass::networked ? "networked actions" : "destructive actions";
  return "\n\nAlways allow saves approval for future " + std::string(what) + " for this Corvinex agent.";
}

asio::awaitable<Result<initiative::ApiSession>> gate_session(shell::App& app, std::string agent) {
  auto* shell_app = &app;
  auto open = [shell_app] { return initiative::ApiSession::create(*shell_app, "/api/suite/agents"); };
  auto session =
      co_await blocking<initiative::ApiSession>(app, std::move(open), std::string(initiative::kCannotReach));
  if (!session) co_return fail(std::move(session).error());
  // Must precede the request below, which joins the id to the path as it stands.
  if (!valid_agent_id(agent)) co_return fail(std::string(kChooseOwnAgent));
  auto* api = &*session;
  auto get = [api, path = "/api/suite/agents/" + agent] { return api->request(http::Method::Get, path); };
  auto answer = co_await blocking<json::Json>(app, std::move(get), std::string(initiative::kCannotReach));
  // The order of the tests matters: each member is looked up only once it is known to exist. A
  // failed request, a missing member and a `canIssueKey` that is not the boolean true all end in
  // the same refusal.
  bool owned = answer && answer->is_object() && answer->contains("agent") && (*answer)["agent"].is_object() &&
               answer->contains("canIssueKey") && (*answer)["canIssueKey"] == true;
  if (!owned) co_return fail(std::string(kChooseOwnAgent));
  co_return std::move(*session);
}

asio::awaitable<Result<AgentGates>> read_gates(shell::App& app, initiative::ApiSession& session,
                                               std::string path) {
  // The caller keeps `session` alive until this coroutine finishes, as the pool thread works
  // through this pointer.
  auto* api = &session;
  auto get = [api, path] { return api->request(http::Method::Get, path); };
  auto answer = co_await blocking<json::Json>(app, std::move(get), std::string(initiative::kCannotReach));
  if (!answer) co_return fail(std::move(answer).error());
  auto gates = AgentGates::read(*answer);
  if (!gates) co_return fail(std::string(initiative::kUnexpected));
  co_return std::move(*gates);
}

asio::awaitable<ClassPolicy> class_policy(shell::App& app, std::optional<std::string> agent,
                                          ActionClass action_class, bool eligible) {
  auto key = gate_key(action_class);
  // Without a gate or an agent there is no setting to read, so the user is asked and no request is
  // made. Safe actions pass through here too; authorize allows them whatever the mode.
  if (!key || !agent) co_return ClassPolicy{GateMode::ask, false};
  const std::string path = gates_path(*agent);
  auto session = co_await gate_session(app, *agent);
  if (!session) co_return ClassPolicy{GateMode::deny, false};
  auto gates = co_await read_gates(app, *session, path);
  if (!gates) co_return ClassPolicy{GateMode::deny, false};
  const GateRow* row = nullptr;
  for (const auto& candidate : gates->gates) {
    // At most one row can match, because AgentGates::read refuses a repeated key.
    if (candidate.key == *key) row = &candidate;
  }
  GateMode effective = row ? row->effective : GateMode::ask;
  if (eligible) {
    // The same conditions as allow_update, so that the dialog does not offer a save that would be
    // refused at once. A missing row still means "ask", but without the offer.
    bool offer = gates->can_edit && row && !row->locked && row->effective == GateMode::ask;
    co_return ClassPolicy{effective, offer};
  }
  // A standing allow never covers a command that is not eligible; a standing deny covers the whole class.
  co_return ClassPolicy{effective == GateMode::allow ? GateMode::ask : effective, false};
}

asio::awaitable<Decision> action_prompt(std::string detail, shell::App& app, std::optional<std::string> agent,
                                        bool offer, ActionClass action_class) {
  const auto started = Clock::now();
  // One limit covers both the dialog and the save that may follow it, which is why save_always
  // gets started + limit and not a fresh allowance.
  const auto limit = app.state<Approvals>().answer_limit;
  if (offer) detail += always_sentence(action_class);
  auto asked = co_await runtime::with_deadline(ask_approval(app, ApprovalDialog::action, std::move(detail), offer),
                                               limit);
  // Measured apart from with_deadline, so an answer that arrives just as the time runs out is
  // refused too; exactly the limit already counts as late.
  const bool late = Clock::now() - started >= limit;
  if (asked && *asked && **asked == DialogAnswer::allow_always && offer && !late) {
    co_return co_await save_always(app, agent, action_class, started + limit);
  }
  if (late || !asked) co_return Decision::deny_expired;
  // The outer layer was the deadline, this one is the dialog's own error. The dialog may report
  // its own expiry, which is kept apart from other failures in the decision.
  if (!*asked) co_return asked->error() == kExpired ? Decision::deny_expired : Decision::deny_error;
  co_return decision_of(**asked);
}

asio::awaitable<Result<void>> authorize(shell::App& app, std::string session, ScopeTag scope,
                                        std::string initiative, std::string command,
                                        std::filesystem::path folder, std::vector<FolderGrant> grants,
                                        std::optional<std::string> agent) {
  auto& approvals = app.state<Approvals>();
  Deciding::Held deciding(approvals.deciding);
  auto classify = [command, folder, grants = std::move(grants)] {
    return classify_action(command, folder, grants);
  };
  auto classified = co_await run_blocking(app, std::move(classify));
  // Classification never fails; a pool that could not run it refuses like any other failure.
  const Classification found = classified.value_or(Classification{ActionClass::destructive, false});
  const ActionClass action_class = found.action_class;
  auto key = remember_key(session, scope, action_class, command);

  bool remembered = false;
  if (gated(action_class)) {
    // The lock is confined to this block, so it is released before the awaits below.
    auto actions = approvals.session_actions.lock();
    if (!actions) co_return fail(std::string(kApprovalStateUnavailable));
    remembered = (*actions)->contains(key);
  }

  auto policy = co_await class_policy(app, agent, action_class, found.eligible);
  Decision decision;
  std::optional<SettleOnDrop> cards;
  // The order sets the precedence: a gate's deny beats an allow remembered for the session, and a
  // remembered allow counts only while the gate says "ask".
  if (!classified) {
    decision = Decision::deny_error;
  } else if (action_class == ActionClass::safe) {
    decision = Decision::auto_allow;
  } else if (policy.mode == GateMode::deny) {
    decision = Decision::deny;
  } else if (policy.mode == GateMode::allow) {
    decision = Decision::always_remembered;
  } else if (remembered) {
    decision = Decision::session_remembered;
  } else {
    auto detail = action_detail(initiative, session, command, std::nullopt);
    auto chat_card = agent_card(app, session, command);
    auto shell_card = terminal_card(app, session);
    // The cards exist only when the user is really asked, so the remembered and automatic
    // decisions show none.
    cards.emplace(app, chat_card, session, command, std::move(shell_card));
    decision = co_await action_prompt(std::move(detail), app, agent, policy.offer, action_class);
  }

  // Refusals pass through here as well, and the answer is what the audit returns: a decision to
  // allow does not count until its line is written.
  auto result = co_await audit(app, session, initiative, command, action_class, decision);
  if (cards) cards->settle(result.ok());

  // Stored only after the audit succeeded, so an allow that could not be recorded does not let
  // later actions through. For a class without a gate, the session answer covers just this action.
  if (result && decision == Decision::allow_session && gated(action_class)) {
    auto actions = approvals.session_actions.lock();
    if (!actions) co_return fail(std::string(kApprovalStateUnavailable));
    (*actions)->insert(std::move(key));
  }
  co_return result;
}

}  // namespace corvinex::approval
