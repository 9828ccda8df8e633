/*
 * Keeps the registry of proposals and running CLI sessions behind one lock and carries out the
 * page's commands on it. The read_ functions turn JSON into typed requests; the commands then
 * check the calling window and the values before they lock the registry. A pending proposal
 * becomes a child process with piped input in start_current, and its session leaves the map
 * through kill, a scope switch or reap_at_eof. Functions that take Inner expect the caller to hold
 * the lock already. Input is written, and a child at end of output is waited for, after the lock
 * is released, while kill and scope switches reap under it.
 */
#include "agent/agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "approval/approval.hpp"

namespace corvinex::agent {
namespace {

// The limit counts bytes, so an identifier with multi-byte characters reaches it with fewer
// characters.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIdBytes;
}

Result<std::string> string_field(const json::Json& value, std::string_view name) {
  if (!value.is_string()) return fail("invalid type for `" + std::string(name) + "`, expected a string");
  return value.get<std::string>();
}

Result<std::uint16_t> u16_field(const json::Json& value, std::string_view name) {
  auto v = json::as_uint(value);
  // Checked before the cast: 65535 passes, while 65536 would otherwise wrap to 0.
  if (!v || *v > UINT16_MAX) return fail("invalid value for `" + std::string(name) + "`, expected a u16");
  return static_cast<std::uint16_t>(*v);
}

// Callers index the result by a key's position in `keys`, so a key list and the f[n] uses after it
// must change together.
Result<std::vector<const json::Json*>> fields(const json::Json& value,
                                              std::initializer_list<std::string_view> keys) {
  auto found = json::record(value, keys);
  if (!found) return fail("invalid request record");
  return std::move(*found);
}

}  // namespace

void forget_approvals(shell::App& app, std::string_view proposal_id) {
  // An app without the Approvals state has nothing to forget, so this does nothing.
  if (auto* approvals = app.try_state<approval::Approvals>()) approvals->forget(proposal_id);
}

// ---- Registry ----

json::Ordered Proposal::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["id"] = id;
  out["title"] = title;
  out["vendor"] = json_name(vendor);
  out["status"] = status == ProposalStatus::Pending ? "PENDING" : "STARTED";
  return out;
}

SessionInput::SessionInput(Fd pipe) : pipe_(std::move(pipe)) {
  // Non-blocking, so a full pipe gives EAGAIN and write_line can wait with a deadline; a blocking
  // write would ignore it. The existing flags are read first so that they are kept.
  if (pipe_) ::fcntl(pipe_.get(), F_SETFL, ::fcntl(pipe_.get(), F_GETFL) | O_NONBLOCK);
}

// The mutex is held for the whole line, so two lines can't mix in the pipe. The deadline matters
// once the pipe is full. If 4096 bytes of a 6000-byte line fit, `written` becomes 4096, the next
// write gives EAGAIN, and the loop waits for room for the other 1904.
Result<void> SessionInput::write_line(std::string_view line, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (!pipe_) return fail("Session input closed");
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(pipe_.get(), line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pipe_.get(), POLLOUT, 0};
      // A poll that times out returns 0 and also continues: the write is tried once more, and if
      // the pipe is still full no time is left and the line fails.
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) >= 0) continue;
    }
    // With nothing written the pipe stays open, so a later line can still be tried.
    if (written > 0) pipe_.reset();  // half a line would corrupt every later message
    return fail("Session input failed");
  }
  return ok();
}

Session::~Session() {
  // Kill and reap first (the Child never signals a reaped process), then close the input, then release the
  // launch (a member, destroyed after this body).
  child.reset();
  // Drops this session's share only. A write still in progress holds its own, and the pipe closes
  // when the last holder lets go.
  input.reset();
}

json::Ordered session_row(const std::string& id, const Session& session) {
  json::Ordered row = json::Ordered::object();
  row["session"] = id;
  row["initiative"] = session.initiative;
  row["vendor"] = display_name(session.vendor);
  row["scope"] = initiative::to_json(session.scope);
  row["agent_id"] = session.agent_id;
  return row;
}

std::vector<json::Ordered> session_rows(const Inner& inner) {
  std::vector<json::Ordered> rows;
  for (const auto& [id, session] : inner.sessions) rows.push_back(session_row(id, session));
  return rows;
}

