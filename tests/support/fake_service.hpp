// A stand-in Corvinex service on 127.0.0.1: the endpoints below "/api/suite/" with their JSON shapes over a
// small in-memory account, every request recorded, and answers scriptable per route (status, body, headers,
// stalls before the status line and in the middle of the body).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvinex::testing {

class FakeService {
 public:
  // One answer as a test scripts it.
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. "Location"
    // Wait this long after the request before sending anything (the status line included).
    std::chrono::milliseconds stall_before_status{0};
    // Send the head and this many bytes of the body, then wait `stall_in_body` before the rest.
    std::size_t stall_after_bytes = 0;
    std::chrono::milliseconds stall_in_body{0};

    static Answer json(int status, const json::Json& body);
    // A plain-text answer with extra headers (a redirect's "Location", a "Content-Disposition").
    static Answer text(int status, std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {});
  };

  // One request as the service received it.
  struct Recorded {
    std::string method;
    std::string path;                                          // without the query
    std::string target;                                        // the request target: path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent; order not kept
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
  };

  // The account behind the endpoints. Edit it with edit(); the handlers read it under the same lock.
  struct Agent {
    json::Json record;  // {"id", "name", "description", "persona"}, listed in the profiles as is
    bool can_issue_key = true;
    json::Json gates = json::Json::array();  // rows {"key", "override", "effective", "locked"}
    bool can_edit = true;
  };
  struct Allow {
    std::string id, nonce, kind, cli, folder, device_id;
    std::optional<std::string> proof;
  };
  struct Attachment {
    std::string bytes;
    std::optional<std::string> disposition;  // the "Content-Disposition" header, when any
  };
  struct Data {
    // Requests need this cookie; without it (or with another value) they get 401. Sign-in redemption
    // needs none.
    std::string session_name = "corvinex_session";
    std::string session_value = "signed-in";
    // Initiatives as service objects {"id", "name", "projects": [{"id", "name"}]}, in list order.
    json::Json initiatives = json::Json::array();
    bool can_manage = true;
    std::vector<Agent> agents;
    json::Json notes = json::Json::array();  // inbox notes {"id", "title", "body", "href", "readAt"}
    std::int64_t waiting = 0;
    std::map<std::string, std::string> auth_codes;     // sign-in code -> PKCE challenge it was issued for
    std::string landing = "/home";                     // "redirectTo" of a redemption
    std::map<std::string, json::Json> connect_finish;  // connect code -> answer to its finish
    std::string user_id = "user-1";
    std::vector<Allow> allows;
    std::map<std::string, Attachment> attachments;  // "message/file" -> attachment
    std::uint64_t next_id = 1;
    // The body of "/setup.sh" (any query), a shell script; none: 404.
    std::optional<std::string> setup_script;
    // HTML pages served at "/pages/NAME" without a session; a POST to any "/pages/..." path is only recorded
    // (a page's way to tell the test something).
    std::map<std::string, std::string> pages;
  };

  FakeService();  // listening on 127.0.0.1 on a free port
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", and the same as the service origin URL (path "/").
  std::string origin() const;
  url::Url origin_url() const;
  // The session cookie for a web view's jar, on the service's host.
  shell::Cookie session_cookie() const;

  // Answers every request to `path` (without query) with `method` this way until cleared; a one-time
  // answer goes first.
  void script(const std::string& method, const std::string& path, Answer answer);
  void script_once(const std::string& method, const std::string& path, Answer answer);
  void clear_scripts();

  std::vector<Recorded> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;

  void edit(const std::function<void(Data&)>& change);
  Data data() const;

  // Serves `html` without a session to every GET outside "/api/" but "/setup.sh": the suite's pages for the
  // desktop program's windows. "/beacon" answers 204; the pages call it with "path" when shown.
  void serve_pages(std::string html);
  // A small suite page: a solid background (#1e8c5a), the shown path as heading and title, the in-place router
  // the program calls, a beacon to "/beacon?path=..." whenever a path is shown, and, for a path with an
  // "autostart" query pair ("ask" reads, "on"/"off" sets, "bad" passes a string) or the workspace
  // "autostart-ask" (which a new window keeps), a call of desktop_autostart whose answer or
  // rejection goes to "/beacon?autostart=...". The page event "corvinex-autostart-changed" sends
  // "/beacon?event=autostart-changed".
  static std::string suite_page();

  // A fresh lower-case id of the 8-4-4-4-12 form.
  std::string new_id();

 private:
  using Handler = std::function<Answer(const httplib::Request&, Data&)>;
  void route(const std::string& method, const std::string& pattern, Handler handler,
             bool needs_session = true);
  void serve(const httplib::Request& request, httplib::Response& response, const Handler& handler,
             bool needs_session);
  void send(const Answer& answer, httplib::Response& response);
  std::optional<Answer> scripted(const std::string& method, const std::string& path);
  bool signed_in(const httplib::Request& request, const Data& data) const;
  // Waits `duration`; true when the service is stopping meanwhile.
  bool wait_or_stop(std::chrono::milliseconds duration);
  void add_endpoints();

  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;
  Data data_;
  std::vector<Recorded> requests_;
  std::optional<std::string> pages_;
  std::map<std::pair<std::string, std::string>, Answer> scripts_;
  std::map<std::pair<std::string, std::string>, std::vector<Answer>> once_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace corvinex::testing
