// Network decisions and the approval proxy's handler: whether a sandboxed agent may open a connection to a
// destination, with equal requests of one session waiting for one decision instead of asking again.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "approval/approval.hpp"
#include "approval/approval_proxy.hpp"
#include "base/result.hpp"
#include "grants/grants.hpp"
#include "shell/shell.hpp"

namespace corvinex::approval {

// Decides one connection request ("CONNECT host:port") of a session, audits it and answers: success when
// allowed, "Denied on this device" for a refusal, or an audit error. Each request writes exactly one audit
// line; only the request that leads for its (session, command) pair asks the user.
asio::awaitable<Result<void>> decide_network(shell::App& app, std::string session, std::string command,
                                             std::optional<std::string> agent);

// Held by the leading request while its key is pending. Dropped while armed, it removes the pending entry
// (under the network lock, even a poisoned one) and so releases every follower with a refusal.
class PendingNetwork {
 public:
  PendingNetwork(Approvals& approvals, NetworkKey key) : approvals_(&approvals), key_(std::move(key)) {}
  PendingNetwork(const PendingNetwork&) = delete;
  PendingNetwork& operator=(const PendingNetwork&) = delete;
  ~PendingNetwork();
  void disarm() { armed_ = false; }

 private:
  Approvals* approvals_;
  NetworkKey key_;
  bool armed_ = true;
};

// Around the approval cards posted for one question (the chat card, and for an action also the terminal
// card): dropped before it was disarmed (the decision was abandoned), it settles them as not allowed.
class SettleOnDrop {
 public:
  SettleOnDrop(shell::App& app, std::optional<std::uint64_t> card, std::string session, std::string command,
               std::optional<std::string> terminal_card = std::nullopt)
      : app_(&app), card_(card), terminal_card_(std::move(terminal_card)), session_(std::move(session)),
        command_(std::move(command)) {}
  SettleOnDrop(const SettleOnDrop&) = delete;
  SettleOnDrop& operator=(const SettleOnDrop&) = delete;
  ~SettleOnDrop();
  // Settles the cards with the decision's outcome and disarms the guard.
  void settle(bool allowed);

 private:
  shell::App* app_;
  std::optional<std::uint64_t> card_;
  std::optional<std::string> terminal_card_;
  std::string session_;
  std::string command_;
};

// The handler of a launch's approval proxy: "TOOL" through `authorize`, "CONNECT" through `decide_network`,
// "DENY_HTTP" audited as refused. It blocks the calling proxy thread while the decision runs as a task.
ProxyHandler proxy_handler(shell::App& app, std::string session, std::filesystem::path folder,
                           std::vector<FolderGrant> grants, std::optional<std::string> agent);

// Starts the approval proxy of one sandboxed launch, deciding with `proxy_handler` and waiting at most
// 600 seconds for each decision. Fails with the proxy's start messages.
Result<Proxy> network_proxy(shell::App& app, std::string session, std::filesystem::path folder,
                            std::vector<FolderGrant> grants, std::optional<std::string> agent);

}  // namespace corvinex::approval
