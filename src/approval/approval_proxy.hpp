// The approval proxy of one sandboxed launch: an HTTP/1.1 server on the launch's own socket that asks before
// a tool call runs (the hook endpoint "/tool") and before an outbound HTTPS connection opens (CONNECT
// tunnels).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/fd.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"

namespace corvinex::approval {

// Decides one request: (kind "TOOL", "CONNECT" or "DENY_HTTP", payload) -> allowed. Called from several
// worker threads at once; it may block while the user is asked.
using ProxyHandler = std::function<bool(const std::string& kind, const std::string& payload)>;

// How long a launch's proxy waits for one decision.
inline constexpr std::chrono::milliseconds kDecisionWait = std::chrono::seconds(600);

// The places of one proxy's connections. A connection first waits for its request head in a place of its own,
// read by the accept thread, which every connection passes through; when all of those are taken, the one that
// has waited longest is closed without an answer, so that silent connections hold no place against a request
// that arrives whole. Then a tool call takes one of the hook's places and everything else (tunnels above all)
// one of the others, each with a thread of its own: tunnels, however many stay open, never take the places of
// tool calls, and a tool call that finds the hook's places taken is answered "deny" at once, so every tool
// call gets its decision. A request that finds the other places taken is closed without an answer. A place is
// given back once its connection's thread and the decision or name lookup that it started have all ended.
inline constexpr std::size_t kMaxConnections = 128;  // tunnels and other requests served at once
inline constexpr std::size_t kHookPlaces = 32;       // tool calls waiting on their decision at once
inline constexpr std::size_t kHeadPlaces = 128;      // connections whose request head is still coming

// What one proxy holds at most, however many connections arrive: the accept thread, and per place of the
// hook's or the others' its connection's thread and a decision or name lookup; a descriptor per place, and a
// second for a tunnel's server (or the name lookup's), besides the listeners it was handed.
inline constexpr std::size_t kMaxThreads = 1 + 2 * (kHookPlaces + kMaxConnections);
inline constexpr std::size_t kMaxDescriptors = kHeadPlaces + kHookPlaces + 2 * kMaxConnections;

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

struct ProxyState;

// The handle a launch keeps. The proxy listens on nothing of its own: it serves only the listeners it is
// handed (the launch's unix socket, which only the launch's sandbox and its user reach), so no other account
// and no web page can reach it through a port of the host. Setting `stop` ends acceptance; decisions still
// waiting then answer "deny", requests of connections accepted before are refused without asking the handler,
// and open tunnels run until they end by themselves.
struct Proxy {
  std::shared_ptr<std::atomic<bool>> stop;
  // The proxy's port inside the launch's sandbox, where the relay listens on 127.0.0.1 in the sandbox's own
  // network and carries each connection to the launch's socket. Nothing listens on it on the host.
  std::uint16_t port = 0;
  // What the proxy's threads share; empty in a handle that `start` did not make.
  std::shared_ptr<ProxyState> state;

  // Draws the port and starts the accept thread, which takes connections once `serve` hands it a listener.
  // `wait` bounds each decision. Fails with "Cannot start approval proxy".
  static Result<Proxy> start(ProxyHandler handler, std::chrono::milliseconds wait, ProxyTimes times = {});

  // Serves the connections of one more listening socket, all of them in the same places, until `stop` is set.
  // "Cannot start approval proxy" when the proxy is not running.
  Result<void> serve(Fd listener) const;
};

// Points every proxy variable of a child's environment at the proxy on `port` of the child's loopback and
// clears both no-proxy lists, replacing any value the command already had.
void proxy_env(proc::Command& command, std::uint16_t port);

}  // namespace corvinex::approval
