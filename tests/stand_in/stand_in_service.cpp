// The stand-in service as a program of its own, for running the desktop program by hand (scripts/run) and for
// benchmarks: it listens on a free port of 127.0.0.1, prints that port on its first line, serves its console
// page at every page path and prints "loaded PATH" whenever a page reports being shown. Its account has one
// agent and one initiative; the console's "note" beacon adds an unread inbox note and prints "note TITLE". It
// ends on SIGTERM, SIGINT or SIGHUP.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "console_page.hpp"
#include "support/fake_service.hpp"
#include "url/url.hpp"

namespace {

volatile std::sig_atomic_t stopping = 0;

using corvinex::testing::FakeService;

void seed(FakeService& service) {
  const std::string initiative = service.new_id();
  const std::string project = service.new_id();
  const std::string agent = service.new_id();
  service.edit([&](FakeService::Data& data) {
    data.initiatives.push_back({{"id", initiative},
                                {"name", "Stand-in initiative"},
                                {"projects", {{{"id", project}, {"name", "Site"}}}}});
    FakeService::Agent helper;
    helper.record = {{"id", agent},
                     {"name", "Stand-in agent"},
                     {"description", "The stand-in service's one agent"},
                     {"persona", "A careful helper"}};
    helper.gates = corvinex::json::Json::array();
    data.agents.push_back(std::move(helper));
  });
}

void add_note(FakeService& service, const std::string& title) {
  const std::string id = service.new_id();
  service.edit([&](FakeService::Data& data) {
    data.notes.push_back({{"id", id},
                          {"title", title},
                          {"body", "Added on the stand-in console"},
                          {"href", "/inbox"},
                          {"readAt", nullptr}});
    data.waiting = static_cast<std::int64_t>(data.notes.size());
  });
  std::printf("note %s\n", title.c_str());
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, [](int) { stopping = 1; });
  FakeService service;
  seed(service);
  service.serve_pages(corvinex::stand_in::console_page());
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
      for (const auto& [name, value] : corvinex::url::form_parse(request.target.substr(query + 1))) {
        if (name == "path") std::printf("loaded %s\n", value.c_str());
        // Short titles only: the console numbers its notes.
        if (name == "note" && !value.empty() && value.size() <= 200) add_note(service, value);
      }
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
