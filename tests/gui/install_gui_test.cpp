// A first install and its update as a user meets them: scripts/release packs and signs the program built
// here, scripts/install puts it in a tree of the user's own, the installed program starts and loads only
// libraries of the packages scripts/deps names for it, and the updater of that install finds a newer version
// on a TLS server on loopback, asks with its real dialog, and "Restart Now" starts the new version from
// ROOT/current.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/updater.hpp"
#include "approval/dialogs.hpp"
#include "base/json.hpp"
#include "gui_fixture.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_key.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "x_windows.hpp"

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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The files of the shared libraries `program` loads as ldd resolves them, and "NAME not found" for each it
// cannot find; none for a static program.
std::vector<std::string> loaded_libraries(const fs::path& program) {
  auto [out, status] = shell("ldd " + quoted(program) + " 2>&1");
  if (out.find("not a dynamic executable") != std::string::npos) return {};
  EXPECT_EQ(status, 0) << program << out;
  std::vector<std::string> files;
  for (std::string line : lines_of(out)) {
    line.erase(0, line.find_first_not_of(" \t"));
    std::string file = line;
    if (auto arrow = line.find(" => "); arrow != std::string::npos) {
      file = line.substr(arrow + 4);
      if (file.starts_with("not found")) {
        files.push_back(line.substr(0, arrow) + " not found");
        continue;
      }
    }
    file = file.substr(0, file.find(" ("));
    if (file.starts_with("/")) files.push_back(file);  // the kernel's own (linux-vdso) has no file
  }
  return files;
}

// The name of a package without its architecture.
std::string bare(std::string name) {
  return name.substr(0, name.find(':'));
}

// The names by which dpkg may know `file`: its path, its resolved path and, on a merged /usr, the other of
// /lib and /usr/lib for each.
std::vector<std::string> dpkg_names(const fs::path& file) {
  std::vector<std::string> names{file.string(), fs::weakly_canonical(file).string()};
  for (std::size_t i = 0, n = names.size(); i < n; ++i)
    names.push_back(names[i].starts_with("/usr/") ? names[i].substr(4) : "/usr" + names[i]);
  return names;
}

// The installed packages that own each of `files` (by any of its names), in one search of dpkg's database.
std::map<std::string, std::set<std::string>> owners(const std::set<std::string>& files) {
  std::string patterns;
  for (const auto& file : files)
    for (const auto& name : dpkg_names(file)) patterns += " " + quoted(fs::path(name));
  std::map<std::string, std::set<std::string>> by_name;
  for (const auto& line : lines_of(shell("dpkg -S" + patterns + " 2>/dev/null").first)) {
    auto end = line.find(": /");
    if (line.starts_with("diversion ") || end == std::string::npos) continue;
    std::istringstream packages(line.substr(0, end));
    for (std::string package; std::getline(packages, package, ',');) {
      package.erase(0, package.find_first_not_of(' '));
      by_name[line.substr(end + 2)].insert(bare(package));
    }
  }
  std::map<std::string, std::set<std::string>> found;
  for (const auto& file : files)
    for (const auto& name : dpkg_names(file))
      if (auto owned = by_name.find(name); owned != by_name.end())
        found[file].insert(owned->second.begin(), owned->second.end());
  return found;
}

// The runtime list of scripts/deps.
std::vector<std::string> runtime_packages() {
  auto [out, status] = shell("bash -c 'source \"$0\" && printf \"%s\\n\" \"${runtime_packages[@]}\"' " +
                             quoted(fs::path(CORVINEX_SOURCE_TREE) / "scripts/deps"));
  EXPECT_EQ(status, 0);
  return lines_of(out);
}

// The installed packages that `packages` depend on, directly or not (pre-depends too), with themselves.
std::set<std::string> with_dependencies(const std::vector<std::string>& packages) {
  std::string names;
  for (const auto& name : packages) names += " " + name;
  auto [out, status] = shell(
      "apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks "
      "--no-replaces --no-enhances" +
      names);
  EXPECT_EQ(status, 0);
  std::set<std::string> all;
  for (const auto& line : lines_of(out))
    if (line.front() != ' ' && line.front() != '<') all.insert(bare(line));
  return all;
}

