// Chat attachment downloads against the stand-in service, and the landing of the web view's downloads, into a
// temporary Downloads folder.
#include "host/download.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/host_app.hpp"
#include "support/planted_downloads.hpp"
#include "support/run_process.hpp"

namespace corvinex::download {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

struct DownloadTest : ::testing::Test, testing::HostApp {
  std::filesystem::path downloads = home / "Downloads";
  std::shared_ptr<Options> options = std::make_shared<Options>();

  DownloadTest() {
    std::filesystem::create_directories(downloads);
    app.set_download_dir(downloads);
    options->read_limit = 2s;
    options->reserve = 0;
    app.manage(options);
  }

  std::string chat_path(const std::string& message, const std::string& file) {
    return "/api/suite/chat/messages/" + message + "/files/" + file + "/download";
  }
  url::Url chat_url(const std::string& message = "m1", const std::string& file = "f1") {
    return *url::Url::parse(service.origin() + chat_path(message, file));
  }
  void attach(const std::string& message, const std::string& file, std::string bytes,
              std::optional<std::string> disposition) {
    service.edit([&](FakeService::Data& data) {
      data.attachments[message + "/" + file] = {std::move(bytes), std::move(disposition)};
    });
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
};

TEST_F(DownloadTest, SavesTheAttachmentWithItsCookieNameAndQuarantineMark) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  attach("m1", "f1", bytes, "attachment; filename=\"report.pdf\"");

