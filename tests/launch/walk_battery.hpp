// A launch over a temporary home with the escape probe as its CLI, and a way to run a test both with the
// launching process root and unprivileged: root reads every folder, which hides what an unprivileged walk
// cannot.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "approval/approval_proxy.hpp"
#include "base/paths.hpp"
#include "launch/launch.hpp"
#include "shell/headless/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {

// The static program that tries one way out per argument inside a sandbox.
std::filesystem::path probe_program();

// Whether bubblewrap may make a user namespace for nobody here.
bool user_namespaces_for_nobody();

// Runs `body` as the user the test runs as and, when that is root, again in a copy of this test program
// started as nobody, where the launching process itself (the one that walks the grants) is unprivileged.
void as_root_and_unprivileged(const std::function<void()>& body);

// Whether this is the copy of the test program started as nobody.
bool in_unprivileged_run();
// Runs the current test again in a copy of this test program started as nobody (this process being root),
// with `env` ("NAME=value") added to its environment, and expects it to pass; says so visibly when this
// kernel refuses user namespaces to unprivileged users.
void run_again_unprivileged(const std::vector<std::string>& env = {});

// A temporary home with "readwrite" grants of `rw` and `.local`, made by the launching user as a desktop
// user's own files are, and a Claude probe launched over it with the escape probe as its CLI.
class WalkBattery {
 public:
  WalkBattery() {
    home_.env().set("SHELL", "/bin/bash");
    home_.env().set("TMPDIR", temp_.path().native());
    home_.env().unset("CLAUDE_CONFIG_DIR");
    home_.env().unset("CORVINEX_ROOT");
    h_ = *paths::canonical(home_.path());
    data_ = h_ / ".local/share/io.corvinex.pintel";
    std::filesystem::create_directories(data_);
    app_.set_data_dir(data_);
    app_.set_resource_dir(std::filesystem::path(CORVINEX_SOURCE_TREE) / "resources");
    testing::write_text(h_ / "rw/plain.txt", "plain");
  }
  ~WalkBattery() {
    // Folders a test closed are opened again for the removal.
    std::error_code ignored;
    for (const auto& folder : closed_)
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
  }

  const std::filesystem::path& home() const { return h_; }
  testing::ScopedEnv& env() { return home_.env(); }

  // A folder of `mode` holding a secret and a plain file.
  void close_folder(const std::filesystem::path& folder, std::filesystem::perms mode) {
    testing::write_text(folder / ".env", "SECRET=1");
    testing::write_text(folder / "notes.txt", "notes");
    std::filesystem::permissions(folder, mode);
    closed_.push_back(folder);
  }

  const std::filesystem::path& data() const { return data_; }

  // A proxy that answers every tool call and connection with `allow`.
  static ProxyStarter proxy_answering(bool allow) {
    return [allow](shell::App&, const std::string&, const std::filesystem::path&,
                   const std::vector<FolderGrant>&, const std::optional<std::string>&) {
      return approval::Proxy::start([allow](const std::string&, const std::string&) { return allow; },
                                    std::chrono::seconds(30));
    };
  }

  Result<Launch> launch() {
    return launch({{h_ / "rw", GrantMode::ReadWrite}, {h_ / ".local", GrantMode::ReadWrite}});
  }

  Result<Launch> launch(const std::vector<FolderGrant>& grants,
                        const ProxyStarter& proxy = proxy_answering(false)) {
    return launch_with_auth_config(app_, Vendor::Claude, probe_program(), "version-claude-1", grants, false,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, proxy);
  }

  struct Ran {
    std::map<std::string, std::string> got;  // attempt -> "ok" or "errno=N"
    std::string output;
    bool success = false;
  };
  static Ran run(const Launch& launch, const std::vector<std::string>& attempts) {
    proc::Command command = launch.command;
    for (const auto& attempt : attempts) command.args.push_back(attempt);
    command.stderr_mode = proc::Stdio::Stdout;
    Ran out;
    auto ran = proc::run(command, std::chrono::seconds(120));
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return out;
    }
    out.output = ran->out;
    out.success = ran->status.success();
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
      auto space = line.rfind(' ');
      if (space != std::string::npos) out.got[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
  }

  // Runs the attempts of `refused` and then those of `allowed`, and checks them.
  static Ran run_checked(const Launch& launch, const std::map<std::string, int>& refused,
                         const std::vector<std::string>& allowed) {
    std::vector<std::string> attempts;
    for (const auto& [attempt, error] : refused) attempts.push_back(attempt);
    attempts.insert(attempts.end(), allowed.begin(), allowed.end());
    Ran ran = run(launch, attempts);
    check(ran, refused, allowed);
    return ran;
  }

  // `refused`: attempt -> the errno that must refuse it (0: any errno).
  static void check(const Ran& ran, const std::map<std::string, int>& refused,
                    const std::vector<std::string>& allowed) {
    EXPECT_TRUE(ran.success) << ran.output;
    for (const auto& [attempt, error] : refused) {
      auto found = ran.got.find(attempt);
      ASSERT_NE(found, ran.got.end()) << attempt << "\n" << ran.output;
      EXPECT_TRUE(found->second.starts_with("errno=")) << attempt << " was not refused";
      if (error != 0) {
        EXPECT_EQ(found->second, "errno=" + std::to_string(error)) << attempt;
      }
      std::cout << (found->second == "ok" ? "ALLOWED  " : "refused  ") << attempt << " " << found->second
                << "\n";
    }
    for (const auto& attempt : allowed) {
      auto found = ran.got.find(attempt);
      ASSERT_NE(found, ran.got.end()) << attempt << "\n" << ran.output;
      EXPECT_EQ(found->second, "ok") << attempt;
      std::cout << "allowed  " << attempt << " " << found->second << "\n";
    }
  }

 private:
  testing::TempDir temp_;
  testing::TempHome home_;
  std::filesystem::path h_, data_;
  shell::headless::HeadlessApp app_;
  std::vector<std::filesystem::path> closed_;
};

}  // namespace corvinex::sandbox
