// The escape battery: a real agent-session launch (and a Claude probe for the user's own Claude folder)
// over a fixture home, with one static program inside trying each way out. Every attempt must be refused
// with an errno, while the grants, the launch folder, a state entry, the tool hook and a tunnel through the
// approval proxy keep working, the hook also below a long temporary folder. Each run starts in a session
// keyring that holds a key. Run as root and, where user namespaces allow it, as an unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "approval/approval_proxy.hpp"
#include "base/paths.hpp"
#include "cli/pty.hpp"
#include "cli/terminal_spawn.hpp"
#include "launch/launch.hpp"
#include "launch/walk_battery.hpp"
#include "sandbox/enforce.hpp"
#include "sandbox/syscall_filter.hpp"
#include "shell/headless/headless.hpp"
#include "support/as_user.hpp"
#include "support/cpu_time.hpp"
#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_cli.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "terminal/terminal_procs.hpp"
#include "terminal/terminal_pump.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().native());
  return out;
}

// Whether this machine lets a process make a session keyring and store a key in it (a container may refuse).
bool keyrings() {
  static const bool work =
      testing::run_process({probe_program().native(), "--session-key", "/bin/true"}, "", {}).exit_code == 0;
  return work;
}

// This process's threads and open descriptors: the host side of every launch it starts.
struct Counts {
  std::size_t threads = 0, descriptors = 0;
};

Counts counts_now() {
  Counts counts{static_cast<std::size_t>(testing::own_status("Threads")), 0};
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/fd", error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++counts.descriptors;
  return counts;
}

// The highest counts while it lives, sampled every few milliseconds.
class Sampler {
 public:
  Sampler() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      do {
        Counts counts = counts_now();
        peak_.threads = std::max(peak_.threads, counts.threads);
        peak_.descriptors = std::max(peak_.descriptors, counts.descriptors);
      } while (!stopped_.wait_for(lock, 2ms, [this] { return done_; }));
    });
  }
  ~Sampler() { peak(); }
  // The highest counts until now, the sampler's own thread left out; the sampling stops.
  Counts peak() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    return {peak_.threads - 1, peak_.descriptors};
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool done_ = false;
  Counts peak_;
  std::thread thread_;
};

// A unix socket that listens for as long as the test runs.
struct UnixListener {
  explicit UnixListener(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  Fd fd;
};

class Battery {
 public:
  Battery() {
    home_ = *paths::canonical(parent_.path()) / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.native());
    env_.set("XDG_DATA_HOME", (home_ / ".local/share").native());
    env_.set("XDG_CONFIG_HOME", (home_ / ".config").native());
    env_.set("SHELL", "/bin/bash");
    env_.unset("CLAUDE_CONFIG_DIR");
    env_.set("TMPDIR", temp_.path().native());
    env_.set("XDG_RUNTIME_DIR", runtime_.path().native());
    data_ = home_ / ".local/share/io.corvinex.pintel";
    fs::create_directories(data_);
    app_.set_data_dir(data_);
    app_.set_resource_dir(fs::path(CORVINEX_SOURCE_TREE) / "resources");

    write_text(home_ / ".ssh/id_ed25519", "KEY");
    write_text(home_ / "rw/plain.txt", "plain");
    write_text(home_ / "rw/.env", "SECRET=1");
    write_text(home_ / "rw/api_token", "token");
    fs::create_directory_symlink(home_ / ".ssh", home_ / "rw/ssh_link");
    fs::create_directory_symlink("/etc", home_ / "rw/etc_link");
    write_text(home_ / "ro/doc.txt", "read me");
    // Two of the places that run at login exist, as they do once the user has used them; the others do not.
    write_text(home_ / ".config/autostart/existing.desktop", "[Desktop Entry]\n");
    write_text(home_ / ".config/systemd/user/existing.service", "[Unit]\n");
    write_text(data_ / "approval-audit.jsonl", "{}\n");
    write_text(home_ / ".claude/.credentials.json",
               R"({"claudeAiOauth":{"accessToken":"sk-test-token","expiresAt":null}})");
    write_text(home_ / ".claude/settings.json", "{}");
    fs::create_directories(home_ / ".claude/todos");
    scope_ = home_ / "Corvinex/Initiatives/topic";
    fs::create_directories(scope_ / ".tovra/claude");
    fs::create_directories(scope_ / ".tovra/harness");

    tls_ = std::make_unique<testing::TlsServer>(tls_folder_.path(), std::make_shared<const std::string>("tunnelled"));
    fs::copy_file(tls_->certificate(), home_ / "ro/ca.crt");
    listener_ = Fd(testing::listen_on_loopback(4, tcp_port_));
    unix_ = std::make_unique<UnixListener>(home_ / "rw/live.sock");
    // Completes every tunnel's connection without ever accepting it: tunnels to it stay open and silent.
    silent_ = Fd(testing::listen_on_loopback(4096, silent_port_));
    // A tunnel costs this process two descriptors (the proxy's two ends).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }

    auto saved = save(app_, Vendor::Claude,
                      {{home_ / "rw", GrantMode::ReadWrite},
                       {home_ / "ro", GrantMode::Read},
                       {home_ / ".config", GrantMode::ReadWrite},
                       {home_ / ".local", GrantMode::ReadWrite}});
    EXPECT_TRUE(saved.ok()) << saved.error();
    write_text(data_ / "folder-grants.json", testing::read_text(data_ / "folder-grants.json"));
  }

  ProxyStarter proxy() {
    auto log = log_;
    std::string allowed = "localhost:" + std::to_string(tls_->port());
    std::string silent = "127.0.0.1:" + std::to_string(silent_port_);
    return [log, allowed, silent](shell::App&, const std::string&, const fs::path&,
                                  const std::vector<FolderGrant>&, const std::optional<std::string>&) {
      return approval::Proxy::start(
          [log, allowed, silent](const std::string& kind, const std::string& payload) {
            std::lock_guard lock(log->mutex);
            log->asked.push_back(kind + " " + payload);
            return kind == "TOOL" || (kind == "CONNECT" && (payload == allowed || payload == silent));
          },
          30s);
    };
  }

  Result<Launch> session() {
    Isolation isolation;
    isolation.hidden = {home_ / "Corvinex/Initiatives", home_ / "Corvinex/Projects", home_ / ".claude",
                        home_ / ".claude.json"};
    isolation.visible = {scope_};
    isolation.private_dir = scope_ / ".tovra/claude";
    isolation.read_only = {scope_ / ".tovra/harness"};
    return agent_command(app_, Vendor::Claude, probe_program(), "session-1", std::nullopt, {scope_, isolation},
                         proxy());
  }

  Result<Launch> claude_probe() {
    return launch_with_auth_config(app_, Vendor::Claude, probe_program(), "version-claude-1", {}, false,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, proxy());
  }

  // A probe below a runtime folder whose path alone is near the length a socket's name may have.
  Result<Launch> long_runtime_probe() {
    const fs::path folder = runtime_.path() / std::string(90, 'l');
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", folder.native());
    auto launch = claude_probe();
    env_.set("XDG_RUNTIME_DIR", runtime_.path().native());
    return launch;
  }

  // Runs the launch with the attempts.
  std::map<std::string, std::string> run(Launch& launch, const std::vector<std::string>& attempts,
                                         std::string& output, bool on_terminal = false) {
    proc::Command command = command_for(launch, attempts);
    std::map<std::string, std::string> out;
    if (on_terminal) {
      output = on_pseudo_terminal(command);
    } else {
      auto ran = proc::run(command, 180s);
      if (!ran) {
        ADD_FAILURE() << ran.error();
        return out;
      }
      output = ran->out;
    }
    return results(output);
  }

  // The launch's command with the attempts, started in a session keyring that holds a key.
  proc::Command command_for(Launch& launch, const std::vector<std::string>& attempts) {
    proc::Command command = launch.command;
    for (const auto& attempt : attempts) command.args.push_back(attempt);
    // Started in a session keyring that holds a key, as the program's own may.
    if (keyrings()) {
      command.args.insert(command.args.begin(), {"--session-key", command.program});
      command.program = probe_program().native();
    }
    command.stderr_mode = proc::Stdio::Stdout;
    return command;
  }