  download(app, "main", chat_url());
  ASSERT_TRUE(testing::comes_true([&] { return !app.notifications().empty(); }));
  EXPECT_EQ(notification_titles(), std::vector<std::string>{"Download finished"});
  EXPECT_EQ(app.notifications()[0].body, "Saved to your Downloads folder");
  ASSERT_EQ(files(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(read(downloads / "report.pdf"), bytes);
  // The service saw the window's session cookie.
  auto request = service.requests().back();
  EXPECT_EQ(request.header("Cookie"), "corvinex_session=signed-in");

  auto attribute = testing::run_process({"/usr/bin/getfattr", "--only-values", "-n", kQuarantineAttribute,
                                         (downloads / "report.pdf").string()},
                                        "", {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(attribute.exit_code, 0) << attribute.err;
  EXPECT_TRUE(attribute.out.starts_with("0081;")) << attribute.out;
  EXPECT_TRUE(attribute.out.ends_with(";Corvinex;")) << attribute.out;
  const auto seconds = std::stoll(attribute.out.substr(5, attribute.out.size() - 15), nullptr, 16);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(now - seconds), 120);
}

TEST_F(DownloadTest, SameNameTwiceAndTwoAtOnceGetNumbered) {
  attach("m1", "f1", "first", "attachment; filename=\"report.pdf\"");
  attach("m2", "f2", "second", "attachment; filename=\"report.pdf\"");
  EXPECT_TRUE(run(app, "main", chat_url("m1", "f1")));
  EXPECT_TRUE(run(app, "main", chat_url("m2", "f2")));
  EXPECT_EQ(files(), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
  EXPECT_EQ(read(downloads / "report.pdf"), "first");
  EXPECT_EQ(read(downloads / "report (1).pdf"), "second");

  attach("m3", "f3", std::string(200000, 'x'), "attachment; filename=\"same.bin\"");
  std::thread other([&] { EXPECT_TRUE(run(app, "main", chat_url("m3", "f3"))); });
  EXPECT_TRUE(run(app, "main", chat_url("m3", "f3")));
  other.join();
  EXPECT_EQ(read(downloads / "same.bin").size(), 200000u);
  EXPECT_EQ(read(downloads / "same (1).bin").size(), 200000u);
  EXPECT_EQ(unique(downloads / "report.pdf"), downloads / "report (2).pdf");
}

TEST_F(DownloadTest, RefusedAnswersAndRedirectsLeaveNoFile) {
  // Each case: what the chat endpoint answers; the download fails without a file and without reaching any
  // other host (the stand-in sees one request per case).
  struct Case {
    std::string name;
    FakeService::Answer answer;
  } cases[] = {
      {"status 500", FakeService::Answer::text(500, "{}")},
      {"redirect without location", FakeService::Answer::text(302)},
      {"plain http on a public host", FakeService::Answer::text(302, "", {{"Location", "http://storage.example.com/f"}})},
      {"https to localhost", FakeService::Answer::text(302, "", {{"Location", "https://localhost/f"}})},
      {"https to a private address", FakeService::Answer::text(302, "", {{"Location", "https://10.0.0.5/f"}})},
      {"https to a single label", FakeService::Answer::text(302, "", {{"Location", "https://storage/f"}})},
      {"credentials in the target", FakeService::Answer::text(302, "", {{"Location", "https://u:p@storage.example.com/f"}})},
      {"sign-in page of the service", FakeService::Answer::text(302, "", {{"Location", "/signin"}})},
  };
  service.script("GET", "/signin", FakeService::Answer::text(200, "<html>sign in</html>"));
  int n = 0;
  for (const auto& c : cases) {
    const std::string message = "case" + std::to_string(++n);
    service.script("GET", chat_path(message, "f"), c.answer);
    const auto before = service.requests().size();
    EXPECT_FALSE(run(app, "main", chat_url(message, "f"))) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;
    const auto seen = service.requests().size() - before;
    EXPECT_EQ(seen, c.name == "sign-in page of the service" ? 2u : 1u) << c.name;
  }
}

TEST_F(DownloadTest, RedirectChainsWithinTheService) {
  // Nine redirects and then the file succeed; ten redirects fail after the tenth request.
  for (int i = 1; i <= 8; ++i)
    service.script("GET", "/hop/" + std::to_string(i),
                   FakeService::Answer::text(302, "", {{"Location", i == 8 ? chat_path("mm", "ff") : "/hop/" + std::to_string(i + 1)}}));
  service.script("GET", chat_path("start", "f"), FakeService::Answer::text(302, "", {{"Location", "/hop/1"}, {"Content-Disposition", "attachment; filename=\"kept.txt\""}}));
  attach("mm", "ff", "end", std::nullopt);
  EXPECT_TRUE(run(app, "main", chat_url("start", "f")));
  // The disposition sent with a redirect names the file when the final answer has none.
  EXPECT_EQ(files(), std::vector<std::string>{"kept.txt"});

  service.script("GET", chat_path("loop", "f"), FakeService::Answer::text(302, "", {{"Location", chat_path("loop", "f")}}));
  const auto before = service.count("GET", chat_path("loop", "f"));
  EXPECT_FALSE(run(app, "main", chat_url("loop", "f")));
  EXPECT_EQ(service.count("GET", chat_path("loop", "f")) - before, 10u);
}

TEST_F(DownloadTest, StalledOrCutBodiesAndTheReserveLeaveNoFile) {
  FakeService::Answer stalled = FakeService::Answer::text(200, std::string(4000, 's'));
  stalled.headers = {{"Content-Disposition", "attachment; filename=\"stalled.bin\""}};
  stalled.stall_after_bytes = 1000;
  stalled.stall_in_body = 8s;  // past the shortened read limit
  service.script("GET", chat_path("stall", "f"), stalled);
  download(app, "main", chat_url("stall", "f"));
  ASSERT_TRUE(testing::comes_true([&] { return !app.notifications().empty(); }));
  EXPECT_EQ(notification_titles(), std::vector<std::string>{"Download failed"});
  EXPECT_EQ(app.notifications()[0].body, "The file could not be saved. Please try again.");
  EXPECT_TRUE(files().empty());

  // A Content-Length beyond what the reserve leaves creates no file. A reserve larger than the whole file
  // system leaves nothing whatever tests running alongside free in the meantime.
  options->reserve = std::filesystem::space(downloads).capacity + (64u << 20);
  attach("big", "f", std::string(8u << 20, 'b'), "attachment; filename=\"big.bin\"");
  EXPECT_FALSE(run(app, "main", chat_url("big", "f")));
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, TheWindowMustStillBeThere) {
  attach("m1", "f1", "x", std::nullopt);
  EXPECT_FALSE(run(app, "gone", chat_url()));
  app.set_download_dir(std::nullopt);
  EXPECT_FALSE(run(app, "main", chat_url()));
}

// ---- Downloads of a suite window's web view ----

// Writes the file as the web view does: the destination made exclusively, the bytes into NAME.wkdownload
// beside it, then that moved over the destination.
void write_as_the_web_view(const std::filesystem::path& destination, const std::string& bytes) {
  const int made = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(made, 0) << destination;
  ::close(made);
  const std::filesystem::path part = destination.string() + ".wkdownload";
  std::ofstream(part, std::ios::binary) << bytes;
  std::filesystem::rename(part, destination);
}

TEST_F(DownloadTest, WebViewDownloadsLandInAFileOfTheirOwnUnderAFreeName) {
  testing::PlantedDownloads plants(downloads, home / "victims");
  const std::vector<std::string> names{"notes.txt", "notes.txt.wkdownload", "notes.txt.wkdownload~", "notes (1).txt"};
  for (auto kind : testing::PlantedDownloads::kKinds) {
    const std::string what = testing::PlantedDownloads::describe(kind);
    plants.plant(kind, names);
    auto staging = Staging::make(downloads, "notes.txt", 10, 0);
    ASSERT_TRUE(staging) << what;
    auto& target = *staging.value();
    // The web view is sent into a folder made for this download alone, through this process's descriptor of
    // it: not a link, and only the user's.
    EXPECT_TRUE(target.destination().string().starts_with("/proc/")) << target.destination();
    const auto stage = std::filesystem::canonical(target.destination().parent_path());
    EXPECT_EQ(stage.parent_path(), downloads);
    EXPECT_EQ(target.destination().filename(), "notes.txt");
    EXPECT_EQ(std::filesystem::symlink_status(stage).type(), std::filesystem::file_type::directory);
    EXPECT_EQ(std::filesystem::status(stage).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(target.may_continue());
    write_as_the_web_view(target.destination(), "downloaded " + what);
    target.ended(true);

    EXPECT_EQ(target.outcome(), Outcome::Saved) << what;
    EXPECT_EQ(target.saved(), downloads / "notes (2).txt") << what;
    EXPECT_EQ(plants.changes(), "") << what;
    EXPECT_EQ(plants.others(), std::vector<std::string>{"notes (2).txt"}) << what;
    struct stat info {};
    ASSERT_EQ(::lstat((downloads / "notes (2).txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(read(downloads / "notes (2).txt"), "downloaded " + what);
    std::filesystem::remove(downloads / "notes (2).txt");
  }
  // The free-name test of the same folder counts a link to nothing as taken.
  plants.plant(testing::PlantedDownloads::Kind::DanglingLink, {"gone.txt"});
  EXPECT_EQ(unique(downloads / "gone.txt"), downloads / "gone (1).txt");
}

TEST_F(DownloadTest, AFolderMovedAwayForALinkLeadsTheWebViewNowhereElse) {
  // Whatever may write in the Downloads folder moves the folder made for a download aside as soon as it
  // appears, and puts a link to a folder of its choice under its name, before the web view writes.
  testing::PlantedDownloads plants(downloads, home / "victims");
  auto staging = Staging::make(downloads, "evil.txt", std::nullopt, 0);
  ASSERT_TRUE(staging);
  auto& target = *staging.value();
  std::string stage;
  for (const auto& entry : std::filesystem::directory_iterator(downloads))
    if (entry.path().filename().string().starts_with(".corvinex-download-")) stage = entry.path().filename();
  ASSERT_FALSE(stage.empty());
  std::filesystem::rename(downloads / stage, downloads / "moved");
  std::filesystem::create_directory_symlink(home / "victims", downloads / stage);
  write_as_the_web_view(target.destination(), "the page's bytes");
  EXPECT_EQ(plants.changes(), "");
  EXPECT_FALSE(std::filesystem::exists(home / "victims" / "evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(home / "victims" / "evil.txt.wkdownload"));

  // The file still lands under a free name of its own; the link and the folder moved aside stay, emptied.
  target.ended(true);
  EXPECT_EQ(target.outcome(), Outcome::Saved);
  EXPECT_EQ(read(downloads / "evil.txt"), "the page's bytes");
  EXPECT_EQ(std::filesystem::symlink_status(downloads / stage).type(), std::filesystem::file_type::symlink);
  EXPECT_TRUE(std::filesystem::is_empty(downloads / "moved"));
  EXPECT_EQ(plants.changes(), "");
}

TEST_F(DownloadTest, WebViewDownloadsThatDoNotEndWellLeaveNothing) {
  testing::PlantedDownloads plants(downloads, home / "victims");
  // Failed halfway; let go without an end (the window and the web view gone); ended well but with a file that
  // is not the web view's own (a second link to it made in the folder meanwhile).
  {
    auto staging = Staging::make(downloads, "cut.bin", std::nullopt, 0);
    ASSERT_TRUE(staging);
    std::ofstream(staging.value()->destination().string() + ".wkdownload") << "half";
    staging.value()->ended(false);
    EXPECT_EQ(staging.value()->outcome(), Outcome::Failed);
    EXPECT_EQ(plants.others(), std::vector<std::string>{});
  }
  {
    auto staging = Staging::make(downloads, "dropped.bin", std::nullopt, 0);
    ASSERT_TRUE(staging);
    write_as_the_web_view(staging.value()->destination(), "whole");
    // A link planted in the folder meanwhile goes with it; what it leads to stays.
    std::filesystem::create_symlink(home / "victims" / "precious.txt",
                                    staging.value()->destination().parent_path() / "planted");
  }
  EXPECT_EQ(plants.others(), std::vector<std::string>{});
  {
    auto staging = Staging::make(downloads, "shared.bin", std::nullopt, 0);
    ASSERT_TRUE(staging);
    write_as_the_web_view(staging.value()->destination(), "shared");
    std::filesystem::create_hard_link(staging.value()->destination(), home / "victims" / "second-name");
    staging.value()->ended(true);
    EXPECT_EQ(staging.value()->outcome(), Outcome::Failed);
    std::filesystem::remove(home / "victims" / "second-name");
  }
  EXPECT_EQ(plants.others(), std::vector<std::string>{});
  EXPECT_EQ(plants.changes(), "");
}

TEST_F(DownloadTest, WebViewDownloadsRefuseWhatDoesNotFitAboveTheReserve) {
  const auto capacity = std::filesystem::space(downloads).capacity;
  // A length beyond the whole file system, and any download when the reserve alone is larger: refused before a
  // folder is made.
  auto big = Staging::make(downloads, "big.bin", capacity, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), Outcome::NoSpace);
  auto reserved = Staging::make(downloads, "any.bin", std::nullopt, capacity + (64u << 20));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(), Outcome::NoSpace);
  EXPECT_TRUE(files().empty());
  auto nowhere = Staging::make(home / "missing", "a.bin", std::nullopt, 0);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), Outcome::Failed);
}

}  // namespace
}  // namespace corvinex::download