class InstallGui : public testing::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // Stand-ins that fail: the runtime packages are there on a test machine, and a test installs none.
    for (const char* name : {"apt-get", "sudo"}) {
      testing::write_text(work_ / "no-installs" / name,
                          "#!/bin/sh\necho \"the test installs no packages: $0 $*\" >&2\nexit 1\n");
      fs::permissions(work_ / "no-installs" / name, fs::perms::owner_all);
    }
  }

  // A script of the source tree, with the test's private home and this build.
  std::pair<std::string, int> script(const std::string& name, const std::string& arguments) {
    const fs::path scripts = fs::path(CORVINEX_SOURCE_TREE) / "scripts";
    return shell("env PATH=" + quoted(work_ / "no-installs") + ":\"$PATH\" HOME=" + quoted(home_.path()) +
                 " XDG_DATA_HOME=" + quoted(home_ / "data") + " CORVINEX_ROOT=" + quoted(root_) +
                 " BUILD_DIR=" + quoted(CORVINEX_BUILD_DIR) + " RELEASE_DIR=" + quoted(work_ / "release") +
                 " NO_BUILD=1 " + quoted(scripts / name) + " " + arguments + " </dev/null");
  }

  // scripts/release packs and signs the program built here for `url`, and scripts/install installs that
  // archive: the feed entry release printed, and the archive.
  std::pair<json::Json, fs::path> release_and_install(const std::string& url) {
    auto [entry_text, released] = script("release", quoted(work_ / "keys/maker.key") + " " + url);
    EXPECT_EQ(released, 0);
    const std::string platform(platform_key());
    const fs::path archive =
        work_ / "release" / ("corvinex-" + context_.package.version.text() + "-" + platform + ".tar.gz");
    if (released != 0) return {json::Json(), archive};
    json::Json entry = json::Json::parse(entry_text);
    EXPECT_TRUE(entry.contains(platform)) << entry_text;
    EXPECT_EQ(script("install", quoted(archive)).second, 0);
    return {entry, archive};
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
  auto [entry, archive] = release_and_install(origin() + "/a.tar.gz");
  const std::string platform(platform_key());
  ASSERT_TRUE(entry.contains(platform));
  const std::string version = context_.package.version.text();
  EXPECT_EQ(entry[platform]["url"], origin() + "/a.tar.gz");
  EXPECT_EQ(entry[platform]["size"], fs::file_size(archive));
  EXPECT_TRUE(key_.accepts(archive, entry[platform]["signature"].get<std::string>()));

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
  EXPECT_EQ(shell::gtk::entry_program(CORVINEX_BUILD_DIR "/corvinex"),
            fs::path(CORVINEX_BUILD_DIR "/corvinex"));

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
          auto dialog = testing::await_window(testing::named("Corvinex"), std::chrono::seconds(120));
          if (!dialog) {
            ADD_FAILURE() << "no update dialog came up: " << dialog.seen;
            app.exit(1);
            return;
          }
          auto pressed = testing::press_keys(dialog.id, {"Return"});
          auto answered =
              pressed ? testing::await_windows(testing::named("Corvinex"),
                                               [&](const std::vector<std::string>& ids) {
                                                 return std::ranges::find(ids, dialog.id) == ids.end();
                                               })
                      : pressed;
          if (!answered) {
            ADD_FAILURE() << "the update dialog was not answered: " << answered.message();
            app.exit(1);
          }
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
  // The started program's shell makes the file before it writes the line: what is read is a whole line.
  EXPECT_TRUE(testing::eventually([&] { return testing::read_text(launches).ends_with("\n"); }));
  EXPECT_EQ(testing::read_text(launches), next + " --after-update\n");
  EXPECT_TRUE(fs::is_regular_file(program_a)) << "the running tree stays until the next start";
}

TEST_F(InstallGui, TheInstalledProgramNeedsOnlyTheRuntimePackagesAndStarts) {
  release_and_install(origin() + "/a.tar.gz");
  ASSERT_TRUE(fs::exists(root_ / "current"));
  const fs::path bin = root_ / "current/bin";

  // Every library that the installed programs load comes from a runtime package or one it depends on.
  const auto runtime = runtime_packages();
  ASSERT_FALSE(runtime.empty());
  EXPECT_EQ(shell("bash -c 'source \"$0\" && missing_packages \"${runtime_packages[@]}\"' " +
                  quoted(fs::path(CORVINEX_SOURCE_TREE) / "scripts/deps"))
                .first,
            "")
      << "runtime packages missing here";
  const auto provided = with_dependencies(runtime);
  for (const auto& name : runtime) EXPECT_TRUE(provided.contains(name)) << name;
  std::set<std::string> programs;
  for (const auto& file : fs::directory_iterator(bin)) programs.insert(file.path().filename());
  EXPECT_EQ(programs,
            (std::set<std::string>{"corvinex", "corvinex-cover", "corvinex-keeper", "corvinex-relay"}));
  std::map<std::string, std::set<std::string>> users;  // library: the programs that load it
  for (const auto& program : programs)
    for (const auto& library : loaded_libraries(bin / program)) users[library].insert(program);
  // A check that found no libraries would pass anything.
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [](const auto& user) {
    return fs::path(user.first).filename() == "libwebkit2gtk-4.1.so.0";
  })) << "corvinex loads WebKitGTK";
  std::set<std::string> libraries;
  for (const auto& [library, who] : users) libraries.insert(library);
  const auto owned = owners(libraries);
  for (const auto& [library, who] : users) {
    const std::string loaded_by = *who.begin() + (who.size() > 1 ? " and others" : "");
    auto packages = owned.find(library);
    if (packages == owned.end()) {
      ADD_FAILURE() << loaded_by << " loads " << library << ", which belongs to no package";
      continue;
    }
    bool covered = false;
    for (const auto& package : packages->second) covered = covered || provided.contains(package);
    EXPECT_TRUE(covered) << loaded_by << " loads " << library << " of " << *packages->second.begin()
                         << ", which no runtime package of scripts/deps brings";
  }

  // The installed program starts, shows the service's home page in its web view, and ends on SIGTERM.
  testing::FakeService service;
  service.serve_pages(testing::FakeService::suite_page());
  fs::create_directories(work_ / "program-run");
  fs::permissions(work_ / "program-run", fs::perms::owner_all);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) {
    std::string_view entry_text(*variable);
    if (!entry_text.starts_with("PINTEL_URL=") && !entry_text.starts_with("XDG_RUNTIME_DIR="))
      environment.emplace_back(entry_text);
  }
  environment.push_back("PINTEL_URL=" + service.origin());
  environment.push_back("XDG_RUNTIME_DIR=" + (work_ / "program-run").string());
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = (bin / "corvinex").string();
  char* argv[] = {program.data(), nullptr};
  const fs::path log = work_ / "program.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  const bool shown = testing::eventually(
      [&] {
        for (const auto& request : service.requests())
          if (request.path == "/beacon" && request.target.find("path=%2Fhome") != std::string::npos)
            return true;
        return false;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(shown) << testing::read_text(log);
  ::kill(pid, SIGTERM);
  int status = -1;
  const bool ended =
      testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << testing::read_text(log);
}

}  // namespace
}  // namespace corvinex::updater