// Ends the sessions outside `scope`, or every session when it is empty, and returns their session
// and proposal ids so that the caller can forget the approvals. With sessions in scopes A, B and
// A, switching to A erases the second and returns one pair.
std::vector<std::pair<std::string, std::string>> switch_scope(Inner& inner,
                                                              const std::optional<Scope>& scope) {
  std::vector<std::pair<std::string, std::string>> ended;
  for (auto it = inner.sessions.begin(); it != inner.sessions.end();) {
    if (scope && it->second.scope == *scope) {
      ++it;
      continue;
    }
    // Both ids are copied first, because the erase destroys the entry that holds them.
    ended.emplace_back(it->first, it->second.proposal_id);
    it = inner.sessions.erase(it);  // kills, reaps and releases while the registry stays locked
  }
  return ended;
}

// A bad id, an overlong title or a full registry is dropped silently, without a push. A known id
// keeps its entry, since try_emplace doesn't overwrite: a started proposal can't fall back to
// pending this way.
void propose(shell::App& app, std::string_view id, std::string_view title) {
  if (!valid_id(id) || title.size() > kMaxTitleBytes) return;
  auto* sessions = app.try_state<Sessions>();
  if (!sessions) return;
  if (auto inner = sessions->inner.lock()) {
    if ((*inner)->proposals.size() >= kMaxProposals) return;
    (*inner)->proposals.try_emplace(std::string(id), Proposal{std::string(id), std::string(title)});
  }
  // Called after the guard's block has ended, because publish takes the same lock.
  publish(app);
}

void publish(shell::App& app) {
  auto* sessions = app.try_state<Sessions>();
  if (!sessions) return;
  // The registry stays locked until the script is posted, so a push always shows one state of the map.
  std::optional<Guarded<Inner>::Guard> held;
  push_built(app, "window.renderProposals", [&]() -> std::optional<std::string> {
    auto inner = sessions->inner.lock();
    if (!inner) return std::nullopt;
    json::Ordered list = json::Ordered::array();
    for (const auto& [id, proposal] : (*inner)->proposals) list.push_back(proposal.to_json());
    // Moved out last, once the list is built: `held` outlives the builder and frees the registry
    // when publish returns.
    held.emplace(std::move(*inner));
    return json::dump(list);
  });
}

// ---- Session commands ----

Result<InputRequest> read_input_request(const json::Json& value) {
  auto f = TRY(fields(value, {"session_id", "input"}));
  auto session_id = TRY(string_field(*f[0], "session_id"));
  auto input = TRY(string_field(*f[1], "input"));
  return InputRequest{std::move(session_id), std::move(input)};
}

Result<KillRequest> read_kill_request(const json::Json& value) {
  auto f = TRY(fields(value, {"session_id"}));
  return KillRequest{TRY(string_field(*f[0], "session_id"))};
}

Result<ResizeRequest> read_resize_request(const json::Json& value) {
  auto f = TRY(fields(value, {"session_id", "cols", "rows"}));
  auto session_id = TRY(string_field(*f[0], "session_id"));
  auto cols = TRY(u16_field(*f[1], "cols"));
  auto rows = TRY(u16_field(*f[2], "rows"));
  return ResizeRequest{std::move(session_id), cols, rows};
}

Result<SelectRequest> read_select_request(const json::Json& value) {
  // "scope" alone may be missing or null.
  if (value.is_object() && value.empty()) return SelectRequest{};
  auto f = TRY(fields(value, {"scope"}));
  // Null gives the same request as an empty object: no scope, on which switch_scope ends every
  // session.
  if (f[0]->is_null()) return SelectRequest{};
  return SelectRequest{TRY(initiative::read_scope(*f[0]))};
}

Result<SpawnRequest> read_spawn_request(const json::Json& value) {
  auto f = TRY(fields(value, {"proposal_id", "agent_id", "vendor", "scope"}));
  auto proposal_id = TRY(string_field(*f[0], "proposal_id"));
  auto agent_id = TRY(string_field(*f[1], "agent_id"));
  auto vendor = read_vendor(*f[2]);
  if (!vendor) return fail(vendor.error());
  auto scope = TRY(initiative::read_scope(*f[3]));
  return SpawnRequest{std::move(proposal_id), std::move(agent_id), *vendor, std::move(scope)};
}

// The input "hi" becomes an object whose "message" holds content "hi" and role "user", followed by
// a newline. Line breaks inside the input are escaped by JSON, so they can't end the message
// early.
std::string input_line(std::string_view input) {
  json::Ordered message = json::Ordered::object();
  message["content"] = std::string(input);
  message["role"] = "user";
  json::Ordered line = json::Ordered::object();
  line["message"] = std::move(message);
  line["type"] = "user";
  return json::dump(line) + "\n";
}

Result<json::Ordered> list_sessions(shell::Window& caller, Sessions& sessions) {
  TRY(guard(caller));
  auto inner = TRY(sessions.inner.lock());
  return json::Ordered(session_rows(*inner));
}

