/*
 * Runs an HTTP server on a loopback port in its own thread and answers from data the test can
 * edit. Every route leads through serve(), which records the request, picks the answer (a page, a
 * sign-in refusal, a scripted answer or the endpoint's handler) and passes it to send(), which
 * applies any stalls. One mutex guards the data, scripts, pages and recorded requests, and
 * handlers run while it is held. A second mutex with a condition variable guards only the stopping
 * flag, so that shutdown can end a stall early.
 */
#include "support/fake_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/encoding.hpp"
#include "base/random.hpp"

namespace corvinex::testing {

namespace {

using Answer = FakeService::Answer;

// The form of std::equal with both ends gives false for different lengths. The casts are needed
// because tolower is undefined for negative char values.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

Answer error(int status, const std::string& text) {
  return Answer::json(status, json::Json{{"error", text}});
}

// Malformed JSON gives nothing rather than an error, and the handlers turn that into a 400.
std::optional<json::Json> body_json(const httplib::Request& request) {
  auto parsed = json::parse_strict(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The string member `key` of an object, or nothing.
std::optional<std::string> text(const json::Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

json::Json allow_json(const FakeService::Allow& allow) {
  json::Json out{{"id", allow.id},
                 {"nonce", allow.nonce},
                 {"kind", allow.kind},
                 {"cli", allow.cli},
                 {"folder", allow.folder}};
  // The proof is always present in the answer, as null until one has been stored.
  out["proof"] = allow.proof ? json::Json(*allow.proof) : json::Json(nullptr);
  return out;
}

// Ids of the 8-4-4-4-12 form, numbered.
std::string make_id(FakeService::Data& data) {
  // 36 characters and the closing zero. The number is written in hex: 26 gives
  // "00000000-0000-4000-8000-00000000001a". The caller must hold the lock on the data, which is
  // why handlers call this and not new_id(), which takes that lock itself.
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(data.next_id++));
  return id;
}

// The pointer leads into the agents list, so it is good only while the lock is held and the list
// is not changed. A record without a string "id" never matches.
FakeService::Agent* find_agent(FakeService::Data& data, const std::string& id) {
  for (auto& agent : data.agents) {
    if (text(agent.record, "id") == id) return &agent;
  }
  return nullptr;
}

}  // namespace

Answer Answer::text(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = "text/plain";
  answer.headers = std::move(headers);
  return answer;
}

Answer Answer::json(int status, const json::Json& body) {
  Answer answer;
  answer.status = status;
  answer.body = json::dump(body);
  return answer;
}

// Names are compared without regard to case, as HTTP requires, and the first of several equal
// headers wins.
std::optional<std::string> FakeService::Recorded::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  // Short keep-alive and read waits let the service stop quickly when a test ends.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(std::chrono::seconds(1));
  // The routes are in place before the server listens, so no request can arrive ahead of them.
  add_endpoints();
  // The system picks a free port, so several services can run side by side. No test could go on
  // without one, hence the abort.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake service: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the loop runs, so a service dropped at once would never stop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(stop_mutex_);
    // The flag is set under the lock and announced before the server is stopped. A handler in a
    // long stall then wakes at once; otherwise the join below would have to wait the stall out.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

url::Url FakeService::origin_url() const {
  return *url::Url::parse(origin() + "/");
}

// Carries the same name and value that signed_in() looks for, so a client given this cookie counts
// as signed in without going through the browser sign-in.
shell::Cookie FakeService::session_cookie() const {
  std::lock_guard lock(mutex_);
  shell::Cookie cookie;
  cookie.name = data_.session_name;
  cookie.value = data_.session_value;
  cookie.domain = "127.0.0.1";
  cookie.path = "/";
  cookie.http_only = true;
  cookie.same_site = "Lax";
  return cookie;
}

// Sets the standing answer for this method and path, in place of an earlier one. It serves every
// matching request until the scripts are cleared.
void FakeService::script(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  scripts_[{method, path}] = std::move(answer);
}

// Queues an answer for a single request. Queued answers go out in the order they were added, ahead
// of the standing one.
void FakeService::script_once(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  once_[{method, path}].push_back(std::move(answer));
}

void FakeService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
  once_.clear();
}

// Gives a copy, so a test can walk through it while new requests are being recorded. The list only
// grows, which lets a caller remember how far it has read.
std::vector<FakeService::Recorded> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The path is compared without its query string, which is kept only in the recorded target.
std::size_t FakeService::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Recorded& r) {
    return r.method == method && r.path == path;
  }));
}

