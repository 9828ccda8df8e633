// Network decisions: one question per (session, destination) however many connections wait for it.
#include "approval/network.hpp"

#include "approval/cards.hpp"
#include "approval/decide.hpp"
#include "approval/dialogs.hpp"
#include "approval/gates.hpp"

namespace corvinex::approval {
namespace {

using DecisionWatch = runtime::Watch<std::optional<Decision>>;

constexpr std::chrono::seconds kFollowerGrace{30};

// What the leading request learnt: its decision, and its audit result once the line was written.
struct Led {
  Decision decision = Decision::deny_error;
  std::optional<Result<void>> audited;
};

asio::awaitable<Led> lead(shell::App& app, std::string session, std::string command,
                          std::optional<std::string> agent, bool offer) {
  auto detail = network_detail(session, command);
  SettleOnDrop card(app, agent_card(app, session, command), session, command);
  Led led;
  led.decision = co_await action_prompt(std::move(detail), app, agent, offer, ActionClass::networked);
  led.audited = co_await audit(app, session, session, command, ActionClass::networked, led.decision);
  card.settle(led.audited->ok());
  co_return led;
}

// A follower's decision: the leader's, or a refusal when the leader went away or the wait ran out.
asio::awaitable<Decision> follow(DecisionWatch::Receiver receiver, runtime::Duration limit) {
  if (auto value = receiver.get()) co_return *value;
  while (co_await receiver.changed(limit)) {
    if (auto value = receiver.get()) co_return *value;
  }
  co_return Decision::deny_error;
}

}  // namespace

PendingNetwork::~PendingNetwork() {
  if (!armed_) return;
  // Dropping the sender closes the channel, which releases every follower.
  auto guard = approvals_->network.lock_even_poisoned();
  guard->pending.erase(key_);
}

SettleOnDrop::~SettleOnDrop() {
  try {
    settle(false);
  } catch (...) {
  }
}

void SettleOnDrop::settle(bool allowed) {
  if (auto card = std::exchange(card_, std::nullopt)) agent_settled(*app_, session_, *card, command_, allowed);
  if (auto card = std::exchange(terminal_card_, std::nullopt)) terminal_settled(*app_, session_, *card, allowed);
}

asio::awaitable<Result<void>> decide_network(shell::App& app, std::string session, std::string command,
                                             std::optional<std::string> agent) {
  auto& approvals = app.state<Approvals>();
  Deciding::Held deciding(approvals.deciding);
  const auto policy = co_await class_policy(app, agent, ActionClass::networked, true);
  if (policy.mode == GateMode::deny || policy.mode == GateMode::allow) {
    auto decision = policy.mode == GateMode::deny ? Decision::deny : Decision::always_remembered;
    co_return co_await audit(app, session, session, command, ActionClass::networked, decision);
  }

  NetworkKey key{session, command};
  std::optional<Decision> decided;
  std::optional<DecisionWatch::Receiver> following;
  std::optional<PendingNetwork> pending;
  {
    auto network = approvals.network.lock();
    if (!network) {
      decided = Decision::deny_error;
    } else if ((*network)->allowed.contains(key)) {
      decided = Decision::session_remembered;
    } else if (auto entry = (*network)->pending.find(key); entry != (*network)->pending.end()) {
      following = entry->second.subscribe();
    } else {
      auto [sender, receiver] = DecisionWatch::channel(std::nullopt);
      (*network)->pending.emplace(key, std::move(sender));
      pending.emplace(approvals, key);
    }
  }

  // The leader is bounded by the same limit and still has to write its line once it runs out, so followers
  // wait a little longer than it; their limit only guards against a leader that never reports.
  if (following) decided = co_await follow(std::move(*following), approvals.answer_limit + kFollowerGrace);

  if (pending) {
    Led led = co_await lead(app, session, command, agent, policy.offer);
    // Followers share the decision only when it is a refusal or its allow was audited: an allow whose line
    // failed is remembered nowhere.
    const bool audited_ok = led.audited && led.audited->ok();
    const Decision shared = audited_ok || !allows(led.decision) ? led.decision : Decision::deny_error;
    {
      auto network = approvals.network.lock();
      if (network) {
        if (shared == Decision::allow_session && audited_ok) (*network)->allowed.insert(key);
        if (auto entry = (*network)->pending.find(key); entry != (*network)->pending.end()) {
          entry->second.send(shared);
          (*network)->pending.erase(entry);
        }
        pending->disarm();
      }
    }
    // A poisoned lock leaves the armed guard to remove the entry, which refuses the followers.
    pending.reset();
    if (led.audited) co_return std::move(*led.audited);
    decided = Decision::deny_error;
  }

  co_return co_await audit(app, session, session, command, ActionClass::networked,
                           decided.value_or(Decision::deny_error));
}

}  // namespace corvinex::approval
