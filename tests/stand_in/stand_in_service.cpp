// The stand-in service as a program of its own, for running the desktop program by hand (scripts/run) and for
// benchmarks: it listens on a free port of 127.0.0.1, prints that port on its first line, serves the small
// suite page at every page path and prints "loaded PATH" whenever a page reports being shown. It ends on
// SIGTERM, SIGINT or SIGHUP.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "support/fake_service.hpp"
#include "url/url.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, [](int) { stopping = 1; });
  corvinex::testing::FakeService service;
  service.serve_pages(corvinex::testing::FakeService::suite_page());
  std::printf("%d\n", service.port());
  std::fflush(stdout);
  std::size_t seen = 0;
  while (!stopping) {
    auto requests = service.requests();
    for (; seen < requests.size(); ++seen) {
      const auto& request = requests[seen];
      if (request.path != "/beacon") continue;
      auto query = request.target.find('?');
      if (query == std::string::npos) continue;
      for (const auto& [name, value] : corvinex::url::form_parse(request.target.substr(query + 1)))
        if (name == "path") std::printf("loaded %s\n", value.c_str());
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