// The change runs with the lock held, so it must not call back into methods that take it, such as
// new_id(). Ids are made before the edit.
void FakeService::edit(const std::function<void(Data&)>& change) {
  std::lock_guard lock(mutex_);
  change(data_);
}

FakeService::Data FakeService::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::string FakeService::new_id() {
  std::lock_guard lock(mutex_);
  return make_id(data_);
}

// The caller must hold the lock. With two queued answers and a standing one, the first two
// requests get the queued ones and the third gets the standing one. A used-up queue stays in the
// map, so it is checked for being empty as well as for being found.
std::optional<Answer> FakeService::scripted(const std::string& method, const std::string& path) {
  auto key = std::make_pair(method, path);
  if (auto queued = once_.find(key); queued != once_.end() && !queued->second.empty()) {
    Answer answer = std::move(queued->second.front());
    queued->second.erase(queued->second.begin());
    return answer;
  }
  if (auto standing = scripts_.find(key); standing != scripts_.end()) return standing->second;
  return std::nullopt;
}

// Splits the Cookie header at semicolons, drops the spaces before each pair and wants an exact
// match. In "a=1; b=2" the pairs compared are "a=1" and "b=2", so a session cookie is found at any
// position, but not as a part of a longer value.
bool FakeService::signed_in(const httplib::Request& request, const Data& data) const {
  const std::string wanted = data.session_name + "=" + data.session_value;
  const std::string header = request.get_header_value("Cookie");
  std::string_view cookies = header;
  while (!cookies.empty()) {
    auto end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair == wanted) return true;
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return false;
}

// Gives true when the service is stopping and false when the full time has passed. The flag is
// checked before waiting too, so a stall begun during shutdown ends at once.
bool FakeService::wait_or_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

// Wraps the handler so that recording, sign-in and scripts apply to each endpoint alike. The
// server tries patterns in the order they were added, so a specific path has to be registered
// before a pattern that also matches it. A method other than these four registers nothing.
void FakeService::route(const std::string& method, const std::string& pattern, Handler handler,
                        bool needs_session) {
  auto serve_it = [this, handler = std::move(handler), needs_session](const httplib::Request& request,
                                                                      httplib::Response& response) {
    serve(request, response, handler, needs_session);
  };
  if (method == "GET") server_->Get(pattern, serve_it);
  if (method == "POST") server_->Post(pattern, serve_it);
  if (method == "PUT") server_->Put(pattern, serve_it);
  if (method == "DELETE") server_->Delete(pattern, serve_it);
}

void FakeService::serve(const httplib::Request& request, httplib::Response& response, const Handler& handler,
                        bool needs_session) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    Recorded recorded{request.method, request.path, request.target, {}, request.body};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
    // Recording comes before any decision, so refused and unknown requests show up in requests()
    // and count() as well.
    requests_.push_back(std::move(recorded));
    // Once a page is set, it answers GETs ahead of sign-in, scripts and handlers. API paths and
    // the setup script are left out so that they keep their own answers.
    const bool page = pages_ && request.method == "GET" && !request.path.starts_with("/api/") &&
                      request.path != "/setup.sh";
    if (page) {
      // A beacon needs no content: its message is the query string, which has just been recorded.
      answer = request.path == "/beacon" ? Answer::text(204) : Answer::text(200, *pages_);
      if (request.path != "/beacon") answer.content_type = "text/html; charset=utf-8";
      answer.headers.emplace_back("Cache-Control", "no-store");
    } else if (needs_session && !signed_in(request, data_)) {
      // The sign-in check comes before the scripts, so a request without a session does not use up
      // a queued answer.
      answer = error(401, "unauthorized");
    } else if (auto script = scripted(request.method, request.path)) {
      answer = std::move(*script);
    } else {
      answer = handler(request, data_);
    }
  }
  // Sent after the lock is released: a stalled answer would otherwise hold up other requests and
  // the test's own calls.
  send(answer, response);
}