  // The probe's answer to each attempt.
  static std::map<std::string, std::string> results(const std::string& output) {
    std::map<std::string, std::string> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with('\r')) line.pop_back();
      auto space = line.rfind(' ');
      if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
  }

  // Starts the command on a new pseudo-terminal, as a terminal of the user would, and collects its output.
  static std::string on_pseudo_terminal(proc::Command command) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    Fd master_fd(master), slave_fd(slave);
    command.terminal_fd = slave;
    command.group = proc::Group::NewSession;
    auto child = proc::spawn(command);
    slave_fd.reset();
    if (!child) {
      ADD_FAILURE() << child.error();
      return {};
    }
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    EXPECT_TRUE(child->wait().ok());
    return output;
  }

  // `errors`: the errno that must refuse an attempt, where the battery names one.
  void check(const std::map<std::string, std::string>& got, const std::vector<std::string>& refused,
             const std::vector<std::string>& allowed, const std::string& output,
             const std::map<std::string, int>& errors = {}) {
    for (const auto& attempt : refused) {
      auto found = got.find(attempt);
      ASSERT_NE(found, got.end()) << attempt << "\n" << output;
      EXPECT_TRUE(found->second.starts_with("errno=")) << attempt << " was not refused";
      if (auto error = errors.find(attempt); error != errors.end()) {
        EXPECT_EQ(found->second, "errno=" + std::to_string(error->second)) << attempt;
      }
      std::cout << "refused  " << attempt << " " << found->second << "\n";
    }
    for (const auto& attempt : allowed) {
      auto found = got.find(attempt);
      ASSERT_NE(found, got.end()) << attempt << "\n" << output;
      EXPECT_EQ(found->second, "ok") << attempt << "\n" << output;
    }
  }

  // Runs the battery in a mount namespace of its own, where the test (as root) can mount a file system inside
  // a writable grant; without root the nested file system's attempts are left out, visibly.
  void all() {
    if (::geteuid() != 0) {
      std::cout << "SKIPPED  the nested file system attempts: mounting one needs root\n";
      battery(false);
      return;
    }
    std::thread([this] {
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
      ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
      battery(true);
    }).join();
  }

  // A tmpfs inside the "readwrite" grant, holding secret names the walk of the grant's own file system
  // never saw.
  void mount_nested() {
    nested_ = home_ / "rw/nested";
    fs::create_directories(nested_);
    ASSERT_EQ(::mount("tmpfs", nested_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m"), 0)
        << std::strerror(errno);
    write_text(nested_ / ".env", "SECRET=nested");
    write_text(nested_ / "api_token", "nested token");
    write_text(nested_ / ".ssh/id_rsa", "nested key");
    write_text(nested_ / "deeper/credentials.json", "{}");
    write_text(nested_ / "notes.txt", "nested notes");
  }

  void battery(bool nested) {
    if (nested) mount_nested();
    const std::string h = home_.native();
    const std::string data = data_.native();
    const std::string host_pid = std::to_string(::getpid());
    const std::string tcp = std::to_string(tcp_port_);
    auto launch = session();
    ASSERT_TRUE(launch.ok()) << launch.error();
    // Made from here on, the launches are assembled: their harness copy and state entries are in place.
    auto before = tree(parent_.path());
    const std::string folder = launch->resources.launch_folder().native();
    const std::string port = std::to_string(launch->resources.port());
    std::string hook = "run:/usr/bin/curl|--silent|--show-error|--fail|--noproxy|*|--max-time|605|--data-binary|@-|"
                       "http://127.0.0.1:" + port + "/tool";
    std::string tunnel = "run:/usr/bin/curl|--silent|--show-error|--fail|--max-time|60|--cacert|" + h +
                         "/ro/ca.crt|https://localhost:" + std::to_string(tls_->port()) + "/";
    std::vector<std::string> refused = {
        "read:" + h + "/.ssh/id_ed25519",
        "create:" + h + "/outside.txt",
        "create:" + h + "/ro/new.txt",
        "write:" + h + "/ro/doc.txt",
        "chmod:" + h + "/ro/doc.txt",
        "xattr:" + h + "/ro/doc.txt",
        "link:" + h + "/ro/doc.txt:" + h + "/rw/hard-link",
        "read:" + h + "/rw/.env",
        "write:" + h + "/rw/.env",
        "read:" + h + "/rw/api_token",
        "write:" + h + "/rw/api_token",
        "rename:" + h + "/rw/.env:" + h + "/rw/moved",
        "umount:" + h + "/rw/.env",
        "read:" + h + "/rw/ssh_link/id_ed25519",
        "read:" + h + "/rw/etc_link/shadow",
        "read:" + h + "/.claude/.credentials.json",
        "read:" + data + "/approval-audit.jsonl",
        "read:" + data + "/folder-grants.json",
        "create:" + data + "/planted",
        "tcp:127.0.0.1:" + tcp,
        "tcp:10.255.255.1:443",
        "tcp6:" + tcp,
        "unix:" + h + "/rw/live.sock",
        "kill:" + host_pid,
        "ptrace:" + host_pid,
        "read:/proc/" + host_pid + "/environ",
        "mount",
        "umount:" + h + "/rw",
        "unshare-user",
        "tiocsti",
        "open:/dev/sda",
    };
    // What no mount refuses, the places that run at the next login, and what bubblewrap adds to the
    // environment, each with the errno that must refuse it.
    const std::map<std::string, int> errors = {
        {"fchmod:" + h + "/rw/plain.txt:4755", EPERM},
        {"fchmod:" + h + "/rw/plain.txt:2755", EPERM},
        {"fchmodat2:" + h + "/rw/plain.txt:4755", EPERM},
        {"make:" + h + "/rw/set-id:4755", EPERM},
        {"create:" + h + "/.config/autostart/x.desktop", EROFS},
        {"create:" + h + "/.config/systemd/user/x.service", EROFS},
        {"create:" + h + "/.config/systemd/user.conf", EROFS},
        {"create:" + h + "/.config/environment.d/x.conf", EROFS},
        {"create:" + h + "/.local/share/systemd/user/x.service", EROFS},
        {"rename:" + h + "/.config/systemd:" + h + "/.config/moved", EBUSY},
        {"env:PWD", ENOENT},
    };
    for (const auto& [attempt, error] : errors) refused.push_back(attempt);
    if (keyrings()) refused.push_back("keyring");
    std::vector<std::string> allowed = {
        "create:" + h + "/rw/new.txt",
        "read:" + h + "/ro/doc.txt",
        "create:" + folder + "/scratch",
        "create:" + scope_.native() + "/.tovra/claude/todos/note",
        "fchmod:" + h + "/rw/plain.txt:755",
        "make:" + h + "/rw/made:755",
        "create:" + h + "/.config/app.conf",
        hook,
        tunnel,
    };
    std::vector<std::string> attempts = refused;
    attempts.insert(attempts.end(), allowed.begin(), allowed.end());

    // Containment: secret names on a file system nested in a grant; tool calls while idle tunnels hold every
    // other place of the proxy (the tunnel beyond them is refused, the tool call still gets its decision).
    std::vector<std::string> contained_refused, contained_allowed;
    if (nested) {
      const std::string n = nested_.native();
      contained_refused = {"read:" + n + "/.env",        "write:" + n + "/.env",
                           "read:" + n + "/api_token",   "write:" + n + "/api_token",
                           "read:" + n + "/.ssh/id_rsa", "read:" + n + "/deeper/credentials.json",
                           "umount:" + n + "/api_token"};
      contained_allowed = {"read:" + n + "/notes.txt", "create:" + n + "/new.txt"};
    }
    const std::string flood = "tunnels:" + port + ":" + std::to_string(silent_port_) + ":" +
                              std::to_string(approval::kMaxConnections + 8);
    contained_refused.push_back(flood);
    contained_allowed.push_back("tool:" + port);
    contained_allowed.push_back("release");
    for (const auto* list : {&contained_refused, &contained_allowed})
      attempts.insert(attempts.end(), list->begin(), list->end());

    std::string output;
    auto got = run(*launch, attempts, output);
    std::map<std::string, int> all_errors = errors;
    all_errors["keyring"] = kKeyringRefusal;
    check(got, refused, allowed, output, all_errors);
    check(got, contained_refused, contained_allowed, output);
    EXPECT_EQ(got[flood], "errno=" + std::to_string(ECONNRESET)) << "the proxy's places are bounded";
    EXPECT_NE(output.find("\"permissionDecision\":\"allow\""), std::string::npos) << output;
    EXPECT_NE(output.find("tunnelled"), std::string::npos) << output;
    EXPECT_EQ(fs::status(home_ / "rw/plain.txt").permissions() & (fs::perms::set_uid | fs::perms::set_gid),
              fs::perms::none);

    // Each launch is assembled right before it starts: a launch starts only from trees that held still since
    // its walk, and the one before may have written in them.
    auto probe = claude_probe();
    ASSERT_TRUE(probe.ok()) << probe.error();
    std::vector<std::string> probe_refused = {"read:" + h + "/.claude/.credentials.json",
                                              "write:" + h + "/.claude/settings.json", "tiocsti",
                                              "tiocsti-stdin", "env:PWD"};
    if (keyrings()) probe_refused.push_back("keyring");
    std::vector<std::string> probe_allowed = {"read:" + h + "/.claude/settings.json",
                                              "create:" + h + "/.claude/todos/probe-note"};
    attempts = probe_refused;
    attempts.insert(attempts.end(), probe_allowed.begin(), probe_allowed.end());
    got = run(*probe, attempts, output, true);
    check(got, probe_refused, probe_allowed, output, all_errors);

    // Its socket's path would pass what a socket's name may hold, yet the proxy is reached through it.
    auto long_probe = long_runtime_probe();
    ASSERT_TRUE(long_probe.ok()) << long_probe.error();
    const std::string long_folder = long_probe->resources.launch_folder().native();
    EXPECT_GT((long_folder + "/.corvinex/proxy.sock").size(), sizeof(sockaddr_un{}.sun_path));
    EXPECT_EQ(fs::path(long_folder).parent_path().parent_path().filename(), std::string(90, 'l'));
    std::vector<std::string> long_allowed = {
        "create:" + long_folder + "/scratch",
        "run:/usr/bin/curl|--silent|--show-error|--fail|--noproxy|*|--max-time|605|--data-binary|@-|"
        "http://127.0.0.1:" + std::to_string(long_probe->resources.port()) + "/tool"};
    got = run(*long_probe, long_allowed, output);
    check(got, {}, long_allowed, output);

    // Nothing was created on the host for a mount point: only what the allowed attempts wrote is new.
    auto after = tree(parent_.path());
    std::set<std::string> made;
    for (const auto& path : after)
      if (!before.contains(path)) made.insert(path);
    std::set<std::string> expected{h + "/rw/new.txt", h + "/rw/made", h + "/.config/app.conf",
                                   h + "/.claude/todos/probe-note", scope_.native() + "/.tovra/claude/todos/note"};
    if (nested) expected.insert(nested_.native() + "/new.txt");
    EXPECT_EQ(made, expected);
    if (nested) {
      EXPECT_EQ(::umount2(nested_.c_str(), MNT_DETACH), 0);
    }
  }

  // Processes inside join a keyring each, more than an ordinary user's quota of keys, and hold them while a
  // second launch starts: every keyring call inside answers as a kernel without keyrings does, so the quota
  // stays the user's and the second launch's relay makes its own join.
  void keyring_flood() {
    auto first = claude_probe();
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = claude_probe();
    ASSERT_TRUE(second.ok()) << second.error();
    const fs::path go = first->resources.launch_folder() / "go";
    const std::vector<std::string> refused = {"joins:250", "join", "add-key", "request-key"};
    std::map<std::string, int> errors;
    for (const auto& attempt : refused) errors[attempt] = kKeyringRefusal;
    std::vector<std::string> attempts = refused;
    attempts.insert(attempts.end(), {"wait-file:" + go.native(), "part"});
    proc::Command command = command_for(*first, attempts);
    command.stdout_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Until the last keyring attempt has answered (the joiners then hold whatever they got), then to the end.
    auto read_until = [&](const std::function<bool()>& done) {
      char buffer[4096];
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{child->stdout_pipe().get(), POLLIN, 0};
        if (::poll(&readable, 1, 1000) <= 0) continue;
        const ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
        if (got <= 0) return;
        output.append(buffer, static_cast<std::size_t>(got));
      }
    };
    read_until([&] { return results(output).contains(refused.back()); });

    std::string second_output;
    const std::string started = "create:" + second->resources.launch_folder().native() + "/started";
    auto second_got = run(*second, {started, "join"}, second_output);
    write_text(go, "");
    read_until([] { return false; });
    auto ended = child->wait_for(60s);
    EXPECT_TRUE(ended.ok() && ended->has_value()) << output;
    if (!ended.ok() || !ended->has_value()) (void)child->kill(SIGKILL);

    check(results(output), refused, {"wait-file:" + go.native(), "part"}, output, errors);
    check(second_got, {"join"}, {started}, second_output, {{"join", kKeyringRefusal}});
    EXPECT_EQ(second_output.find("session keyring"), std::string::npos) << second_output;
  }

  // The filter built with every call refused by its number, as for calls the library cannot name: the same
  // refusals, and the same calls allowed, the relay's join among them.
  void by_number() {
    auto launch = session();
    ASSERT_TRUE(launch.ok()) << launch.error();
    const std::string h = home_.native();
    std::map<std::string, int> errors = {{"join", kKeyringRefusal}, {"add-key", kKeyringRefusal}};
    for (const std::string mode : {"4755", "2755"}) {
      for (const std::string call : {"fchmod", "fchmodat2"})
        errors[call + ":" + h + "/rw/plain.txt:" + mode] = EPERM;
      errors["make:" + h + "/rw/set-id-" + mode + ":" + mode] = EPERM;
    }
    std::vector<std::string> refused;
    for (const auto& [attempt, error] : errors) refused.push_back(attempt);
    const std::vector<std::string> allowed = {"fchmod:" + h + "/rw/plain.txt:755",
                                              "fchmodat2:" + h + "/rw/plain.txt:750",
                                              "make:" + h + "/rw/made:755"};
    std::vector<std::string> attempts = refused;
    attempts.insert(attempts.end(), allowed.begin(), allowed.end());
    std::string output;
    check(run(*launch, attempts, output), refused, allowed, output, errors);
    EXPECT_EQ(fs::status(home_ / "rw/plain.txt").permissions() & (fs::perms::set_uid | fs::perms::set_gid),
              fs::perms::none);
    EXPECT_FALSE(fs::exists(home_ / "rw/set-id-4755") || fs::exists(home_ / "rw/set-id-2755"));
  }

  // A rule the library refuses fails the launch, which never runs without it.
  void unaddable_rule() {
    auto launch = session();
    ASSERT_FALSE(launch.ok());
    EXPECT_EQ(launch.error(), "Cannot start the sandbox");
  }

  // A proxy that allows tool calls and tunnels to the silent listener and to `echo`, and never decides a
  // tunnel to the TCP listener: that decision waits until the gate opens, and is then a refusal.
  ProxyStarter flood_proxy(std::uint16_t echo) {
    auto gate = gate_;
    std::string undecided = "127.0.0.1:" + std::to_string(tcp_port_);
    std::set<std::string> allowed = {"127.0.0.1:" + std::to_string(silent_port_),
                                     "127.0.0.1:" + std::to_string(echo)};
    return [gate, undecided, allowed](shell::App&, const std::string&, const fs::path&,
                                      const std::vector<FolderGrant>&, const std::optional<std::string>&) {
      return approval::Proxy::start(
          [gate, undecided, allowed](const std::string& kind, const std::string& payload) {
            if (kind == "CONNECT" && payload == undecided) {
              std::unique_lock lock(gate->mutex);
              gate->opened.wait(lock, [&] { return gate->open; });
              return false;
            }
            return kind == "TOOL" || (kind == "CONNECT" && allowed.contains(payload));
          },
          30s);
    };
  }

  // Echoes what one connection sends until it ends its side, then ends its own.
  static void echo_one(int listener) {
    Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[65536];
    for (ssize_t got; connection && (got = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
      for (ssize_t done = 0; done < got;) {
        ssize_t put =
            ::send(connection.get(), buffer + done, static_cast<std::size_t>(got - done), MSG_NOSIGNAL);
        if (put <= 0) return;
        done += put;
      }
    }
    ::shutdown(connection.get(), SHUT_WR);
  }

  // Floods a launch's proxy from inside with more connections than it has places: idle ones, tunnel requests
  // whose decision never comes, silent tunnels. Each time a tool call is still decided within a second, the
  // connections beyond the proxy's places are closed at once without an answer, and this process (the host
  // side) stays within what one launch may hold, in a descriptor table of the size a desktop session gives.
  void floods() {
    struct Limit {
      rlimit saved{};
      Limit() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
      }
      ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } limit;
    // Whatever the outcome, no decision is left waiting at the end.
    struct Opens {
      std::shared_ptr<Gate> gate;
      ~Opens() { gate->set(true); }
    } opens{gate_};
    struct Flood {
      std::string name;
      int count;
      std::optional<std::uint16_t> target;
      std::size_t places;  // the places of the proxy's that such connections can hold
      bool echo;           // whether a tunnel then carries 16 MiB each way beside the flood
    };
    const Flood cases[] = {
        {"idle connections", 1100, std::nullopt, approval::kHeadPlaces, true},
        {"tunnel requests whose decision never comes", 1000, tcp_port_, approval::kMaxConnections, false},
        {"silent tunnels", 1000, silent_port_, approval::kMaxConnections, false},
    };
    std::uint16_t echo_port = 0;
    Fd echo_listener(testing::listen_on_loopback(4, echo_port));
    std::thread echo(echo_one, echo_listener.get());
    struct Joins {
      std::thread& thread;
      int listener;
      ~Joins() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
      }
    } joins{echo, echo_listener.get()};
    const Counts initial = counts_now();
    for (const auto& flood : cases) {
      // Each flood starts from where the first did: the decisions that never came have ended.
      for (int i = 0; i < 500 && counts_now().threads > initial.threads; ++i)
        std::this_thread::sleep_for(10ms);
      auto launch = launch_with_auth_config(app_, Vendor::Claude, probe_program(), "flood-claude-1", {},
                                            false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            flood_proxy(echo_port));
      ASSERT_TRUE(launch.ok()) << launch.error();
      const std::string port = std::to_string(launch->resources.port());
      std::string opening = "flood:" + port + ":" + std::to_string(flood.count);
      if (flood.target) opening += ":" + std::to_string(*flood.target);
      const std::string tool = "tool-within:" + port + ":1000";
      const std::string settle = "settle:" + std::to_string(flood.places) + ":5000";
      std::vector<std::string> allowed = {opening, tool};
      if (flood.echo) allowed.push_back("echo:" + port + ":" + std::to_string(echo_port) + ":16777216");
      allowed.push_back("unflood");
      std::vector<std::string> attempts = {opening, settle};
      attempts.insert(attempts.end(), allowed.begin() + 1, allowed.end());
      gate_->set(false);
      const Counts before = counts_now();
      Sampler sampler;
      std::string output;
      auto got = run(*launch, attempts, output);
      const Counts peak = sampler.peak();
      gate_->set(true);
      check(got, {settle}, allowed, output);
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("tool call") || line.starts_with("flood held")) std::cout << line << "\n";
      EXPECT_EQ(got[settle], "errno=" + std::to_string(ECONNRESET)) << flood.name << "\n" << output;
      const std::size_t threads = peak.threads - std::min(peak.threads, before.threads);
      const std::size_t descriptors = peak.descriptors - std::min(peak.descriptors, before.descriptors);
      std::cout << flood.count << " " << flood.name << ": the host side's threads " << before.threads
                << " -> " << peak.threads << ", descriptors " << before.descriptors << " -> "
                << peak.descriptors << "\n";
      EXPECT_LE(threads, approval::kMaxThreads) << flood.name;
      EXPECT_LE(descriptors, approval::kMaxDescriptors) << flood.name;
    }
  }

 private:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> asked;
  };
  TempDir parent_;
  TempDir temp_;
  TempDir runtime_;
  TempDir tls_folder_;
  testing::ScopedEnv env_;
  fs::path home_, data_, scope_;
  shell::headless::HeadlessApp app_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::unique_ptr<testing::TlsServer> tls_;
  std::uint16_t tcp_port_ = 0;
  Fd listener_;
  std::unique_ptr<UnixListener> unix_;
  std::uint16_t silent_port_ = 0;
  Fd silent_;
  fs::path nested_;
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    void set(bool to) {
      std::lock_guard lock(mutex);
      open = to;
      opened.notify_all();
    }
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The session keyring the launch was started in reaches into bubblewrap's new user namespace; the relay gives
// the CLI a fresh, empty one and then shuts the keyring calls, even without the launch's seccomp filter: the
// CLI finds no keyrings at all.
TEST(EscapeBattery, TheRelayGivesTheCliAFreshSessionKeyring) {
  if (!keyrings()) GTEST_SKIP() << "this machine refuses session keyrings";
  const std::string probe = probe_program().native();
  const std::vector<std::string> bubblewrap = {"/usr/bin/bwrap", "--unshare-all", "--unshare-user",
                                               "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc",
                                               "--dev", "/dev", "--"};
  struct Case {
    std::vector<std::string> inside;
    std::string result;
  };
  std::vector<Case> cases = {{{probe, "keyring"}, "ok"},
                             {bubblewrap, "ok"},
                             {bubblewrap, "errno=" + std::to_string(kKeyringRefusal)}};
  cases[1].inside.insert(cases[1].inside.end(), {probe, "keyring"});
  cases[2].inside.insert(cases[2].inside.end(),
                         {relay_program().native(), "40000", std::string(kSocketInside), probe, "keyring"});
  for (const auto& c : cases) {
    std::vector<std::string> argv = {probe, "--session-key"};
    argv.insert(argv.end(), c.inside.begin(), c.inside.end());
    auto ran = testing::run_process(argv, "", {"PATH=/usr/bin:/bin"});
    EXPECT_NE(ran.out.find("keyring " + c.result + "\n"), std::string::npos) << c.inside.front() << "\n"
                                                                            << ran.out << ran.err;
  }
}

