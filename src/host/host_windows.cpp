// Window labels and numbered suite windows.
#include "host/host.hpp"

namespace corvinex::host {

// Hands out window labels from one counter shared by all prefixes, skipping labels in use, and
// opens suite windows through the registered opener: if the counter holds 4, the next label is
// "suite-5".
std::string next_label(shell::App& app, std::string_view prefix) {
  Host& host = app.state<Host>();
  for (;;) {
    const std::uint64_t n = host.next.fetch_add(1) + 1;
    std::string label = std::string(prefix) + "-" + std::to_string(n);
    if (!app.get_window(label)) return label;
  }
}

Result<std::string> open_suite(shell::App& app, const url::Url& url) {
  // The opener is checked first, so a missing one uses up no number.
  const SuiteOpener* opener = app.try_state<SuiteOpener>();
  if (!opener || !opener->open) return fail("Windows are not available");
  std::string label = next_label(app, "suite");
  TRY(opener->open(app, label, url));
  return label;
}

}  // namespace corvinex::host
