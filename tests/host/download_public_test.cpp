// Downloads that leave the service for a storage host with a public address. The program runs in a network
// namespace of its own (made before any thread starts), where 203.0.113.10 sits on the loopback device and a
// TLS server under the test's own certificate answers for a public name pinned to it. Without the right to
// make a namespace (not root), the tests are skipped with a visible message.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>

#include "host/download.hpp"
#include "support/cpu_time.hpp"
#include "support/host_app.hpp"
#include "support/run_process.hpp"
#include "support/storage_server.hpp"
#include "support/tls_server.hpp"

namespace corvinex::download {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::StorageServer;

StorageServer::Answer stored(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  StorageServer::Answer answer;
  answer.body = std::move(body);
  answer.headers = std::move(headers);
  return answer;
}

const std::string kPublic = "203.0.113.10";
const std::string kName = "storage.example.com";
std::string g_no_namespace;  // why the namespace could not be made; empty when it stands

struct PublicDownloadTest : ::testing::Test, testing::HostApp {
  std::filesystem::path downloads = home / "Downloads";
  std::shared_ptr<Options> options = std::make_shared<Options>();
  std::unique_ptr<StorageServer> storage;

  void SetUp() override {
    if (!g_no_namespace.empty()) GTEST_SKIP() << g_no_namespace;
    std::filesystem::create_directories(downloads);
    app.set_download_dir(downloads);
    storage = std::make_unique<StorageServer>(home.path(), std::vector<std::string>{kName}, kPublic);
    options->read_limit = 2s;
    options->reserve = 0;
    options->pinned_names = {storage->pin(kName)};
    options->extra_ca = storage->certificate();
    app.manage(options);
  }
  void TearDown() override { storage.reset(); }

  // The chat endpoint of message `m` redirects to `path` on the storage host.
  url::Url via_storage(const std::string& m, const std::string& path) {
    const std::string chat = "/api/suite/chat/messages/" + m + "/files/f/download";
    const std::string target = "https://" + kName + ":" + std::to_string(storage->port()) + path;
    service.script("GET", chat, FakeService::Answer::text(302, "", {{"Location", target}}));
    return *url::Url::parse(service.origin() + chat);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(PublicDownloadTest, StorageGetsNoCookieAndTheFileArrivesWhole) {
  std::string bytes = testing::TlsServer::pattern(300000);
  storage->script("/blob", stored(bytes, {{"Content-Disposition", "attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf"}}));
  EXPECT_TRUE(run(app, "main", via_storage("m1", "/blob")));
  ASSERT_EQ(files(), std::vector<std::string>{"\u20ac rates.pdf"});
  std::ifstream in(downloads / "\u20ac rates.pdf", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(saved == bytes);
  EXPECT_EQ(service.requests().back().header("Cookie"), "corvinex_session=signed-in");
  ASSERT_EQ(storage->requests().size(), 1u);
  EXPECT_EQ(storage->requests()[0].head.find("Cookie"), std::string::npos) << storage->requests()[0].head;
}

TEST_F(PublicDownloadTest, APublicNameOnALoopbackAddressIsRefusedAtConnect) {
  testing::TempDir other;
  StorageServer local(other.path(), {kName}, "127.0.0.1");
  local.script("/blob", stored("secret"));
  options->pinned_names = {local.pin(kName)};
  options->extra_ca = local.certificate();
  const std::string chat = "/api/suite/chat/messages/loop/files/f/download";
  service.script("GET", chat,
                 FakeService::Answer::text(302, "", {{"Location", "https://" + kName + ":" + std::to_string(local.port()) + "/blob"}}));
  EXPECT_FALSE(run(app, "main", *url::Url::parse(service.origin() + chat)));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(local.requests().empty());
}

TEST_F(PublicDownloadTest, ACutBodyOrOneCrossingTheReserveLeavesNoFile) {
  auto cut = stored(std::string(100000, 'c'), {{"Content-Disposition", "attachment; filename=\"cut.bin\""}});
  cut.pause_after = 30000;
  cut.cut = true;
  storage->script("/cut", cut);
  EXPECT_FALSE(run(app, "main", via_storage("cut", "/cut")));
  EXPECT_TRUE(files().empty());

  // No length announced, so only the writing can notice the reserve. The reserve leaves nothing even when
  // tests running alongside free some space in the meantime.
  const auto available = std::filesystem::space(downloads).available;
  options->reserve = available + (64u << 20);
  auto endless = stored("", {{"Content-Disposition", "attachment; filename=\"big.bin\""}});
  endless.generated = std::uint64_t{64} << 20;
  endless.content_length = false;
  storage->script("/big", endless);
  EXPECT_FALSE(run(app, "main", via_storage("big", "/big")));
  EXPECT_TRUE(files().empty());
}

TEST_F(PublicDownloadTest, HundredsOfMebibytesLeaveMemoryFlat) {
  auto large = stored("", {{"Content-Disposition", "attachment; filename=\"large.bin\""}});
  large.generated = std::uint64_t{320} << 20;
  storage->script("/large", large);
  options->read_limit = 30s;
  const auto before = testing::own_status("VmHWM");
  EXPECT_TRUE(run(app, "main", via_storage("large", "/large")));
  const auto after = testing::own_status("VmHWM");
  EXPECT_EQ(std::filesystem::file_size(downloads / "large.bin"), std::uint64_t{320} << 20);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 64u * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
#else
  // AddressSanitizer keeps freed buffers in its quarantine, so the peak grows with what passed through.
  (void)before;
  (void)after;
#endif
}

// Makes the namespace while the program still has one thread, so every thread started later lives in it.
void enter_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    g_no_namespace = "public-address download tests need their own network namespace (run as root)";
    return;
  }
  for (auto args : {std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lo", "up"},
                    std::vector<std::string>{"/usr/sbin/ip", "addr", "add", kPublic + "/32", "dev", "lo"}}) {
    auto done = testing::run_process(args, "", {"PATH=/usr/sbin:/usr/bin:/bin"});
    if (done.exit_code != 0) {
      g_no_namespace = "cannot set up the test network namespace: " + done.err;
      return;
    }
  }
}

}  // namespace
}  // namespace corvinex::download

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
  if (!listing) corvinex::download::enter_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