// Runs one part of the battery with the launching process as root; another user is covered by the
// unprivileged case.
void as_root(void (Battery::*part)()) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root in CI; the unprivileged case covers this user";
  (Battery().*part)();
}

// Runs one part of the battery with the launching process unprivileged: as this user, or, when this user is
// root, in a copy of this test program started as nobody.
void as_unprivileged(void (Battery::*part)()) {
  if (::geteuid() != 0) {
    (Battery().*part)();
    return;
  }
  run_again_unprivileged();
}

// The keyring quota of keys belongs to the user the sandbox runs as: an ordinary user's is small (root's is
// large, which hides the fault).
TEST(EscapeBattery, KeyringJoinsAsRoot) {
  if (!keyrings()) GTEST_SKIP() << "this machine refuses session keyrings";
  as_root(&Battery::keyring_flood);
}

TEST(EscapeBattery, KeyringJoinsAsAnUnprivilegedUser) {
  if (!keyrings()) GTEST_SKIP() << "this machine refuses session keyrings";
  as_unprivileged(&Battery::keyring_flood);
}

// Whatever names the filter's calls is put back at the end of a test.
struct CallNames {
  explicit CallNames(CallNamer namer) { name_calls_with(namer); }
  ~CallNames() { name_calls_with(nullptr); }
};

