// The suite host's gui tests: the GTK application of GuiTest plus the desktop around it: dunst as the
// notification daemon, dbus-monitor recording the notification calls and the launcher badge signal, and a
// recording opener (the default handler for http, https and mailto appends each URL it gets to a file).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gui_fixture.hpp"
#include "support/run_process.hpp"

namespace corvinex::testing {

class HostGuiTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    write_text(home_ / "dunstrc", "[global]\nidle_threshold = 0\n[urgency_low]\ntimeout = 0\n"
                                  "[urgency_normal]\ntimeout = 0\n[urgency_critical]\ntimeout = 0\n");
    monitor_ = start({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications'",
                      "interface='com.canonical.Unity.LauncherEntry'"},
                     home_ / "bus.log");
    dunst_ = start({"dunst", "-config", (home_ / "dunstrc").string()}, home_ / "dunst.log");
    // Asked before this dunst holds its name, the bus would start another one from the system's service file,
    // without this display, and that one fails while it holds the name, so this one gives up: ask only the
    // bus until the name is taken.
    ASSERT_TRUE(eventually([] { return notifications_owned(); })) << read_text(home_ / "dunst.log");
    ASSERT_TRUE(eventually([] { return dunstctl({"is-paused"}).exit_code == 0; }));
    // The recording opener, the default for the web schemes in this test's own XDG folders.
    opened_ = home_ / "opened.txt";
    const auto script = home_ / "opener.sh";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    write_text(home_ / "data" / "applications" / "corvinex-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
    write_text(home_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=corvinex-test-opener.desktop\n"
               "x-scheme-handler/https=corvinex-test-opener.desktop\n"
               "x-scheme-handler/mailto=corvinex-test-opener.desktop\n");
  }
  void TearDown() override {
    for (pid_t pid : {dunst_, monitor_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    GuiTest::TearDown();
  }

  // The environment of a bus client: this session's bus and nothing else.
  static std::vector<std::string> bus_env() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    return env;
  }
  static ProcessResult dunstctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/dunstctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", bus_env());
  }
  // Whether a process holds the notification name, asked of the bus itself, which starts nothing for it.
  static bool notifications_owned() {
    return run_process({"/usr/bin/dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.Notifications"},
                       "", bus_env())
               .out.find("true") != std::string::npos;
  }
  // What dbus-monitor recorded so far.
  std::string bus_log() const { return read_text(home_ / "bus.log"); }
  bool bus_shows(const std::string& text) {
    return eventually([&] { return bus_log().find(text) != std::string::npos; });
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> urls;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) urls.push_back(line);
    return urls;
  }

 private:
  static pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }

  pid_t dunst_ = -1;
  pid_t monitor_ = -1;
  std::filesystem::path opened_;
};

}  // namespace corvinex::testing