void FakeService::send(const Answer& answer, httplib::Response& response) {
  // When the service stops during this stall, the response is left unfilled.
  if (answer.stall_before_status.count() > 0 && wait_or_stop(answer.stall_before_status)) return;
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  if (answer.stall_in_body.count() == 0) {
    response.set_content(answer.body, answer.content_type);
    return;
  }
  // Capped at the body's size, so a stall set beyond the end comes after the whole body instead of
  // reading past it.
  std::size_t first = std::min(answer.stall_after_bytes, answer.body.size());
  // The full length is announced at the start, so a client knows that more is due while the body
  // stalls. The provider holds its own copy of the body because it runs after serve() has
  // returned. With 10 bytes and a stall after 4, it writes 4, waits, then writes the other 6;
  // giving false breaks the transfer off.
  response.set_content_provider(answer.body.size(), answer.content_type,
                                [this, body = answer.body, first, stall = answer.stall_in_body](
                                    std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                  if (offset == 0 && first > 0) {
                                    if (!sink.write(body.data(), first)) return false;
                                    offset = first;
                                  }
                                  if (wait_or_stop(stall)) return false;
                                  return sink.write(body.data() + offset, body.size() - offset);
                                });
}

void FakeService::add_endpoints() {
  // Test pages on the service's origin.
  route(
      "GET", R"(/pages/([^/]+))",
      [](const httplib::Request& request, Data& data) {
        auto page = data.pages.find(request.matches[1].str());
        if (page == data.pages.end()) return error(404, "not found");
        Answer answer;
        answer.body = page->second;
        answer.content_type = "text/html; charset=utf-8";
        return answer;
      },
      false);
  route(
      "POST", R"(/pages/.*)",
      [](const httplib::Request&, Data&) {
        Answer answer;
        answer.status = 204;
        return answer;
      },
      false);
  // Initiatives.
  route("GET", "/api/suite/task/initiatives", [](const httplib::Request&, Data& data) {
    return Answer::json(
        200, json::Json{{"initiatives", data.initiatives}, {"can", {{"manage", data.can_manage}}}});
  });
  route("POST", "/api/suite/task/initiatives", [](const httplib::Request& request, Data& data) {
    auto body = body_json(request);
    auto name = body ? text(*body, "name") : std::nullopt;
    // The name is checked before the permission, so a request without a name gets 400 even where
    // managing is not allowed.
    if (!name) return error(400, "name required");
    if (!data.can_manage) return error(403, "forbidden");
    json::Json created{{"id", make_id(data)}, {"name", *name}, {"projects", json::Json::array()}};
    data.initiatives.push_back(created);
    return Answer::json(201, created);
  });

  // Agents and their gates.
  route("GET", "/api/suite/agents/profiles", [](const httplib::Request&, Data& data) {
    json::Json profiles = json::Json::array();
    for (const auto& agent : data.agents) profiles.push_back(agent.record);
    return Answer::json(200, json::Json{{"profiles", profiles}});
  });
  route("GET", R"(/api/suite/agents/([^/]+))", [](const httplib::Request& request, Data& data) {
    auto* agent = find_agent(data, request.matches[1].str());
    if (!agent) return error(404, "not found");
    return Answer::json(200, json::Json{{"agent", agent->record}, {"canIssueKey", agent->can_issue_key}});
  });
  route("GET", R"(/api/suite/agents/([^/]+)/gates)", [](const httplib::Request& request, Data& data) {
    auto* agent = find_agent(data, request.matches[1].str());
    if (!agent) return error(404, "not found");
    return Answer::json(200, json::Json{{"gates", agent->gates}, {"canEdit", agent->can_edit}});
  });
  route("PUT", R"(/api/suite/agents/([^/]+)/gates)", [](const httplib::Request& request, Data& data) {
    auto* agent = find_agent(data, request.matches[1].str());
    if (!agent) return error(404, "not found");
    if (!agent->can_edit) return error(403, "forbidden");
    auto body = body_json(request);
    if (!body || !body->is_object() || !body->contains("mode") || !(*body)["mode"].is_object())
      return error(400, "mode required");
    for (const auto& [key, mode] : (*body)["mode"].items()) {
      // Each key in "mode" must name an existing gate; this handler never adds one.
      auto row = std::find_if(agent->gates.begin(), agent->gates.end(),
                              [&](const json::Json& gate) { return text(gate, "key") == key; });
      if (row == agent->gates.end()) return error(400, "unknown gate");
      // A locked gate accepts only the override it already has, so a client may send it back
      // unchanged. Any other value gets 409.
      if (row->value("locked", false) && (*row)["override"] != mode) return error(409, "locked");
      (*row)["override"] = mode;
      (*row)["effective"] = mode.is_null() ? json::Json("ask") : mode;
    }
    Answer answer;
    answer.status = 204;
    return answer;
  });

  // Inbox.
  route("GET", "/api/suite/inbox", [](const httplib::Request&, Data& data) {
    return Answer::json(200,
                        json::Json{{"notifications", data.notes}, {"counts", {{"waiting", data.waiting}}}});
  });

  // Browser sign-in: the redemption is the one request made without a session.
  route(
      "POST", "/api/suite/auth/desktop",
      [](const httplib::Request& request, Data& data) {
        auto body = body_json(request);
        auto code = body ? text(*body, "code") : std::nullopt;
        auto verifier = body ? text(*body, "verifier") : std::nullopt;
        // The code is looked up only when the body had one; otherwise the end iterator stands for
        // "not issued", and both cases share one refusal.
        auto issued = code ? data.auth_codes.find(*code) : data.auth_codes.end();
        if (!verifier || issued == data.auth_codes.end()) return error(400, "invalid_grant");
        auto digest = crypto::sha256(*verifier);
        // The stored challenge is the base64url form of the verifier's SHA-256 digest, as in
        // PKCE's S256 method, so the verifier is hashed and encoded in the same way before the two
        // are compared.
        std::string challenge = encoding::base64url(
            std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        if (challenge != issued->second) return error(400, "invalid_grant");
        // A code works once: a second redemption no longer finds it and gets invalid_grant.
        data.auth_codes.erase(issued);
        Answer answer = Answer::json(200, json::Json{{"redirectTo", data.landing}});
        answer.headers.emplace_back(
            "Set-Cookie", data.session_name + "=" + data.session_value + "; Path=/; HttpOnly; SameSite=Lax");
        return answer;
      },
      false);

  // Integration connect.
  route("POST", "/api/suite/integrations/desktop/finish", [](const httplib::Request& request, Data& data) {
    auto body = body_json(request);
    auto code = body ? text(*body, "code") : std::nullopt;
    // A missing code ends the check before the body is dereferenced, so a malformed body also gets
    // 400. The verifier only has to be present, and the code stays usable afterwards.
    if (!code || !text(*body, "verifier")) return error(400, "invalid");
    auto found = data.connect_finish.find(*code);
    if (found == data.connect_finish.end()) return error(400, "unknown code");
    return Answer::json(200, found->second);
  });
  route("POST", "/api/suite/integrations/desktop/confirm", [](const httplib::Request& request, Data&) {
    auto body = body_json(request);
    auto decision = body ? text(*body, "decision") : std::nullopt;
    if (!decision || (*decision != "connect" && *decision != "cancel") || !text(*body, "pending") ||
        !text(*body, "verifier"))
      return error(400, "invalid");
    // "connect" leads to "/settings/connections?connect=connected"; the only other decision let
    // through, "cancel", ends in "connect=cancelled".
    std::string outcome = *decision == "connect" ? "connected" : "cancelled";
    return Answer::json(200, json::Json{{"redirectTo", "/settings/connections?connect=" + outcome}});
  });

  // Saved terminal allows.
  route("POST", "/api/suite/account/terminal-allows/check", [](const httplib::Request& request, Data& data) {
    auto body = body_json(request);
    if (!body || !text(*body, "cli") || !text(*body, "folder") || !text(*body, "kind"))
      return error(400, "invalid");
    json::Json answer{{"userId", data.user_id}, {"allowed", false}};
    auto device = text(*body, "deviceId");
    for (const auto& allow : data.allows) {
      // An allow counts only once its proof is stored and device, kind, CLI and folder all match
      // exactly. A request without a device id is still answered, with allowed false. If several
      // allows match, the last one's nonce and proof are given.
      if (device && allow.proof && allow.device_id == *device && allow.kind == text(*body, "kind") &&
          allow.cli == text(*body, "cli") && allow.folder == text(*body, "folder")) {
        answer["allowed"] = true;
        answer["nonce"] = allow.nonce;
        answer["proof"] = *allow.proof;
      }
    }
    return Answer::json(200, answer);
  });
  route("POST", "/api/suite/account/terminal-allows", [](const httplib::Request& request, Data& data) {
    auto body = body_json(request);
    auto cli = body ? text(*body, "cli") : std::nullopt;
    auto device = body ? text(*body, "deviceId") : std::nullopt;
    auto folder = body ? text(*body, "folder") : std::nullopt;
    auto kind = body ? text(*body, "kind") : std::nullopt;
    if (!cli || !device || !folder || !kind) return error(400, "invalid");
    // A new allow starts without a proof, so the check above ignores it until the proof request
    // has stored one under the id returned here.
    Allow allow{make_id(data), random::hex_token(32), *kind, *cli, *folder, *device, std::nullopt};
    data.allows.push_back(allow);
    return Answer::json(201, json::Json{{"allow", allow_json(allow)}});
  });
  route("POST", R"(/api/suite/account/terminal-allows/([^/]+)/proof)",
        [](const httplib::Request& request, Data& data) {
          auto body = body_json(request);
          auto proof = body ? text(*body, "proof") : std::nullopt;
          if (!proof) return error(400, "invalid");
          for (auto& allow : data.allows) {
            if (allow.id != request.matches[1].str()) continue;
            // Sending a proof again replaces the earlier one.
            allow.proof = *proof;
            return Answer::json(200, json::Json{{"allow", allow_json(allow)}});
          }
          return error(404, "not found");
        });

  // The setup script the setup line fetches; no session needed.
  route(
      "GET", "/setup.sh",
      [](const httplib::Request&, Data& data) {
        // The script is missing until the test sets one.
        if (!data.setup_script) return error(404, "not found");
        Answer answer;
        answer.body = *data.setup_script;
        answer.content_type = "text/x-shellscript";
        return answer;
      },
      false);

  // Chat attachments.
  route("GET", R"(/api/suite/chat/messages/([^/]+)/files/([^/]+)/download)",
        [](const httplib::Request& request, Data& data) {
          // Attachments are keyed by message and file joined with a slash: message "m1" and file
          // "f1" are found under "m1/f1".
          auto found = data.attachments.find(request.matches[1].str() + "/" + request.matches[2].str());
          if (found == data.attachments.end()) return error(404, "not found");
          Answer answer;
          answer.body = found->second.bytes;
          answer.content_type = "application/octet-stream";
          if (found->second.disposition)
            answer.headers.emplace_back("Content-Disposition", *found->second.disposition);
          return answer;
        });

  // Everything else is unknown, but still recorded and scriptable.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    // Must stay last, since ".*" matches every path and would hide any route added after it.
    route(method, ".*", [](const httplib::Request&, Data&) { return error(404, "not found"); });
  }
}

}  // namespace corvinex::testing

