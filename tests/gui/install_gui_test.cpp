// A first install and its update as a user meets them: scripts/release packs and signs the program built
// here, scripts/install puts it in a tree of the user's own, and the updater of that install finds a newer
// version on a TLS server on loopback, asks with its real dialog, and "Restart Now" starts the new version
// from ROOT/current.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/updater.hpp"
#include "approval/dialogs.hpp"
#include "base/json.hpp"
#include "gui_fixture.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace corvinex::updater {
namespace {

namespace fs = std::filesystem;
using testing::TlsServer;

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> shell(const std::string& line) {
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

class InstallGui : public testing::GuiTest {
 protected:
  // A script of the source tree, with the test's private home and this build.
  std::pair<std::string, int> script(const std::string& name, const std::string& arguments) {
    const fs::path scripts = fs::path(CORVINEX_SOURCE_TREE) / "scripts";
    return shell("env HOME=" + quoted(home_.path()) + " XDG_DATA_HOME=" + quoted(home_ / "data") +
                 " CORVINEX_ROOT=" + quoted(root_) + " BUILD_DIR=" + quoted(CORVINEX_BUILD_DIR) +
                 " RELEASE_DIR=" + quoted(work_ / "release") + " NO_BUILD=1 " + quoted(scripts / name) + " " +
                 arguments + " </dev/null");
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

  testing::TempDir work_;
  fs::path root_ = work_ / "Corvinex";
  testing::MinisignKey key_{work_ / "keys", "maker"};
  std::mutex mutex_;
  std::map<std::string, std::string> served_;  // answers by path; others are 404
  TlsServer server_{work_ / "tls", [this](const std::string& path) {
                      std::lock_guard lock(mutex_);
                      auto found = served_.find(path);
                      return TlsServer::Reply{found == served_.end() ? TlsServer::answer(404, "")
                                                                     : TlsServer::answer(200, found->second)};
                    }};
};

TEST_F(InstallGui, AReleaseInstalledByTheScriptsIsUpdatedByRestartNow) {
  // Version A: the program built here, packed, signed and installed by the scripts.
  auto [entry_text, released] =
      script("release", quoted(work_ / "keys/maker.key") + " " + origin() + "/a.tar.gz");
  ASSERT_EQ(released, 0);
  const json::Json entry = json::Json::parse(entry_text);
  const std::string platform(platform_key());
  ASSERT_TRUE(entry.contains(platform)) << entry_text;
  const std::string version = context_.package.version.text();
  const fs::path archive = work_ / "release" / ("corvinex-" + version + "-" + platform + ".tar.gz");
  EXPECT_EQ(entry[platform]["url"], origin() + "/a.tar.gz");
  EXPECT_EQ(entry[platform]["size"], fs::file_size(archive));
  EXPECT_TRUE(key_.accepts(archive, entry[platform]["signature"].get<std::string>()));
  ASSERT_EQ(script("install", quoted(archive)).second, 0);

  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions") / version);
  const fs::path program_a = root_ / "versions" / version / "bin/corvinex";
  EXPECT_TRUE(fs::is_regular_file(program_a));
  EXPECT_TRUE(fs::is_regular_file(root_ / "versions" / version / "bin/corvinex-relay"));
  EXPECT_TRUE(fs::is_directory(root_ / "versions" / version / "share/corvinex/tovra"));
  const std::string desktop = testing::read_text(home_ / "data/applications/io.corvinex.pintel.desktop");
  EXPECT_NE(desktop.find("\nExec=\"" + (root_ / "current/bin/corvinex").string() + "\" %u\n"),
            std::string::npos)
      << desktop;
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::is_regular_file(home_ / "data/icons/hicolor" / size / "apps/io.corvinex.pintel.png"))
        << size;
  ASSERT_TRUE(updater::install_root(program_a).ok());
  // The entry the program itself writes at each start names the same link, so it follows the next update.
  EXPECT_EQ(shell::gtk::entry_program(program_a), root_ / "current/bin/corvinex");
  EXPECT_EQ(shell::gtk::entry_program(CORVINEX_BUILD_DIR "/corvinex"), fs::path(CORVINEX_BUILD_DIR "/corvinex"));

  // Version B on the feed: a tree whose program records that it ran, signed with the same key.
  const std::string next = "99.0.0";
  const fs::path tree = work_ / "b";
  const fs::path launches = work_ / "launches.txt";
  fs::create_directories(tree / "bin");
  testing::write_text(tree / "bin/corvinex",
                      "#!/bin/sh\necho \"" + next + " $*\" >> " + quoted(launches) + "\n");
  fs::permissions(tree / "bin/corvinex",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  testing::write_text(tree / "VERSION", next + "\n");
  const fs::path archive_b = work_ / "b.tar.gz";
  ASSERT_EQ(shell("tar -czf " + quoted(archive_b) + " -C " + quoted(tree) + " .").second, 0);
  {
    const std::string bytes = testing::read_text(archive_b);
    json::Ordered feed = {{"version", next},
                          {"platforms",
                           {{platform,
                             {{"url", origin() + "/b.tar.gz"},
                              {"size", bytes.size()},
                              {"signature", key_.sign(archive_b, {"-t", "version:" + next})}}}}}};
    std::lock_guard lock(mutex_);
    served_["/latest.json"] = feed.dump();
    served_["/b.tar.gz"] = bytes;
  }

  // The updater of install A, its trust in the test server's certificate aside.
  auto runtime = std::make_shared<runtime::Runtime>();
  auto options = std::make_shared<Options>();
  options->settings = {{origin() + "/latest.json"}, key_.setting(), true};
  options->running_version = version;
  options->extra_ca = server_.certificate();
  options->executable = program_a;
  options->arguments = std::vector<std::string>{"--after-update"};
  app_->manage(runtime);
  app_->manage(std::make_shared<Updates>());
  app_->manage(options);
  approval::install_dialogs(approval::native_dialogs());

  std::thread user;
  auto ran = app_->run([&](shell::App& app, shell::RunEvent& event) {
    switch (event.kind) {
      case shell::RunEvent::Kind::Ready:
        runtime->spawn(check(app, true));
        // The user answers the dialog as they would: it comes up focused on "Restart Now", and Return takes
        // it.
        user = std::thread([&app] {
          auto [window, found] =
              shell("timeout 120 xdotool search --sync --onlyvisible --name '^Corvinex$' | head -n 1");
          while (!window.empty() && window.back() == '\n') window.pop_back();
          if (window.empty()) {
            ADD_FAILURE() << "no update dialog came up";
            app.exit(1);
            return;
          }
          shell("xdotool windowactivate --sync " + window + " key --clearmodifiers Return");
        });
        break;
      case shell::RunEvent::Kind::ExitRequested:
        if (exit_requested(app, event.code.value_or(0))) event.prevent_exit();
        break;
      case shell::RunEvent::Kind::Exit:
        exit(app);
        break;
      default:
        break;
    }
  });
  if (user.joinable()) user.join();
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(*ran, kRestartCode);

  // B is current, and it was B's program that the restart started, with the arguments.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), fs::path("versions") / next);
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(launches); }));
  EXPECT_EQ(testing::read_text(launches), next + " --after-update\n");
  EXPECT_TRUE(fs::is_regular_file(program_a)) << "the running tree stays until the next start";
}

}  // namespace
}  // namespace corvinex::updater
