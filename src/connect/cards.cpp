/*
 * Moves each vendor's card through one state machine and shows the page the result. Background
 * threads turn a CLI lookup, version gate and sign-in probe into an event; apply_run puts it
 * through step under the lock on Inner, stores the new card and then publishes the whole list. A
 * run number per vendor tells a sign-in's late events from those of a newer one. The threads are
 * detached and counted in Connections, so wait_idle must succeed before the state they refer to
 * goes away.
 */
#include "connect/cards.hpp"

#include <thread>

#include "base/log.hpp"
#include "connect/lookup.hpp"
#include "connect/neighbours.hpp"
#include "connect/version_gate.hpp"
#include "shell/agent_caller.hpp"

namespace corvinex::connect {
namespace {

using State = CardState;

bool signing_in(const CardState& state) {
  return std::holds_alternative<State::SigningIn>(state.value);
}

Result<CardState> refused() {
  return fail(std::string(kStepRefused));
}

json::Ordered view(Vendor vendor, const CardState& state) {
  json::Ordered card = json::Ordered::object();
  card["vendor"] = json_name(vendor);
  card["name"] = display_name(vendor);
  auto optional = [](const std::optional<std::string>& text) {
    return text ? json::Ordered(*text) : json::Ordered(nullptr);
  };
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, State::NotConnected>) {
          card["state"] = "not_connected";
        } else if constexpr (std::is_same_v<S, State::NotInstalled>) {
          card["state"] = "not_installed";
        } else if constexpr (std::is_same_v<S, State::UpdateRequired>) {
          card["state"] = "update_required";
          card["version"] = optional(s.version);
        } else if constexpr (std::is_same_v<S, State::SigningIn>) {
          card["state"] = "signing_in";
          card["url"] = optional(s.url);
        } else if constexpr (std::is_same_v<S, State::Connected>) {
          card["state"] = "connected";
          card["via"] = s.via == Via::Subscription ? "subscription" : "api_key";
        } else {
          card["state"] = "error";
          card["message"] = s.message;
        }
      },
      state.value);
  return card;
}

CardState card_of(const Inner& inner, Vendor vendor) {
  // CardState{} holds the variant's first alternative, NotConnected, so a vendor without an entry
  // needs no special case; reordering the variant would change that.
  auto found = inner.cards.find(vendor);
  return found == inner.cards.end() ? CardState{} : found->second;
}

}  // namespace

void Connections::thread_started() {
  std::lock_guard lock(busy_mutex_);
  ++busy_;
}

void Connections::thread_ended() {
  std::lock_guard lock(busy_mutex_);
  --busy_;
  // Notified with the lock still held: a waiter cannot see zero, return and let the condition
  // variable be destroyed before this call is done with it.
  busy_changed_.notify_all();
}

bool Connections::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(busy_mutex_);
  return busy_changed_.wait_for(lock, limit, [this] { return busy_ == 0; });
}

Result<CardState> step(const CardState& state, const Event& event) {
  const bool in_sign_in = signing_in(state);
  return std::visit(
      [&](const auto& e) -> Result<CardState> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::Connect>) {
          // Every other card accepts Connect, even a connected one. The new state has no URL until
          // SignInUrl brings it.
          if (in_sign_in) return refused();
          return CardState{State::SigningIn{}};
        } else if constexpr (std::is_same_v<E, Event::SignInUrl>) {
          auto* now = std::get_if<State::SigningIn>(&state.value);
          // Only the first URL of a sign-in is taken; a second is refused because the card already
          // has one.
          if (!now || now->url) return refused();
          return CardState{State::SigningIn{e.url}};
        } else if constexpr (std::is_same_v<E, Event::LoginExited>) {
          if (!in_sign_in) return refused();
          if (e.ok) return CardState{State::Connected{Via::Subscription}};
          return CardState{State::Error{std::string(kSignInUnfinished)}};
        } else if constexpr (std::is_same_v<E, Event::Cancel>) {
          if (!in_sign_in) return refused();
          return CardState{State::NotConnected{}};
        } else if constexpr (std::is_same_v<E, Event::KeySaved>) {
          // A saved key does not hide a missing or outdated CLI, nor end a running sign-in.
          bool open = std::holds_alternative<State::NotConnected>(state.value) ||
                      std::holds_alternative<State::Connected>(state.value) ||
                      std::holds_alternative<State::Error>(state.value);
          if (!open) return refused();
          return CardState{State::Connected{Via::ApiKey}};
        } else {
          // The events of a check: never while a sign-in runs.
          if (in_sign_in) return refused();
          if constexpr (std::is_same_v<E, Event::CheckFailed>) {
            return CardState{State::Error{e.message.value_or(std::string(kCheckFailed))}};
          } else if constexpr (std::is_same_v<E, Event::UpdateRequired>) {
            return CardState{State::UpdateRequired{e.version}};
          } else {
            // The order ranks the findings: with signed_in and has_key both true the card shows
            // the subscription, and without a CLI neither counts.
            if (!e.installed) return CardState{State::NotInstalled{}};
            if (e.signed_in) return CardState{State::Connected{Via::Subscription}};
            if (e.has_key) return CardState{State::Connected{Via::ApiKey}};
            return CardState{State::NotConnected{}};
          }
        }
      },
      event.value);
}