namespace corvinex::testing {

// Takes effect from the next request, as serve() reads the page under the same lock.
void FakeService::serve_pages(std::string html) {
  std::lock_guard lock(mutex_);
  pages_ = std::move(html);
}

// Each time it is shown, the page puts its path in the heading and title and reports it by beacon.
// The "autostart" query makes it call the desktop shell: "ask" sends no argument, "bad" sends a
// string where a boolean belongs, "on" sends true and anything else false; the result or error
// goes out as another beacon. Navigation from outside only pushes history, which fires no load
// event, so it calls shown() itself. A page restored from the back-forward cache does not load
// again either, hence the pageshow listener.
std::string FakeService::suite_page() {
  return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvinex stand-in</title>
<style>html,body{margin:0;height:100%;background:#1e8c5a;color:#fff;font:16px sans-serif}main{padding:48px}</style>
</head><body><main><h1 id="where"></h1><p>A page of the stand-in service on this machine.</p></main>
<script>
function beacon(q){fetch('/beacon?'+q,{cache:'no-store'}).catch(function(){});}
function shown(){
  var p=location.pathname+location.search+location.hash;
  document.getElementById('where').textContent=p;document.title=p;
  beacon('path='+encodeURIComponent(p));
  var q=new URLSearchParams(location.search);
  var ask=q.get('autostart')||(q.get('ws')==='autostart-ask'?'ask':null);
  if(ask&&window.__corvinexShell){
    var args=ask==='ask'?{}:ask==='bad'?{enabled:'yes'}:{enabled:ask==='on'};
    window.__corvinexShell.invoke('desktop_autostart',args).then(
      function(v){beacon('autostart='+encodeURIComponent(JSON.stringify(v)));},
      function(e){beacon('autostart='+encodeURIComponent('error:'+String(e&&e.message||e)));});
  }
}
window.__corvinexNavigate=function(p){history.pushState(null,'',p);shown();return true;};
window.addEventListener('popstate',shown);
window.addEventListener('pageshow',function(e){if(e.persisted)shown();});
window.addEventListener('corvinex-autostart-changed',function(){beacon('event=autostart-changed');});
if(document.readyState==='complete')shown();else window.addEventListener('load',shown);
</script></body></html>)";
}

}  // namespace corvinex::testing
