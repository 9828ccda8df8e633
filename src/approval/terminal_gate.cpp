/*
 * Decides whether a vendor's terminal may open, or run its setup, in a folder. terminal_gate
 * collects what one decision needs in a Gate, and terminal_answer tries its sources in order: an
 * allow remembered for the session, an allow saved with the user's account, then the user. A saved
 * allow counts only with a proof, an HMAC made with this device's keychain key. Saving one takes a
 * create and a proof request, and a follow-up check if they fail. The decision goes through finish
 * before a session allow is remembered.
 */
#include "approval/terminal_gate.hpp"

#include <algorithm>

#include "approval/dialogs.hpp"
#include "approval/keychain.hpp"
#include "base/encoding.hpp"
#include "base/unicode.hpp"
#include "runtime/runtime.hpp"
#include "service/initiative_api.hpp"
#include "shell/shell.hpp"

namespace corvinex::approval {

namespace {

constexpr std::string_view kAllows = "/api/suite/account/terminal-allows";
constexpr std::string_view kUnexpected = "Unexpected answer from Corvinex";
constexpr std::string_view kNoAnswer = "Corvinex did not answer";
constexpr std::string_view kNoticeTitle = "\"Always allow\" could not be confirmed";

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id becomes a path segment of the proof request, so characters such as "/", "." or "?" must
// not pass. A 36-character UUID does.
bool allow_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Null stands both for a value that is no object and for an absent key. The pointer leads into
// `object` and is valid only as long as that lives.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An absent or non-text member gives nullopt, which equals no string; same_key and parse_proved
// rely on this to refuse incomplete answers.
std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  const json::Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}


}  // namespace

// This text goes into the request, the proof and the audit line; changing it would stop allows
// saved earlier from matching.
std::string_view kind_text(std::uint8_t kind) { return kind == kTerminalSetup ? "terminal_setup" : "terminal_open"; }

// The folder goes through realpath_best first, and that form is what requests, proofs and session
// allows use and what terminal_gate returns.
TerminalKey terminal_key(std::uint8_t kind, Vendor vendor, const std::filesystem::path& folder) {
  return TerminalKey{unicode::lossy(realpath_best(folder).native()), std::nullopt, std::string(json_name(vendor)),
                     kind};
}

// The setup line stays in the key: body_for, same_key and allow_proof do not read it.
TerminalKey setup_key(Vendor vendor, const std::filesystem::path& folder, std::string line) {
  TerminalKey key = terminal_key(kTerminalSetup, vendor, folder);
  key.setup = std::move(line);
  return key;
}

json::Json body_for(const TerminalKey& key, const std::optional<std::string>& device_id) {
  json::Json body = json::Json::object();  // sorted: cli, deviceId, folder, kind
  body["kind"] = std::string(kind_text(key.kind));
  body["cli"] = key.cli;
  body["folder"] = key.folder;
  if (device_id) body["deviceId"] = *device_id;
  return body;
}

// Only a missing user id is a failure. "allowed": true with a malformed nonce or no proof counts
// as nothing saved, so the user is asked and the user id remains available for saving.
Result<Stored> parse_stored(const json::Json& answer) {
  auto user = text_member(answer, "userId");
  if (!user) return fail(std::string(kUnexpected));
  Stored stored{*user, std::nullopt};
  const json::Json* allowed = member(answer, "allowed");
  auto nonce = text_member(answer, "nonce");
  auto proof = text_member(answer, "proof");
  if (allowed && allowed->is_boolean() && allowed->get<bool>() && nonce && lower_hex(*nonce, 64) && proof)
    stored.saved = std::make_pair(*nonce, *proof);
  return stored;
}

bool same_key(const json::Json& allow, const TerminalKey& key) {
  return text_member(allow, "kind") == std::string(kind_text(key.kind)) && text_member(allow, "cli") == key.cli &&
         text_member(allow, "folder") == key.folder;
}