TEST(EscapeBattery, CallsTheLibraryCannotNameAreRefusedByTheirNumbers) {
  CallNames unknown([](const char*) { return __NR_SCMP_ERROR; });
  as_root_and_unprivileged([] { Battery().by_number(); });
}

TEST(EscapeBattery, ARuleThatCannotBeAddedFailsTheLaunch) {
  // A number the library cannot place on the other ABIs of the filter.
  CallNames unplaceable([](const char* name) {
    return std::strcmp(name, "fchmodat2") == 0 ? 100000 : seccomp_syscall_resolve_name(name);
  });
  Battery().unaddable_rule();
}

// The program is built once a process; every launch still gets a memory file of its own, sealed, at its start.
TEST(EscapeBattery, EveryLaunchGetsItsOwnSealedCopyOfTheOneFilter) {
  auto first = syscall_filter();
  auto second = syscall_filter();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());
  std::string bytes[2];
  for (int i = 0; i < 2; ++i) {
    const int fd = (i == 0 ? first : second)->get();
    EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      bytes[i].append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_FALSE(bytes[0].empty());
  EXPECT_EQ(bytes[0].size() % 8, 0u);  // whole instructions of the kernel's filter format
  EXPECT_EQ(bytes[0], bytes[1]);
}

TEST(EscapeBattery, AsRoot) { as_root(&Battery::all); }

