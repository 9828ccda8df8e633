// The approval proxy of one sandboxed launch: a loopback HTTP/1.1 listener that asks before a tool call runs
// (the hook endpoint "/tool") and before an outbound HTTPS connection opens (CONNECT tunnels).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/proc.hpp"
#include "base/result.hpp"

namespace corvinex::approval {

// Decides one request: (kind "TOOL", "CONNECT" or "DENY_HTTP", payload) -> allowed. Called from several
// worker threads at once; it may block while the user is asked.
using ProxyHandler = std::function<bool(const std::string& kind, const std::string& payload)>;

// How long a launch's proxy waits for one decision.
inline constexpr std::chrono::milliseconds kDecisionWait = std::chrono::seconds(600);

// The places of one proxy's connections. A connection first waits for its request head in a place of its own;
// when all of those are taken, the one that has waited longest is closed without an answer, so that silent
// connections hold no place against a request that arrives whole. Then a tool call takes one of the hook's
// places and everything else (tunnels above all) one of the others: tunnels, however many stay open, never
// take the places of tool calls, and a tool call that finds the hook's places taken is answered "deny" at
// once, so every tool call gets its decision. A request that finds the other places taken is closed without
// an answer.
inline constexpr std::size_t kMaxConnections = 128;  // tunnels and other requests served at once
inline constexpr std::size_t kHookPlaces = 32;       // tool calls waiting on their decision at once
inline constexpr std::size_t kHeadPlaces = 128;      // connections whose request head is still coming

// The proxy's own time limits, in one place so that tests can shorten them.
struct ProxyTimes {
  // The whole request head must arrive within this from the accept, then the whole hook body within this
  // again; each answer must be written within it.
  std::chrono::milliseconds io = std::chrono::seconds(10);
  // A tunnel ends once neither direction has moved for this long.
  std::chrono::milliseconds tunnel_idle = std::chrono::seconds(60);
  // The longest the accept thread waits before it looks at `stop` again.
  std::chrono::milliseconds accept_pause = std::chrono::milliseconds(20);
  // Resolving a tunnel's host and connecting to it, all its addresses together.
  std::chrono::milliseconds upstream = std::chrono::seconds(10);
  // After the answer, what the client still sends is read and dropped for at most this long before the
  // connection closes, so that unread input does not turn the close into a reset.
  std::chrono::milliseconds drain = std::chrono::seconds(1);
};

// The handle a launch keeps. Setting `stop` ends acceptance; decisions still waiting then answer "deny",
// requests of connections accepted before are refused without asking the handler, and open tunnels run until
// they end by themselves.
struct Proxy {
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint16_t port = 0;

  // Binds 127.0.0.1 on a port of the system's choosing and starts the accept thread. `wait` bounds each
  // decision. Fails with "Cannot bind approval proxy" or "Cannot start approval proxy".
  static Result<Proxy> start(ProxyHandler handler, std::chrono::milliseconds wait, ProxyTimes times = {});
};

// Points every proxy variable of a child's environment at the proxy on `port` and clears both no-proxy lists,
// replacing any value the command already had.
void proxy_env(proc::Command& command, std::uint16_t port);

}  // namespace corvinex::approval