// A new allow must still be unproved: an absent or null proof passes, any other value fails, as
// does an answer for a different kind, CLI or folder.
Result<std::pair<std::string, std::string>> parse_pending(const json::Json& answer, const TerminalKey& key) {
  const json::Json* allow = member(answer, "allow");
  if (!allow || !allow->is_object()) return fail(std::string(kUnexpected));
  auto id = text_member(*allow, "id");
  auto nonce = text_member(*allow, "nonce");
  const json::Json* proof = member(*allow, "proof");
  if (!id || !allow_id(*id) || !nonce || !lower_hex(*nonce, 64) || !same_key(*allow, key) ||
      (proof && !proof->is_null())) {
    return fail(std::string(kUnexpected));
  }
  return std::make_pair(*id, *nonce);
}

Result<void> parse_proved(const json::Json& answer, const TerminalKey& key, std::string_view id,
                          std::string_view nonce, std::string_view proof) {
  const json::Json* allow = member(answer, "allow");
  if (!allow || text_member(*allow, "id") != std::string(id) || text_member(*allow, "nonce") != std::string(nonce) ||
      !same_key(*allow, key) || text_member(*allow, "proof") != std::string(proof)) {
    return fail(std::string(kUnexpected));
  }
  return ok();
}

// For user u1, CLI x and folder /w the message is "u1|terminal_open|x|<nonce>|/w". The order is
// fixed, since stored proofs are recomputed from it, and with the folder last a "|" in a path
// cannot shift the fields before it. The 32-byte digest becomes 64 hex characters.
std::string allow_proof(std::string_view hmac_key, std::string_view user_id, const TerminalKey& key,
                        std::string_view nonce) {
  std::string message = std::string(user_id) + "|" + std::string(kind_text(key.kind)) + "|" + key.cli + "|" +
                        std::string(nonce) + "|" + key.folder;
  auto digest = crypto::hmac_sha256(hmac_key, message);
  return encoding::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The proof is recomputed from the local key, so the service's "allowed" alone is not enough: a
// proof made for /a fails for /b, or under another device's key.
bool proof_matches(std::string_view hmac_key, std::string_view user_id, const TerminalKey& key,
                   std::string_view nonce, std::string_view proof) {
  return crypto::equal(allow_proof(hmac_key, user_id, key, nonce), proof);
}

// ---- The desktop's neighbours

GateNeighbours desktop_gate_neighbours() {
  GateNeighbours links;
  links.allow_key = [](bool create) -> Result<std::optional<AllowKeyView>> {
    auto loaded = keychain::terminal_allow_key(create);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return std::optional<AllowKeyView>();
    const auto& key = **loaded;
    // The length is passed because key bytes may be zero, where a conversion from a C string would
    // stop.
    return std::optional<AllowKeyView>(AllowKeyView{
        std::string(reinterpret_cast<const char*>(key.hmac_key.data()), key.hmac_key.size()), key.device_id()});
  };
  links.ask = [](shell::App& app, std::string text, bool offer_always) -> asio::awaitable<Result<int>> {
    auto answer = co_await ask_approval(app, ApprovalDialog::terminal, std::move(text), offer_always);
    if (!answer) co_return Result<int>(fail(answer.error()));
    // terminal_answer reads these numbers as 1 once, 2 for the session and 3 always, so the
    // dialog's answer values must keep them.
    co_return Result<int>(static_cast<int>(*answer));
  };
  links.notice = [](shell::App& app, std::string title, std::string text) {
    (void)post_notice(app, std::move(title), std::move(text));
  };
  return links;
}

// ---- The gate

namespace {


// The state of one decision, living in terminal_gate's frame while the coroutines it is passed to
// are suspended. The referenced objects must outlive it; `device_id` may be set late, by
// save_allow.
struct Gate {
  shell::App& app;
  runtime::Runtime& runtime;
  Approvals& approvals;
  const GateNeighbours& links;
  TerminalKey key;
  std::chrono::steady_clock::time_point start;
  std::optional<std::string> device_id;

  Result<std::optional<AllowKeyView>> allow_key(bool create) const {
    if (!links.allow_key) return std::optional<AllowKeyView>();
    return links.allow_key(create);
  }

  // One service request on the blocking pool within `limit`; "Corvinex did not answer" past it.
  asio::awaitable<Result<json::Json>> request(std::string path, std::optional<json::Json> body,
                                              std::chrono::milliseconds limit) {
    // The closure owns its path and body, because the pool may still be running it after the
    // deadline has let this coroutine go on.
    auto work = [app = &app, path = std::move(path), body = std::move(body)] {
      return initiative::api(*app, path, body);
    };
    auto answer = co_await runtime::with_deadline(runtime.spawn_blocking(std::move(work)), limit);
    // There are three layers: the deadline, the pool task and the call's own result. The first two
    // both read as no answer; an error from the service call is passed on unchanged.
    if (!answer || !*answer) co_return fail(std::string(kNoAnswer));
    co_return std::move(**answer);
  }

  asio::awaitable<Result<Stored>> check() {
    auto answer = co_await request(std::string(kAllows) + "/check", body_for(key, device_id), links.limits.check);
    if (!answer) co_return fail(answer.error());
    co_return parse_stored(*answer);
  }
};

// `warning` accompanies only a successful outcome: the terminal may open, but "Always allow" was
// not saved.
struct Answer {
  Result<void> outcome = ok();
  std::optional<std::string> warning;
};

// Create and proof, both within the save limit.
asio::awaitable<Result<void>> save_allow_via(Gate& gate, const std::function<std::string(std::string_view)>& prove,
                                             std::string device) {
  // One pool task makes both requests, so a single deadline covers them. Everything is captured by
  // copy except the app, as the task may outlast this coroutine's wait.
  auto work = [app = &gate.app, key = gate.key, prove, device]() -> Result<void> {
    auto created = TRY(initiative::api(*app, kAllows, body_for(key, device)));
    auto [id, nonce] = TRY(parse_pending(created, key));
    std::string proof = prove(nonce);
    json::Json body = {{"proof", proof}};
    auto proved = TRY(initiative::api(*app, std::string(kAllows) + "/" + id + "/proof", body));
    return parse_proved(proved, key, id, nonce, proof);
  };
  auto answer = co_await runtime::with_deadline(gate.runtime.spawn_blocking(std::move(work)), gate.links.limits.save);
  if (!answer || !*answer) co_return fail(std::string(kNoAnswer));
  co_return std::move(**answer);
}

// After a failed save: whether the service holds the allow after all.
asio::awaitable<Result<void>> reconcile_save(Gate& gate, const std::string& user_id,
                                             const std::function<std::string(std::string_view)>& prove) {
  auto stored = co_await gate.check();
  if (!stored || stored->user_id != user_id)
    co_return fail("Corvinex could not verify whether the approval was saved to your account.");
  // The proof is recomputed over the nonce the service now holds, which need not be the one from
  // the failed attempt.
  if (!stored->saved || !crypto::equal(prove(stored->saved->first), stored->saved->second))
    co_return fail("The follow-up check found no usable saved approval for this device.");
  co_return ok();
}

// "Always allow": the reason it could not be saved, or nothing when it was.
asio::awaitable<std::optional<std::string>> save_allow(Gate& gate, const std::optional<std::string>& user_id) {
  // Only here may a key be created, once the user has chosen to allow always; the other loads pass
  // false.
  auto created = gate.allow_key(true);
  if (!user_id) co_return std::string("could not confirm who is signed in");
  if (!created) co_return created.error();
  if (!*created) co_return std::string("no keychain key");
  std::string hmac = (**created).hmac_key;
  auto prove = [user = *user_id, key = gate.key, hmac](std::string_view nonce) {
    return allow_proof(hmac, user, key, nonce);
  };
  auto loaded = gate.allow_key(false);
  if (!loaded) co_return loaded.error();
  if (!*loaded) co_return std::string("no keychain key");
  // The follow-up check asks about this device too.
  gate.device_id = (**loaded).device_id;
  auto saved = co_await save_allow_via(gate, prove, (**loaded).device_id);
  if (saved) co_return std::nullopt;
  // A failed save is not final: the service may have stored the proof although its answer came too
  // late. If the check finds it, the save counts as done.
  auto follow_up = co_await reconcile_save(gate, *user_id, prove);
  if (follow_up) co_return std::nullopt;
  co_return saved.error() + ". " + follow_up.error();
}

asio::awaitable<Answer> terminal_answer(Gate& gate, const std::string& text) {
  const TerminalKey& key = gate.key;
  std::optional<Decision> decision;
  // A lock that cannot be taken counts as nothing remembered, so the decision moves on to the next
  // source.
  if (auto remembered = gate.approvals.session_terminals.lock(); remembered && (**remembered).contains(key))
    decision = Decision::session_remembered;

  std::optional<std::string> user_id;
  // Setup neither looks for a saved allow nor offers one; it can be remembered for the session at
  // most.
  if (!decision && key.kind == kTerminalOpen) {
    auto stored = co_await gate.check();
    if (stored) {
      // Kept even when nothing is saved, since save_allow signs over it. If the check failed it
      // stays empty, and "Always allow" then ends as allow_always_unsaved.
      user_id = stored->user_id;
      if (stored->saved) {
        auto loaded = gate.allow_key(false);
        if (loaded && *loaded &&
            proof_matches((**loaded).hmac_key, stored->user_id, key, stored->saved->first, stored->saved->second)) {
          decision = Decision::always_remembered;
        }
      }
    }
  }

  std::optional<std::string> warning;
  if (!decision) {
    bool offer = key.kind == kTerminalOpen;
    Result<int> answered = fail(std::string("Approval unavailable"));
    if (gate.links.ask) answered = co_await gate.links.ask(gate.app, text, offer);
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gate.start);
    // The time runs from the start of terminal_gate, so loading the key and the account check use
    // up part of the budget. Past it even a "yes" becomes deny_expired, before a failed dialog is
    // considered.
    bool in_time = elapsed < gate.links.limits.budget;
    // Without the offer, an answer of 3 falls through to the last branch and is denied.
    if (offer && in_time && answered && *answered == 3) {
      warning = co_await save_allow(gate, user_id);
      decision = warning ? Decision::allow_always_unsaved : Decision::allow_always;
    } else if (!in_time) {
      decision = Decision::deny_expired;
    } else if (!answered) {
      decision = Decision::deny_error;
    } else if (*answered == 1) {
      decision = Decision::allow_once;
    } else if (*answered == 2) {
      decision = Decision::allow_session;
    } else {
      decision = Decision::deny;
    }
  }

  std::string command = std::string(kind_text(key.kind)) + " " + key.cli + " in " + key.folder;
  auto finished = finish(gate.approvals, gate.app.data_dir(), "terminal", kind_text(key.kind), command,
                         ActionClass::terminal, *decision);
  if (!finished) co_return Answer{fail(finished.error()), std::nullopt};
  // Remembered only after finish succeeded, so an allow whose audit failed is asked for again next
  // time.
  if (*decision == Decision::allow_session) {
    if (auto remembered = gate.approvals.session_terminals.lock()) (**remembered).insert(key);
  }
  co_return Answer{ok(), *decision == Decision::allow_always_unsaved ? warning : std::nullopt};
}

}  // namespace

