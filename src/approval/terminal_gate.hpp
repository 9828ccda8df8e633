// The terminal gate: whether the user lets a vendor CLI (or the service's setup line) run in a folder, from an
// allow remembered for this run, an "Always allow" saved to the account that only this machine can prove, or
// a native dialog; every decision audited. Also the saved allows' requests, answers and proofs.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "approval/approval.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::approval {

inline constexpr std::uint8_t kTerminalOpen = 0;
inline constexpr std::uint8_t kTerminalSetup = 1;

// "terminal_open" / "terminal_setup".
std::string_view kind_text(std::uint8_t kind);

// The key of an ordinary terminal: the folder's real path as text, no setup line.
TerminalKey terminal_key(std::uint8_t kind, Vendor vendor, const std::filesystem::path& folder);
// The key of a setup terminal, with its exact line.
TerminalKey setup_key(Vendor vendor, const std::filesystem::path& folder, std::string line);

// The allow body: "cli", "deviceId" (when given), "folder", "kind"; never the setup line.
json::Json body_for(const TerminalKey& key, const std::optional<std::string>& device_id);

// A check answer: the signed-in user and, for a saved allow, its nonce and proof.
struct Stored {
  std::string user_id;
  std::optional<std::pair<std::string, std::string>> saved;  // (nonce, proof)
};
Result<Stored> parse_stored(const json::Json& answer);
// A create answer against the key: (allow id, nonce).
Result<std::pair<std::string, std::string>> parse_pending(const json::Json& answer, const TerminalKey& key);
// A proof answer: the same allow, now carrying `proof`.
Result<void> parse_proved(const json::Json& answer, const TerminalKey& key, std::string_view id,
                          std::string_view nonce, std::string_view proof);
// Whether an allow record names the key's kind, CLI and folder.
bool same_key(const json::Json& allow, const TerminalKey& key);

// HMAC-SHA256 under `hmac_key` of "user|kind|cli|nonce|folder", lower-case hexadecimal.
std::string allow_proof(std::string_view hmac_key, std::string_view user_id, const TerminalKey& key,
                        std::string_view nonce);
// Recomputes the proof and compares it in constant time.
bool proof_matches(std::string_view hmac_key, std::string_view user_id, const TerminalKey& key,
                   std::string_view nonce, std::string_view proof);

// The gate's time limits, in one place so that a test can shorten them.
struct GateLimits {
  std::chrono::seconds budget{600};
  std::chrono::milliseconds check{5000};
  std::chrono::milliseconds save{10000};
};

// The terminal allow key as the gate uses it: the 32 HMAC key bytes and the device id text.
struct AllowKeyView {
  std::string hmac_key;
  std::string device_id;
};

// What the gate asks of the dialogs and the keychain. Start-up registers one filled with the approval dialog
// bridge, the notice and the keychain's allow key; an entry that is missing answers as a refusal would (the
// dialog fails, no key is there, no notice is shown).
struct GateNeighbours {
  // Loads the allow key; with `create`, makes one when none is stored.
  std::function<Result<std::optional<AllowKeyView>>(bool create)> allow_key;
  // The terminal approval dialog on the main thread: 0 deny, 1 allow once, 2 for this session, 3 always
  // allow (only when offered); a message when it could not be shown or answered in time.
  std::function<asio::awaitable<Result<int>>(shell::App& app, std::string text, bool offer_always)> ask;
  // Posts an informational notice without waiting for it.
  std::function<void(shell::App& app, std::string title, std::string text)> notice;
  GateLimits limits;
};

// The desktop's own: the terminal approval dialog through the dialog bridge, its notices, and the allow key
// in the keychain. Start-up registers them as the application's GateNeighbours.
GateNeighbours desktop_gate_neighbours();

// Awaited on the runtime: the key's folder text when allowed, else the refusal ("Denied on this device", or
// the audit's error).
asio::awaitable<Result<std::string>> terminal_gate(shell::App& app, TerminalKey key, std::string text);

}  // namespace corvinex::approval
