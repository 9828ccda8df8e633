// The main of the gui tests: each run gets its own session bus (the program re-executes itself under
// dbus-run-session), its own X server (Xvfb picks a free display itself, so parallel runs never collide) and
// an openbox window manager. Listing the tests needs none of them.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/private_session.hpp"
#include "x_windows.hpp"

namespace {

pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (stdout_fd >= 0) dup2(stdout_fd, keep_fd);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The screen's width, height and depth; a test program may ask for another.
#ifndef CORVINEX_GUI_SCREEN
#define CORVINEX_GUI_SCREEN "1280x1024x24"
#endif

// Starts Xvfb on a display of its own choosing and returns the display name.
std::string start_x_server(pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  *pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", CORVINEX_GUI_SCREEN, "-nolisten", "tcp", "-noreset"},
               fds[1], 3);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

// Waits until a window manager announces itself on the root window; a loaded machine may take its time to
// start one.
bool wait_for_window_manager() {
  std::string root;
  {
    corvinex::testing::XConnection x;
    if (!x) return false;
    root = corvinex::testing::window_id(DefaultRootWindow(x.display()));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (corvinex::testing::window_property(root, "_NET_SUPPORTING_WM_CHECK").items.empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A key the tests press is pressed once. xdotool sends its release a few milliseconds after the press, but on
// a loaded machine the release may come later than the server's repeat delay, and the repeated press would
// run a menu key's action twice. The setting stays with the server (-noreset) after this connection ends.
void turn_off_key_repeat() {
  corvinex::testing::XConnection x;
  if (!x) return;
  XAutoRepeatOff(x.display());
  XSync(x.display(), False);
}

// WebKit runs its web processes in a bubblewrap sandbox. Where the container forbids that sandbox (no user
// namespaces, as in some CI runners), the tests, never the shipped program, turn it off with WebKitGTK's
// documented switch.
void allow_web_process_sandbox_or_disable() {
  if (std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")) return;
  pid_t pid = spawn({"bwrap", "--ro-bind", "/", "/", "--unshare-all", "true"});
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  std::fprintf(stderr,
               "gui tests: WebKit's web-process sandbox cannot start here; it is off for these tests\n");
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
  // The session bus, the services it starts and the window manager live under a home of their own.
  if (!listing && !std::getenv("CORVINEX_GUI_SESSION"))
    return corvinex::testing::rerun_in_private_session(argc, argv, "CORVINEX_GUI_SESSION");
  pid_t x_server = -1, window_manager = -1;
  if (!listing) {
    std::string display = start_x_server(&x_server);
    if (display.empty()) {
      std::fprintf(stderr, "gui tests: Xvfb did not start\n");
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    turn_off_key_repeat();
    window_manager = spawn({"openbox", "--sm-disable"});
    if (!wait_for_window_manager()) {
      std::fprintf(stderr, "gui tests: openbox did not start\n");
      stop(window_manager);
      stop(x_server);
      return 1;
    }
    allow_web_process_sandbox_or_disable();
    // A GLib or GTK critical (an object used after it is gone, a wrong argument) ends the test's process, or
    // the program it started, instead of scrolling by in a log.
    std::string debug = std::getenv("G_DEBUG") ? std::getenv("G_DEBUG") : "";
    if (debug.find("fatal-criticals") == std::string::npos)
      setenv("G_DEBUG", (debug.empty() ? debug : debug + ",").append("fatal-criticals").c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  stop(window_manager);
  stop(x_server);
  return result;
}
