// The stand-in service's own endpoints, as later units rely on them.
#include "support/fake_service.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "http/client.hpp"

namespace corvinex::testing {
namespace {

class FakeServiceEndpoints : public ::testing::Test {
 protected:
  // One request with the session cookie unless `signed_in` is false; the status and the JSON body.
  std::pair<int, json::Json> call(http::Method method, const std::string& path,
                                  std::optional<json::Json> body = std::nullopt, bool signed_in = true) {
    http::Request request;
    request.method = method;
    request.url = service_.origin() + path;
    auto cookie = service_.session_cookie();
    if (signed_in) request.headers.push_back({"Cookie", cookie.name + "=" + cookie.value});
    if (body) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = json::dump(*body);
    }
    auto answer = client_.fetch(request);
    EXPECT_TRUE(answer.ok());
    if (!answer) return {0, nullptr};
    auto value = json::parse_strict(answer->body);
    return {answer->head.status, value ? *value : json::Json(answer->body)};
  }

  FakeService service_;
  http::Client client_ = std::move(http::Client::build({}).value());
};

const std::string kAgent = "00000000-0000-4000-8000-00000000a9e1";

TEST_F(FakeServiceEndpoints, AgentsAndGates) {
  service_.edit([](FakeService::Data& data) {
    FakeService::Agent agent;
    agent.record = {{"id", kAgent}, {"name", "Ada"}, {"description", "d"}, {"persona", "p"}};
    agent.gates = json::Json::array({{{"key", "desktop.action.destructive"},
                                      {"override", nullptr},
                                      {"effective", "ask"},
                                      {"locked", false}}});
    data.agents.push_back(agent);
  });
  EXPECT_EQ(call(http::Method::Get, "/api/suite/agents/profiles").second["profiles"][0]["name"], "Ada");
  auto [status, agent] = call(http::Method::Get, "/api/suite/agents/" + kAgent);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(agent["canIssueKey"], true);
  EXPECT_EQ(call(http::Method::Get, "/api/suite/agents/unknown").first, 404);

  auto put = call(http::Method::Put, "/api/suite/agents/" + kAgent + "/gates",
                  json::Json{{"mode", {{"desktop.action.destructive", "allow"}}}});
  EXPECT_EQ(put.first, 204);
  auto gates = call(http::Method::Get, "/api/suite/agents/" + kAgent + "/gates").second;
  EXPECT_EQ(gates["gates"][0]["effective"], "allow");
  EXPECT_EQ(gates["canEdit"], true);
}

TEST_F(FakeServiceEndpoints, SignInRedemptionChecksTheVerifierAndSetsTheSession) {
  std::string verifier(43, 'v');
  auto digest = crypto::sha256(verifier);
  service_.edit([&](FakeService::Data& data) {
    data.auth_codes["c1"] = encoding::base64url(std::string(digest.begin(), digest.end()));
  });
  auto wrong = call(http::Method::Post, "/api/suite/auth/desktop",
                    json::Json{{"code", "c1"}, {"verifier", "x"}}, false);
  EXPECT_EQ(wrong.first, 400);
  auto right = call(http::Method::Post, "/api/suite/auth/desktop",
                    json::Json{{"code", "c1"}, {"verifier", verifier}}, false);
  EXPECT_EQ(right.first, 200);
  EXPECT_EQ(right.second["redirectTo"], "/home");
  // Every other endpoint wants the session.
  EXPECT_EQ(call(http::Method::Get, "/api/suite/inbox?limit=20", std::nullopt, false).first, 401);
}

TEST_F(FakeServiceEndpoints, TerminalAllowsAreCreatedProvedAndFound) {
  json::Json key{{"cli", "claude"},
                 {"deviceId", "dev"},
                 {"folder", "/home/u/Corvinex/Terminals"},
                 {"kind", "terminal_open"}};
  auto created = call(http::Method::Post, "/api/suite/account/terminal-allows", key).second["allow"];
  EXPECT_EQ(created["nonce"].get<std::string>().size(), 64u);
  EXPECT_TRUE(created["proof"].is_null());
  EXPECT_EQ(call(http::Method::Post, "/api/suite/account/terminal-allows/check", key).second["allowed"],
            false);
  auto proved = call(http::Method::Post,
                     "/api/suite/account/terminal-allows/" + created["id"].get<std::string>() + "/proof",
                     json::Json{{"proof", "abc"}});
  EXPECT_EQ(proved.second["allow"]["proof"], "abc");
  auto check = call(http::Method::Post, "/api/suite/account/terminal-allows/check", key).second;
  EXPECT_EQ(check["allowed"], true);
  EXPECT_EQ(check["nonce"], created["nonce"]);
  EXPECT_EQ(check["userId"], "user-1");
}

TEST_F(FakeServiceEndpoints, InboxConnectAndAttachments) {
  service_.edit([](FakeService::Data& data) {
    data.notes.push_back({{"id", "n1"}, {"title", "Hello"}, {"readAt", nullptr}});
    data.waiting = 3;
    data.connect_finish["k"] = {{"confirm", {{"pending", "p"}, {"provider", "GitHub"}, {"account", "ada"}}}};
    data.attachments["m1/f1"] = {"bytes", "attachment; filename=\"a.txt\""};
  });
  auto inbox = call(http::Method::Get, "/api/suite/inbox?limit=20").second;
  EXPECT_EQ(inbox["counts"]["waiting"], 3);
  EXPECT_EQ(inbox["notifications"][0]["id"], "n1");
  auto finish = call(http::Method::Post, "/api/suite/integrations/desktop/finish",
                     json::Json{{"code", "k"}, {"verifier", "v"}});
  EXPECT_EQ(finish.second["confirm"]["provider"], "GitHub");
  auto confirm = call(http::Method::Post, "/api/suite/integrations/desktop/confirm",
                      json::Json{{"decision", "cancel"}, {"pending", "p"}, {"verifier", "v"}});
  EXPECT_EQ(confirm.second["redirectTo"], "/settings/connections?connect=cancelled");
  auto file = call(http::Method::Get, "/api/suite/chat/messages/m1/files/f1/download");
  EXPECT_EQ(file.second, "bytes");
  EXPECT_EQ(service_.count("GET", "/api/suite/chat/messages/m1/files/f1/download"), 1u);
}

}  // namespace
}  // namespace corvinex::testing
