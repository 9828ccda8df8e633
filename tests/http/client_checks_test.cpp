// What callers add to a request: a check of every connected address, a redirect rule, pinned names and an
// extra certificate authority.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/fake_service.hpp"
#include "support/storage_server.hpp"
#include "support/temp_dir.hpp"
#include "url/url.hpp"

namespace corvinex::http {
namespace {

using testing::FakeService;

// Each test starts a local server, sets one or two rules in the settings and sends requests
// through a newly built client. The settings are taken by value, so a test can change one field
// and build again, and the difference between two fetches comes from that field. Checks on the
// servers' recorded requests show whether a refusal came before anything was sent.
Client client(Settings settings) {
  auto built = Client::build(std::move(settings));
  EXPECT_TRUE(built.ok());
  return std::move(*built);
}

Request get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

TEST(HttpClientChecks, AddressCheckSeesTheConnectedAddressAndRefusesBeforeSending) {
  FakeService service;
  std::vector<std::pair<std::string, std::string>> asked;
  Settings settings;
  settings.address_check = [&](const url::Url& hop, std::string_view address) {
    asked.emplace_back(hop.href(), std::string(address));
    return false;
  };
  auto refused = client(settings).fetch(get(service.origin() + "/api/suite/inbox"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::NoAnswer);
  EXPECT_EQ(service.requests().size(), 0u);
  ASSERT_FALSE(asked.empty());
  // The rule gets the full URL of the hop but a bare address without the port.
  EXPECT_EQ(asked[0], std::pair(service.origin() + "/api/suite/inbox", std::string("127.0.0.1")));

  settings.address_check = [](const url::Url&, std::string_view address) { return address == "127.0.0.1"; };
  auto allowed = client(settings).fetch(get(service.origin() + "/api/suite/inbox"));
  ASSERT_TRUE(allowed.ok()) << allowed.error().detail;
  // The count covers both fetches, so a total of 1 confirms again that the refused one sent
  // nothing.
  EXPECT_EQ(service.requests().size(), 1u);
}

// Status 307 keeps the method and body, so following it would hand the posted code and cookie to
// the target. The two servers differ in port, which makes them different origins and stops the
// first redirect. "/here" leads to "/there" on the same server and is followed.
TEST(HttpClientChecks, RedirectRuleStopsTheChainBeforeTheTarget) {
  FakeService first, second;
  first.script("POST", "/keep", FakeService::Answer::text(307, "", {{"Location", second.origin() + "/x"}}));
  first.script("POST", "/here", FakeService::Answer::text(307, "", {{"Location", "/there"}}));
  first.script("POST", "/there", FakeService::Answer::text(200, "fine"));
  Settings settings;
  settings.redirects = 5;
  settings.redirect_rule = [](const url::Url& from, const url::Url& to, int) { return from.origin() == to.origin(); };
  Request post = get(first.origin() + "/keep");
  post.method = Method::Post;
  post.body = R"({"code":"c","verifier":"v"})";
  post.headers = {{"Content-Type", "application/json"}, {"Cookie", "corvinex_session=signed-in"}};
  auto refused = client(settings).fetch(post);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::RedirectRefused);
  EXPECT_EQ(second.requests().size(), 0u);

  post.url = first.origin() + "/here";
  auto followed = client(settings).fetch(post);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->body, "fine");
  // The last request is the one to "/there", and its body must equal the one first posted.
  EXPECT_EQ(first.requests().back().body, R"({"code":"c","verifier":"v"})");
}

TEST(HttpClientChecks, PinnedNameAndExtraAuthority) {
  testing::TempDir dir;
  testing::StorageServer storage(dir.path(), {"storage.example.com"});
  testing::StorageServer::Answer stored;
  stored.body = "stored bytes";
  storage.script("/blob", stored);
  const std::string url = "https://storage.example.com:" + std::to_string(storage.port()) + "/blob";
  Settings settings;
  settings.connect_limit = std::chrono::seconds(10);
  // The pin sends this name to the local server, so the test needs no name lookup, while the URL
  // and the certificate still carry the real host name.
  settings.pinned_names = {storage.pin("storage.example.com")};

  // Without the test's authority the certificate is not trusted.
  auto untrusted = client(settings).fetch(get(url));
  ASSERT_FALSE(untrusted.ok());
  // A failed certificate check has the same error kind as a refused address, so callers cannot
  // tell the two apart by kind.
  EXPECT_EQ(untrusted.error().kind, ErrorKind::NoAnswer);

  // The pin stays as it was and only the authority is added, so trust in the certificate is what
  // makes the second fetch succeed.
  settings.extra_ca = storage.certificate();
  auto trusted = client(settings).fetch(get(url));
  ASSERT_TRUE(trusted.ok()) << trusted.error().detail;
  EXPECT_EQ(trusted->body, "stored bytes");
}

}  // namespace
}  // namespace corvinex::http