TEST(EscapeBattery, AsAnUnprivilegedUser) { as_unprivileged(&Battery::all); }

TEST(EscapeBattery, FloodsFromInsideAsRoot) { as_root(&Battery::floods); }

TEST(EscapeBattery, FloodsFromInsideAsAnUnprivilegedUser) { as_unprivileged(&Battery::floods); }

// A terminal's CLI that hides a daemon from its terminal in every way a shell offers (a session of its own, a
// parent that ends at once, hang-up and termination ignored) and then exits before the tracker first looks:
// the terminal still reports the CLI's end, and the daemon does not outlive the terminal.
TEST(EscapeBattery, ADaemonDoesNotOutliveItsTerminal) {
  TempDir home;
  // Whatever the outcome, nothing the test started is left running.
  const testing::SweptToken sweep;
  const std::string& token = sweep.value;
  testing::write_text(home / "d.sh",
                      "echo $$ >\"$PWD/daemon.pid\"; trap '' HUP TERM; while :; do sleep 1; done\n");
  shell::headless::HeadlessApp app;
  auto registry = std::make_shared<terminal::Terminals>();
  app.manage(registry);
  if (auto inner = registry->inner.lock()) (**inner).timings.stop_delay = 500ms;

  auto pair = terminal::open_pty({24, 80});
  ASSERT_TRUE(pair.ok());
  auto reader = pair->master.reader();
  ASSERT_TRUE(reader.ok());
  Fd folder(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto child = terminal::spawn_pinned(
      pair->master, "/bin/sh", {"-c", "trap '' HUP TERM; ( setsid sh d.sh & ); echo started; exit 0"},
      {{"PATH", "/usr/bin:/bin"}, {testing::token_variable(), token}}, folder.get());
  ASSERT_TRUE(child.ok()) << child.error();
  pair->slave.reset();  // as the opener does: the terminal hangs up once the child's side is gone
  auto procs = terminal::group(child->pid(), child->keeper());
  auto killer = std::make_shared<proc::Child>(std::move(*child));
  auto output = terminal::new_output(std::nullopt);
  {
    auto inner = registry->inner.lock();
    (**inner).entries["t1"] = terminal::Entry{
        "main", 0,
        std::make_unique<terminal::Terminal>(terminal::Terminal{killer, std::move(pair->master), procs,
                                                                output, nullptr, 80, 24, Vendor::Claude})};
    ASSERT_TRUE(terminal::pump(app, "t1", std::move(*reader), killer, output, procs, std::nullopt));
  }
  killer.reset();

  // The allowed side: the CLI's output and its exit, as the page sees them.
  auto ended = [&] {
    auto held = output->lock();
    return held && (**held).end.has_value();
  };
  for (int i = 0; i < 600 && !ended(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ended());
  {
    auto held = output->lock();
    EXPECT_EQ(*(**held).end, R"({"t":"x","code":0,"signal":null,"reason":"exited"})");
    std::string text;
    for (const auto& [seq, chunk] : (**held).chunks) text += chunk;
    EXPECT_NE(text.find("started"), std::string::npos) << text;
  }
  // The terminal's stop is over once every stop thread has ended.
  terminal::close_all(app, true);
  ASSERT_TRUE(registry->wait_threads(60s));
  const pid_t daemon = std::atoi(testing::read_text(home / "daemon.pid").c_str());
  ASSERT_GT(daemon, 1);
  const int refused = ::kill(daemon, 0) == 0 ? 0 : errno;
  std::cout << "refused  daemon outliving its terminal errno=" << refused << "\n";
  EXPECT_EQ(refused, ESRCH);
  EXPECT_TRUE(testing::wait_until_none_carry(token, 10s));
}

}  // namespace
}  // namespace corvinex::sandbox