Result<json::Ordered> kill(shell::Window& caller, shell::App& app, Sessions& sessions,
                           const KillRequest& request) {
  TRY(guard(caller));
  if (!valid_id(request.session_id)) return fail("Invalid identifier");
  auto inner = TRY(sessions.inner.lock());
  // The session leaves the map before it is stopped, so it is gone from the registry even when a
  // step below fails. The node is destroyed before the guard, so its teardown finishes under the
  // lock.
  auto node = inner->sessions.extract(request.session_id);
  if (!node) return fail("Unknown session");
  Session& session = node.mapped();
  if (session.child) {
    if (!session.child->kill(SIGKILL)) return fail("Could not stop session");
    // Success is reported only after the wait, when no zombie process is left.
    if (!session.child->wait()) return fail("Could not reap session");
  }
  forget_approvals(app, session.proposal_id);
  return json::Ordered(nullptr);
}

Result<json::Ordered> resize(shell::Window& caller, Sessions& sessions, const ResizeRequest& request) {
  TRY(guard(caller));
  if (!valid_id(request.session_id)) return fail("Invalid identifier");
  // 500 by 300 still passes; 0 or 501 columns is refused before the registry is locked.
  if (request.cols < 1 || request.cols > 500 || request.rows < 1 || request.rows > 300)
    return fail("Invalid terminal dimensions");
  auto inner = TRY(sessions.inner.lock());
  if (inner->sessions.count(request.session_id)) return fail("PTY resize requires P1.2 terminal transport");
  return fail("Unknown session");
}

Result<json::Ordered> select_scope(shell::Window& caller, shell::App& app, Sessions& sessions,
                                   const SelectRequest& request) {
  TRY(guard(caller));
  std::vector<std::pair<std::string, std::string>> ended;
  {
    auto inner = TRY(sessions.inner.lock());
    // Set under the same lock that ends the old sessions, so a start still waiting for the lock
    // with the old scope is refused by start_current.
    inner->current = request.scope;
    ended = switch_scope(*inner, request.scope);
  }
  json::Ordered ids = json::Ordered::array();
  for (const auto& [session_id, proposal_id] : ended) {
    forget_approvals(app, proposal_id);
    ids.push_back(session_id);
  }
  return ids;
}

Result<std::shared_ptr<SessionInput>> input_for(shell::Window& caller, Sessions& sessions,
                                                const InputRequest& request) {
  TRY(guard(caller));
  if (!valid_id(request.session_id)) return fail("Invalid identifier");
  if (request.input.empty() || request.input.size() > kMaxInputBytes)
    return fail("Input must be 1\u20138192 bytes");
  {
    auto inner = TRY(sessions.inner.lock());
    if (!inner->sessions.count(request.session_id)) return fail("Unknown session");
  }
  // The first lock is released by now and the session may have ended since, so the caller and the
  // session are checked again and the input is taken from this second lookup. The returned pointer
  // keeps it alive after the session is erased.
  TRY(guard(caller));
  auto inner = TRY(sessions.inner.lock());
  auto it = inner->sessions.find(request.session_id);
  if (it == inner->sessions.end()) return fail("Unknown session");
  if (!it->second.input) return fail("Session input closed");
  return it->second.input;
}

// The caller and the request are taken by value because the coroutine can outlive its caller's
// arguments; `app` and `sessions` are references and must outlive it.
asio::awaitable<Result<json::Ordered>> write_input(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                   Sessions& sessions, InputRequest request) {
  auto input = input_for(*caller, sessions, request);
  if (!input) co_return fail(input.error());
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return fail("Session input failed");
  const auto limit = sessions.input_timeout;
  // Fixed before waiting for the turn, so both waits share one limit: with 5 seconds, a turn that
  // takes 3 leaves 2 for the write.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Written without the registry lock, and waiting for the turn without a thread: a CLI that stops reading
  // must freeze neither the other commands nor the blocking pool.
  auto turn = co_await (*input)->turn.lock(limit);
  if (!turn) co_return fail("Session input failed");
  // The work owns the line and a share of the input, so a session that ends meanwhile doesn't
  // leave it with dangling data.
  auto work = [input = *input, line = input_line(request.input), deadline] {
    return input->write_line(line, deadline);
  };
  auto written = co_await runtime->spawn_blocking(std::move(work));
  // Two layers can fail: the outer result is about running the work, the inner one is write_line's
  // own.
  if (!written) co_return fail("Session input failed");
  if (!*written) co_return fail(written->error());
  co_return json::Ordered(nullptr);
}

