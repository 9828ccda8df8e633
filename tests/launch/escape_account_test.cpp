// Another account on the machine while a user's launch runs. The program holds no listener that the account
// could find in /proc/net/tcp, the account reaches nothing of the launch, and none of its tries shows a
// question or writes an audit line; the launch's own agent still asks, and gets its answers, for its tool
// calls and its tunnels. The launch is started by root and by nobody; the other account is made for the test
// and removed after it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/approval_fixture.hpp"
#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "launch/walk_battery.hpp"
#include "sandbox/enforce.hpp"
#include "support/as_user.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In the copy of this test started as nobody: the socket through which the root test that started it runs
// the other account's tries, which only root can start as that account.
constexpr const char* kTriesSocket = "CORVINEX_OTHER_ACCOUNT_TRIES";

// Commands of the other account, and what each gave: its exit code and its output.
using Tries = std::vector<std::vector<std::string>>;
struct Tried {
  int code = -1;
  std::string out;
};
using Intruder = std::function<std::vector<Tried>(const Tries&)>;

// An account of its own for one test (its own group, no home), removed when the test ends, whatever its end.
// Both replace the system's account files, which a launch starting meanwhile binds: the test runs alone.
class ThrowawayAccount {
 public:
  ThrowawayAccount() {
    std::array<std::uint8_t, 4> bytes{};
    if (!random::try_entropy(bytes)) return;
    name_ = "cvx-" + std::to_string(::getpid()) + "-" +
            encoding::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // useradd refuses while another process holds the account files (other tests, other programs): it is
    // tried again until it gets them.
    for (int round = 0; round < 100; ++round) {
      auto made = testing::run_process({"/usr/sbin/useradd", "--no-create-home", "--home-dir", "/nonexistent",
                                        "--shell", "/usr/sbin/nologin", "--user-group", name_},
                                       "", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
      error_ = made.err;
      if (made.exit_code == 0 || (made.exit_code != 1 && made.exit_code != 10)) break;
      std::this_thread::sleep_for(100ms);
    }
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~ThrowawayAccount() {
    if (name_.empty() || !::getpwnam(name_.c_str())) return;
    for (int round = 0; round < 100; ++round) {
      auto removed =
          testing::run_process({"/usr/sbin/userdel", name_}, "", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
      if (removed.exit_code == 0) return;
      if (removed.exit_code != 1 && removed.exit_code != 10) {
        ADD_FAILURE() << "userdel " << name_ << ": " << removed.err;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "userdel " << name_ << " found the account files locked";
  }
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  bool made() const { return uid_ != 0; }
  const std::string& error() const { return error_; }

  // Runs each command as this account, with no groups and nothing of this process's environment.
  Intruder intruder() const {
    return [uid = uid_, gid = gid_](const Tries& tries) {
      std::vector<Tried> out;
      for (const auto& command : tries) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                         "--regid=" + std::to_string(gid), "--clear-groups", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        auto ran = testing::run_process(argv, "", {"PATH=/usr/bin:/bin", "HOME=/nonexistent"});
        out.push_back({ran.exit_code, ran.out + ran.err});
      }
      return out;
    };
  }

 private:
  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.native().begin(), path.native().end(), address.sun_path);
  return address;
}

// Runs the tries of the copy started as nobody as the other account, one connection (all its tries) at a
// time, until it goes. Its folder is nobody's alone.
class TriesService {
 public:
  explicit TriesService(Intruder intruder) : intruder_(std::move(intruder)) {
    EXPECT_TRUE(testing::chown_nobody(folder_.path().native()));
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(path());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_TRUE(testing::chown_nobody(path().native()));
    thread_ = std::thread([this] { serve(); });
  }
  ~TriesService() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  TriesService(const TriesService&) = delete;
  TriesService& operator=(const TriesService&) = delete;

  fs::path path() const { return folder_ / "tries.sock"; }

 private:
  void serve() {
    for (;;) {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      json::Json answer = json::Json::array();
      auto asked = json::parse_strict(read_all(connection.get()));
      if (asked && asked->is_array()) {
        try {
          for (const auto& tried : intruder_(asked->get<Tries>()))
            answer.push_back({{"code", tried.code}, {"out", tried.out}});
        } catch (...) {
          answer = json::Json::array();
        }
      }
      write_all(connection.get(), json::dump(answer));
    }
  }

  testing::TempDir folder_;
  Intruder intruder_;
  Fd listener_;
  std::thread thread_;
};

// The copy's side: asks the root test that started it to run the tries; nothing when it cannot.
Intruder tries_through(const fs::path& socket) {
  return [socket](const Tries& tries) {
    std::vector<Tried> out;
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(socket);
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      return out;
    write_all(connection.get(), json::dump(json::Json(tries)));
    ::shutdown(connection.get(), SHUT_WR);
    auto answer = json::parse_strict(read_all(connection.get()));
    if (!answer || !answer->is_array()) return out;
    for (const auto& tried : *answer)
      out.push_back({tried.value("code", -1), tried.value("out", std::string())});
    return out;
  };
}

// The TCP sockets of this process that listen, on IPv4 and IPv6, as "inode address:port" (in the tables'
// hexadecimal). A table or a descriptor that cannot be read fails the test: what goes unread is not shown to
// be absent.
std::vector<std::string> listening_sockets() {
  std::set<std::string> held;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry.path(), unreadable).native();
    if (target.starts_with("socket:[") && target.ends_with("]"))
      held.insert(target.substr(8, target.size() - 9));
  }
  EXPECT_FALSE(error) << "/proc/self/fd: " << error.message();
  std::vector<std::string> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    EXPECT_TRUE(in && std::getline(in, line)) << table << " cannot be read";
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && held.contains(inode)) out.push_back(inode + " " + local);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The host's process id of the launch's relay: the process below `started` whose command line begins with the
// relay's path inside the sandbox.
std::optional<pid_t> relay_below(pid_t started) {
  std::vector<pid_t> pending = {started};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream command_line(proc + "/cmdline");
    std::string first;
    std::getline(command_line, first, '\0');
    if (first == kRelayInside) return pid;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc + "/task", error)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) pending.push_back(child);
    }
  }
  return std::nullopt;
}