json::Ordered cards(const Inner& inner) {
  json::Ordered list = json::Ordered::array();
  for (Vendor vendor : kVendors) list.push_back(view(vendor, card_of(inner, vendor)));
  return list;
}

bool apply_run(shell::App& app, Vendor vendor, std::optional<std::uint64_t> run, const Event& event) {
  {
    auto inner = app.state<Connections>().inner.lock();
    if (!inner) return false;
    auto current_run = (*inner)->runs.find(vendor);
    std::uint64_t current = current_run == (*inner)->runs.end() ? 0 : current_run->second;
    // Connect raises the number from 2 to 3 and Cancel to 4, so an exit reported for run 3 is
    // dropped here, even if another sign-in has begun as run 5.
    if (run && *run != current) return false;
    auto next = step(card_of(**inner, vendor), event);
    if (!next) return false;
    if (vendor == Vendor::Claude) {
      // Any event that leads to Connected turns following on, but only a check that finds no
      // sign-in or no CLI turns it off. A cancelled sign-in, an error or a required update leaves
      // it as it was. The hook runs with the lock held, before the card is stored.
      const auto& follow = neighbours(app).follow_harness;
      bool checked = std::holds_alternative<Event::Checked>(event.value);
      if (std::holds_alternative<State::Connected>(next->value)) {
        if (follow) follow(app, true);
      } else if (checked && (std::holds_alternative<State::NotConnected>(next->value) ||
                             std::holds_alternative<State::NotInstalled>(next->value))) {
        if (follow) follow(app, false);
      }
    }
    (*inner)->cards[vendor] = std::move(*next);
    // Raised only once the step is accepted, so a refused second Connect does not outdate the
    // sign-in already running.
    if (std::holds_alternative<Event::Connect>(event.value) ||
        std::holds_alternative<Event::Cancel>(event.value))
      (*inner)->runs[vendor] = current + 1;
  }
  // Called after the lock is released, because the builder in publish takes the same lock.
  publish(app);
  return true;
}

void publish(shell::App& app) {
  agent::push_built(app, "window.renderCards", [&app]() -> std::optional<std::string> {
    auto* state = app.try_state<Connections>();
    if (!state) return std::nullopt;
    auto inner = state->inner.lock();
    if (!inner) return std::nullopt;
    return json::dump(cards(**inner));
  });
}

Event status_event(shell::App& app, Vendor vendor, bool has_key) {
  auto lookup = find_installed_cli_retrying(app, vendor);
  if (auto why = lookup.why()) {
    // A lookup that could not be made proves nothing, so it becomes an error card; the other
    // reasons count as not installed.
    if (*why == Why::LookupUnavailable) return {Event::CheckFailed{}};
    return {Event::Checked{false, false, has_key}};
  }
  auto gate = supported(app, vendor, *lookup.path());
  if (!gate.supported) return gate_event(gate);
  auto yes = sign_in_status(app, vendor, *lookup.path());
  // The answer has two layers: a failure carries its own message, an empty value is a doubt and
  // gets the general one, and only a plain true or false makes a Checked event.
  if (!yes) return {Event::CheckFailed{std::move(yes).error()}};
  if (!*yes) return {Event::CheckFailed{}};
  return {Event::Checked{true, **yes, has_key}};
}

Event gate_event(const Gate& gate) {
  // Tested first, since a gate that never ran would otherwise tell the user to update.
  if (gate.unchecked) return {Event::CheckFailed{gate.unchecked}};
  return {Event::UpdateRequired{gate.version}};
}

void background(shell::App& app, std::function<void()> work) {
  auto& state = app.state<Connections>();
  // Counted before the thread exists, so wait_idle cannot see zero between the start and the
  // work's first step.
  state.thread_started();
  std::thread([&state, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      log::diag(std::string("a Connect thread ended early: ") + e.what());
    } catch (...) {
      log::diag("a Connect thread ended early");
    }
    // Reached after either catch too, so failed work cannot leave the count raised. It is the
    // thread's last use of the state.
    state.thread_ended();
  }).detach();
}

void refresh(shell::App& app, Vendor vendor) {
  background(app, [&app, vendor] {
    const auto& key_exists = neighbours(app).key_exists;
    bool has_key = key_exists && key_exists(api_key_service(vendor));
    // The slow probes finish before apply_run takes the lock. No run is given, so the result
    // applies whatever the number; if a sign-in has begun meanwhile, step refuses it.
    apply_run(app, vendor, std::nullopt, status_event(app, vendor, has_key));
  });
}

shell::Answer agent_status(shell::Window& window, shell::App& app, Connections& state) {
  // Comes first, so a refused window starts no checks.
  TRY(agent::guard(window));
  refresh(app, Vendor::Claude);
  refresh(app, Vendor::Codex);
  auto inner = state.inner.lock();
  if (!inner) return fail(std::string(kAgentStateUnavailable));
  return cards(**inner);
}

}  // namespace corvinex::connect