// ---- Starting and ending a session ----

Result<Started> start_current(Inner& inner, shell::App& app, std::string_view label, std::string_view url,
                              const SpawnRequest& request, const proc::Command& command) {
  // Every refusal below goes through here, so a start that fails also drops the proposal's
  // approvals.
  auto refuse = [&](std::string message) -> Result<Started> {
    forget_approvals(app, request.proposal_id);
    return fail(std::move(message));
  };
  // An empty current scope differs from any requested one, so nothing starts until a scope is
  // selected.
  if (inner.current != request.scope) return refuse(std::string(kScopeChanged));
  if (auto allowed = authorized(label, url); !allowed) return refuse(allowed.error());
  if (!valid_id(request.proposal_id)) return refuse("Invalid identifier");
  // Counted in the requested scope: the sessions of other scopes end once this start has succeeded.
  std::size_t running = 0;
  for (const auto& [id, session] : inner.sessions) running += session.scope == request.scope ? 1 : 0;
  if (running >= kMaxSessions) return refuse("Session limit reached");
  auto proposal = inner.proposals.find(request.proposal_id);
  if (proposal == inner.proposals.end()) return refuse("Unknown proposal");
  // The pending check stops a proposal from starting twice, and the vendor must be the one
  // proposed.
  if (proposal->second.status != ProposalStatus::Pending || proposal->second.vendor != request.vendor)
    return refuse(std::string(kNotPending));

  proc::Command piped = command;
  piped.stdin_mode = proc::Stdio::Pipe;
  piped.stdout_mode = proc::Stdio::Pipe;
  // Error output is discarded, so the child can't stall on an error pipe that nobody empties.
  piped.stderr_mode = proc::Stdio::Null;
  // Spawned before anything in the registry changes: if it fails, the sessions of other scopes
  // keep running and the proposal stays pending.
  auto child = proc::spawn(piped);
  if (!child) return refuse("Could not start installed vendor CLI");

  Started started;
  started.ended = switch_scope(inner, request.scope);
  // Incremented before use, so a counter of 0 gives "session-1". Ending a session doesn't lower
  // it, so its id isn't handed out again.
  started.session_id = "session-" + std::to_string(++inner.counter);
  Session session;
  session.proposal_id = request.proposal_id;
  session.agent_id = request.agent_id;
  session.scope = request.scope;
  session.vendor = request.vendor;
  // The input pipe must be taken out before the next line moves the child away.
  session.input = std::make_shared<SessionInput>(std::move(child->stdin_pipe()));
  session.child = std::make_unique<proc::Child>(std::move(*child));
  inner.sessions.emplace(started.session_id, std::move(session));
  // The iterator is still valid here, because switch_scope erases sessions and leaves the
  // proposals alone.
  proposal->second.status = ProposalStatus::Started;
  return started;
}

// Takes the session out of the registry, gives the child `polls` chances to exit by itself, then
// kills it. An empty result means the lock failed or the session was already removed, for example
// by kill. The exit code is empty when the status carries none.
std::optional<std::pair<std::string, std::optional<std::int32_t>>> reap_at_eof(Sessions& sessions,
                                                                              std::string_view session_id,
                                                                              int polls) {
  std::optional<Session> session;
  {
    auto inner = sessions.inner.lock();
    if (!inner) return std::nullopt;
    auto node = (*inner)->sessions.extract(std::string(session_id));
    if (!node) return std::nullopt;
    session.emplace(std::move(node.mapped()));
  }
  // The rest runs without the registry: a CLI that lingers must not hold up every other command.
  std::optional<std::int32_t> code;
  if (session->child) {
    std::optional<proc::ExitStatus> status;
    for (int poll = 0; poll < polls; ++poll) {
      auto polled = session->child->try_wait();
      // A failed poll ends the waiting early and leads to the kill below, as running out of polls
      // does.
      if (!polled) break;
      if (*polled) {
        status = **polled;
        break;
      }
      std::this_thread::sleep_for(kReapPause);
    }
    if (!status) {
      (void)session->child->kill(SIGKILL);
      // Waiting after the kill reaps the child; a process ended by SIGKILL has no exit code, so
      // `code` then stays empty.
      if (auto waited = session->child->wait()) status = *waited;
    }
    if (status && status->code) code = static_cast<std::int32_t>(*status->code);
  }
  // Copied out first, because the reset destroys the session that holds it.
  std::string proposal_id = session->proposal_id;
  session.reset();  // releases the launch
  return std::make_pair(std::move(proposal_id), code);
}

}  // namespace corvinex::agent