asio::awaitable<Result<std::string>> terminal_gate(shell::App& app, TerminalKey key, std::string text) {
  auto start = std::chrono::steady_clock::now();
  auto* approvals = app.try_state<Approvals>();
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!approvals || !runtime) co_return fail("Approval state unavailable");
  Deciding::Held deciding(approvals->deciding);
  // Gate keeps a reference, so the empty fallback must outlive this call. With no hooks there is
  // no key and no dialog, and an open without a session allow ends in deny_error.
  static const GateNeighbours kNone;
  const auto* registered = app.try_state<GateNeighbours>();
  Gate gate{app, *runtime, *approvals, registered ? *registered : kNone, std::move(key), start, std::nullopt};
  auto loaded = gate.allow_key(false);
  // A failed load is not an error here: the check then goes out without a device id and can still
  // tell who is signed in.
  if (gate.key.kind == kTerminalOpen && loaded && *loaded) gate.device_id = (**loaded).device_id;

  Answer answer = co_await terminal_answer(gate, text);
  if (answer.warning) {
    std::string notice = "Corvinex allowed this terminal to open. It could not confirm \"Always allow\" for " +
                         gate.key.cli + " in \u2039" + gate.key.folder + "\u203a. " + *answer.warning;
    if (gate.links.notice) gate.links.notice(app, std::string(kNoticeTitle), std::move(notice));
  }
  if (!answer.outcome) co_return fail(answer.outcome.error());
  co_return gate.key.folder;
}

}  // namespace corvinex::approval
