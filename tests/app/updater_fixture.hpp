// A world for the updater: a TLS release server on loopback serving a feed and archives signed by a key the
// test made with minisign, a stand-in installed tree whose program records its version and arguments, and a
// headless application with its event loop on a thread and the run events handled as start-up does.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/updater.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/host_app.hpp"
#include "support/minisign_key.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace corvinex::updater {

namespace fs = std::filesystem;
using testing::TlsServer;

using testing::comes_true;

struct UpdaterWorld {
  testing::TempHome home;  // the relaunch reads the grant store, in the data folder below it
  testing::TempDir dir;
  testing::MinisignKey key{dir / "keys", "maker"};
  std::mutex mutex;
  std::map<std::string, TlsServer::Reply> replies;  // by path; missing: 404
  TlsServer server{dir / "tls", [this](const std::string& path) {
                     std::lock_guard lock(mutex);
                     auto found = replies.find(path);
                     return found == replies.end() ? TlsServer::Reply{TlsServer::answer(404, "")} : found->second;
                   }};
  fs::path root = dir / "install";
  fs::path launches = dir / "launches.txt";

  shell::headless::HeadlessApp app;
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<Options> options = std::make_shared<Options>();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = testing::install_scripted_dialogs();
  std::shared_ptr<shell::headless::HeadlessWindow> main;
  std::thread loop;
  std::promise<std::int32_t> exit_code;
  std::shared_future<std::int32_t> exit_future = exit_code.get_future().share();

  UpdaterWorld() {
    make_tree("0.1.23");
    fs::create_directory_symlink("versions/0.1.23", root / "current");
    options->settings = {{origin() + "/latest.json"}, key.setting(), true};
    options->running_version = "0.1.23";
    options->first_check = std::chrono::milliseconds(50);
    options->check_interval = std::chrono::hours(1);
    options->offer_poll = std::chrono::milliseconds(50);
    options->exit_install_wait = std::chrono::seconds(20);
    options->connect_limit = std::chrono::seconds(20);
    options->idle_limit = std::chrono::seconds(2);
    options->extra_ca = server.certificate();
    options->executable = root / "versions/0.1.23/bin/corvinex";
    options->arguments = std::vector<std::string>{"--from-test", "pintel://open/a b"};
    app.set_data_dir(home / "data");
    app.manage(std::shared_ptr<runtime::Runtime>(runtime.get(), [](runtime::Runtime*) {}));
    app.manage(updates);
    app.manage(options);
    main = app.add_window("main", "https://app.example/");
    main->set_focused(true);
    main->set_visible(true);
  }
  ~UpdaterWorld() {
    if (loop.joinable()) {
      app.exit(0);
      loop.join();
    }
    runtime.reset();
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

  // The event loop on a thread, with the run events handled as start-up handles them.
  void run_loop() {
    loop = std::thread([this] {
      auto code = app.run([](shell::App& app, shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::ExitRequested) {
          if (exit_requested(app, event.code.value_or(0))) event.prevent_exit();
        } else if (event.kind == shell::RunEvent::Kind::Exit) {
          exit(app);
        }
      });
      exit_code.set_value(code ? *code : -1);
    });
    app.wait_until_running();
  }
  // The code the loop ended with; nothing when it did not end in time.
  std::optional<std::int32_t> ended(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (exit_future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    loop.join();
    return exit_future.get();
  }
  bool running() const { return exit_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready; }

  // A program tree for `version` whose bin/corvinex appends "{version} {arguments}" to the launches file.
  fs::path program_tree(const fs::path& tree, const std::string& version) {
    fs::create_directories(tree / "bin");
    testing::write_text(tree / "bin/corvinex",
                        "#!/bin/sh\necho \"" + version + " $*\" >> '" + launches.string() + "'\n");
    fs::permissions(tree / "bin/corvinex", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    testing::write_text(tree / "VERSION", version + "\n");
    return tree;
  }
  void make_tree(const std::string& version) { program_tree(root / "versions" / version, version); }

  // tar.gz of `members` of `tree` (by default the tree itself, so its contents sit at the top under its own
  // top entry), with extra tar arguments before the folder.
  std::string archive_of(const fs::path& tree, const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& members = {"."}) {
    auto out = dir / ("archive-" + std::to_string(archives++) + ".tar.gz");
    std::vector<std::string> argv = {"/bin/tar", "-czf", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-C", tree.string()});
    argv.insert(argv.end(), members.begin(), members.end());
    auto made = testing::run_process(argv, "", {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return testing::read_text(out);
  }
  std::string release_archive(const std::string& version) {
    return archive_of(program_tree(dir / ("release-" + version), version));
  }

  // Signs `archive` as minisign does (options such as "-l"; the trusted comment "version:{signed_as}").
  std::string sign(const std::string& archive, const std::vector<std::string>& extra = {}) {
    auto file = dir / ("signed-" + std::to_string(archives++));
    testing::write_text(file, archive);
    return key.sign(file, extra);
  }

  // Publishes `version` in the feed, its archive at /v/{version}.tar.gz.
  void publish(const std::string& version, const std::string& archive, const std::string& signature,
               std::optional<std::uint64_t> size = std::nullopt) {
    json::Ordered feed = {{"version", version},
                          {"notes", "ignored"},
                          {"platforms",
                           {{std::string(platform_key()),
                             {{"url", origin() + "/v/" + version + ".tar.gz"},
                              {"size", size.value_or(archive.size())},
                              {"signature", signature}}}}}};
    std::lock_guard lock(mutex);
    replies["/latest.json"] = {TlsServer::answer(200, feed.dump())};
    replies["/v/" + version + ".tar.gz"] = {TlsServer::answer(200, archive)};
  }
  void publish(const std::string& version) {
    auto archive = release_archive(version);
    publish(version, archive, sign(archive, {"-t", "version:" + version}));
  }
  void reply(const std::string& path, TlsServer::Reply reply) {
    std::lock_guard lock(mutex);
    replies[path] = std::move(reply);
  }

  // Runs one of the updater's tasks on the runtime and waits for it.
  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto wrapper = [](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    };
    runtime->spawn(wrapper(std::move(task), promise));
    EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
    return future.get();
  }

  std::string current() const {
    std::error_code error;
    return fs::read_symlink(root / "current", error).string();
  }
  std::vector<std::string> trees() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "versions")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> archive_requests() {
    std::vector<std::string> out;
    for (auto& path : server.paths())
      if (path.starts_with("/v/")) out.push_back(path);
    return out;
  }
  std::vector<testing::ScriptedDialogs::Shown> alerts() { return dialogs->shown(); }

  int archives = 0;
};

inline testing::ScriptedDialogs::Shown ok_alert(std::string title, std::string message) {
  return {"update_alert", {std::move(title), std::move(message), "OK", ""}, false};
}
inline testing::ScriptedDialogs::Shown offer_alert(const std::string& version) {
  return {"update_alert",
          {"Corvinex " + version + " is ready",
           "Corvinex " + version +
               " has been downloaded. Restart now to finish updating. Choose Later and it installs when you quit "
               "Corvinex.",
           "Restart Now", "Later"},
          false};
}

}  // namespace corvinex::updater
