// The main of the keychain tests: each run gets a temporary home, its own session bus (the program re-executes
// itself under dbus-run-session) and a gnome-keyring daemon on it, unlocked with a throwaway password. With
// CORVINEX_KEYCHAIN_PROBE set it only runs the native keychain calls once and prints their statuses, so a test
// can watch them in a process whose bus is set up differently.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvinex.h"
#include "support/private_session.hpp"

namespace {

int probe() {
  const std::uint8_t data[] = {'k', 0, 'y'};
  std::uint8_t buffer[8];
  ptrdiff_t length = -7;
  std::printf("set %d\n", corvinex_keychain_set("io.corvinex.probe", nullptr, data, sizeof data, "Probe"));
  std::printf("get %d\n", corvinex_keychain_get("io.corvinex.probe", nullptr, buffer, sizeof buffer, &length));
  std::printf("exists %d\n", corvinex_keychain_exists("io.corvinex.probe", "G"));
  std::printf("delete %d\n", corvinex_keychain_delete("io.corvinex.probe", nullptr));
  return 0;
}

bool secrets_on_bus() {
  FILE* reply = popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
      "r");
  if (!reply) return false;
  std::string text;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, reply)) text += chunk;
  pclose(reply);
  return text.find("boolean true") != std::string::npos;
}

// Starts the keyring daemon on the session bus, unlocked with a password nobody else knows, and waits until it
// answers there; its process id, or -1.
pid_t start_keyring() {
  int input[2];
  if (pipe(input) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    close(input[0]);
    close(input[1]);
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
           nullptr);
    _exit(127);
  }
  close(input[0]);
  const char password[] = "throwaway-test-password";
  bool written = write(input[1], password, sizeof password - 1) == static_cast<ssize_t>(sizeof password - 1);
  close(input[1]);
  for (int i = 0; written && i < 400; ++i) {
    if (secrets_on_bus()) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("CORVINEX_KEYCHAIN_PROBE")) return probe();
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0) listing = true;
  // Nothing of the real home: the keyring files go below a temporary one.
  if (!listing && !std::getenv("CORVINEX_KEYRING_SESSION"))
    return corvinex::testing::rerun_in_private_session(argc, argv, "CORVINEX_KEYRING_SESSION",
                                                       "CORVINEX_KEYRING_HOME");
  pid_t keyring = -1;
  if (!listing && (keyring = start_keyring()) < 0) {
    std::fprintf(stderr, "keychain tests: gnome-keyring-daemon did not start\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  if (keyring > 0) {
    kill(keyring, SIGTERM);
    waitpid(keyring, nullptr, 0);
  }
  return result;
}