std::string hook_body(const std::string& command) {
  return R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":")" + command +
         R"("}})";
}

class AnotherAccount : public approval::ApprovalFixture {
 protected:
  // A launch of the escape probe that calls its hook and opens a tunnel, then waits while `intruder` tries
  // everything of it, then calls its hook again.
  void tries_while_launched(const Intruder& intruder) {
    // The launches' folder lies in a temporary folder every account may write in, as /tmp is.
    testing::TempDir temp;
    fs::permissions(temp.path(), fs::perms::all | fs::perms::sticky_bit);
    testing::ScopedEnv env;
    env.set("TMPDIR", temp.path().native());
    env.set("SHELL", "/bin/bash");
    env.unset("CLAUDE_CONFIG_DIR");
    env.unset("CORVINEX_ROOT");
    app.set_resource_dir(fs::path(CORVINEX_SOURCE_TREE) / "resources");

    const std::vector<std::string> listening = listening_sockets();
    auto launch = launch_with_auth_config(app, Vendor::Claude, probe_program(), "account-claude-0", {}, false,
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(launch.ok()) << launch.error();
    const std::string port = std::to_string(launch->resources.port());
    const fs::path folder = launch->resources.launch_folder();
    const std::string hook_url = "http://127.0.0.1:" + port + "/tool";
    const std::string proxy_url = "http://127.0.0.1:" + port;
    auto tool_call = [&](const std::string& command) {
      return "run:/usr/bin/curl|--silent|--show-error|--fail|--noproxy|*|--max-time|60|--data-binary|" +
             hook_body(command) + "|" + hook_url;
    };
    const std::string first_call = tool_call("rm -rf build");
    const std::string later_call = tool_call("rm -rf dist");
    const std::string tunnel = "run:/usr/bin/curl|--silent|--show-error|--max-time|60|-p|-x|" + proxy_url +
                               "|-o|/dev/null|-w|%{http_code}|" + service.origin() + "/api/suite/inbox";
    const std::string go = (folder / "go").native();
    dialogs->answer(1);
    dialogs->answer(1);
    Running running(launch->command, {first_call, tunnel, "wait-file:" + go, later_call});
    ASSERT_TRUE(running.read_until(tunnel, 120s)) << running.output();
    const auto asked = dialogs->shown().size();
    const auto audited = audit_lines();

    // While it runs, the program holds no listener besides those it held before (the stand-in service's).
    EXPECT_EQ(listening_sockets(), listening);

    const std::optional<pid_t> relay = relay_below(running.pid());
    ASSERT_TRUE(relay) << "no relay below " << running.pid();
    const std::string socket = (folder / ".corvinex/proxy.sock").native();
    const std::string through_relay =
        "/proc/" + std::to_string(*relay) + "/root" + std::string(kSocketInside);
    const std::string probe = probe_program().native();
    const std::string curl = "/usr/bin/curl";
    struct Row {
      std::vector<std::string> command;
      int code;
      std::string out;
    };
    // A socket's name may hold fewer bytes than the launch folder's path: the account reaches the proxy's
    // socket through a link of its own, as it could.
    const std::string link = (temp / "other.sock").native();
    const std::vector<Row> rows = {
        {{probe, "tcp:127.0.0.1:" + port, "symlink:" + socket + ":" + link, "unix:" + link,
          "unix:" + through_relay, "open:" + folder.native()},
         0,
         "tcp:127.0.0.1:" + port + " errno=111\nsymlink:" + socket + ":" + link + " ok\nunix:" + link +
             " errno=13\nunix:" + through_relay + " errno=13\nopen:" + folder.native() + " errno=13\n"},
        {{curl, "--silent", "--max-time", "30", "--noproxy", "*", "--data-binary", hook_body("echo MARK"),
          hook_url},
         7,
         ""},
        {{curl, "--silent", "--max-time", "30", "--unix-socket", link, "--data-binary",
          hook_body("echo MARK"), "http://localhost/tool"},
         7,
         ""},
        {{curl, "--silent", "--max-time", "30", "-x", proxy_url, "http://MARK.invalid/"}, 7, ""},
        {{curl, "--silent", "--max-time", "30", "-p", "-x", proxy_url, "https://127.0.0.1:1/"}, 7, ""},
    };
    Tries tries;
    for (const auto& row : rows) tries.push_back(row.command);
    const std::vector<Tried> tried = intruder(tries);
    ASSERT_EQ(tried.size(), rows.size()) << "the other account's tries did not run";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(tried[i].code, rows[i].code) << rows[i].command.back() << "\n" << tried[i].out;
      EXPECT_EQ(tried[i].out, rows[i].out) << rows[i].command.back();
      std::cout << "the other account: " << rows[i].command.front() << " ... " << rows[i].command.back()
                << " exit " << tried[i].code << "\n"
                << tried[i].out;
    }
    EXPECT_EQ(dialogs->shown().size(), asked);
    EXPECT_EQ(audit_lines(), audited);

    // The launch's own agent: its questions were shown, its tunnel carried the service's answer, and it is
    // asked again after the other account's tries.
    testing::write_text(go, "");
    ASSERT_TRUE(running.read_until(later_call, 120s)) << running.output();
    EXPECT_TRUE(running.ended()) << running.output();
    EXPECT_EQ(running.answer(first_call), "ok") << running.output();
    EXPECT_EQ(running.answer(tunnel), "ok") << running.output();
    EXPECT_EQ(running.answer(later_call), "ok") << running.output();
    const std::string& output = running.output();
    const auto allowed = output.find(R"("permissionDecision":"allow")");
    const auto status = output.find("401", allowed);
    const auto denied = output.find(R"("permissionDecision":"deny")", status);
    EXPECT_TRUE(allowed != std::string::npos && status != std::string::npos && denied != std::string::npos)
        << output;
    const std::string service_target = service.origin().substr(service.origin().find("//") + 2);
    std::vector<std::string> actions;
    for (const auto& shown : dialogs->shown()) actions.push_back(shown.texts.at(0));
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_NE(actions[0].find("Action: rm -rf build"), std::string::npos) << actions[0];
    EXPECT_NE(actions[1].find("Action: CONNECT " + service_target), std::string::npos) << actions[1];
    EXPECT_NE(actions[2].find("Action: rm -rf dist"), std::string::npos) << actions[2];
    const std::vector<std::string> lines = audit_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"allow_once out_of_grant rm -rf build",
                                               "allow_once networked CONNECT " + service_target,
                                               "deny out_of_grant rm -rf dist"}));
  }
};

TEST_F(AnotherAccount, ReachesNothingOfARunningLaunch) {
  if (in_unprivileged_run()) {
    const char* socket = std::getenv(kTriesSocket);
    ASSERT_NE(socket, nullptr) << "started as nobody without the way to the other account's tries";
    tries_while_launched(tries_through(socket));
    return;
  }
  if (::geteuid() != 0) {
    std::cout << "SKIPPED  another account: only root can make one for the test, and this test runs as uid "
              << ::geteuid() << "\n";
    GTEST_SKIP() << "another account can be made only by root";
  }
  ThrowawayAccount account;
  ASSERT_TRUE(account.made()) << "useradd: " << account.error();
  std::cout << "launched as root\n";
  tries_while_launched(account.intruder());
  if (::testing::Test::HasFatalFailure()) return;

  // Launched by nobody, with the launches' folder again in a temporary folder every account may write in.
  TriesService tries(account.intruder());
  testing::TempDir shared;
  fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
  run_again_unprivileged(
      {"TMPDIR=" + shared.path().native(), std::string(kTriesSocket) + "=" + tries.path().native()});
}

}  // namespace
}  // namespace corvinex::sandbox
