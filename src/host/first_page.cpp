// The work that waits for a suite window's first page, and the record of the pages loaded so far.
#include <utility>

#include "host/host.hpp"
#include "host/suite.hpp"

namespace corvinex::host {

void after_first_page(shell::App& app, const std::string& label, std::function<void()> work) {
  if (auto* host = app.try_state<Host>()) {
    std::lock_guard lock(host->pages_mutex);
    if (auto entry = host->first_pages.find(label); entry != host->first_pages.end()) {
      entry->second.waiting.push_back(std::move(work));
      return;
    }
  }
  work();
}

void await_first_page(shell::App& app, const std::string& label) {
  if (auto* host = app.try_state<Host>()) {
    std::lock_guard lock(host->pages_mutex);
    host->first_pages[label] = FirstPage{};
  }
}

void first_page_load(shell::App& app, const std::string& label, shell::PageLoad event,
                     const std::string& url) {
  auto* host = app.try_state<Host>();
  if (!host) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(host->pages_mutex);
    auto entry = host->first_pages.find(label);
    if (entry == host->first_pages.end()) return;
    if (event == shell::PageLoad::Started) {
      entry->second.failed = false;
      return;
    }
    // The blank page a window starts on, and the unreachable page (also blank), are not the first page.
    if (entry->second.failed || url.empty() || url == "about:blank") return;
    waiting = std::move(entry->second.waiting);
    host->first_pages.erase(entry);
  }
  for (auto& work : waiting) later(app, std::move(work));
}

void first_page_failed(shell::App& app, const std::string& label) {
  if (auto* host = app.try_state<Host>()) {
    std::lock_guard lock(host->pages_mutex);
    if (auto entry = host->first_pages.find(label); entry != host->first_pages.end())
      entry->second.failed = true;
  }
}

void forget_first_page(shell::App& app, const std::string& label) {
  std::map<std::string, FirstPage>::node_type gone;  // its work goes after the lock is released
  if (auto* host = app.try_state<Host>()) {
    std::lock_guard lock(host->pages_mutex);
    gone = host->first_pages.extract(label);
  }
}

}  // namespace corvinex::host
