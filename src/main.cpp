// Entry point: everything lives in corvinex_core; this only starts it.
#include <csignal>
#include <cstdio>

int main(int, char**) {
  // Writes to a closed pipe or socket must fail with EPIPE, never end the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::fputs("corvinex: this build has no desktop shell yet\n", stderr);
  return 1;
}
