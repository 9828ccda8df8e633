// A headless application that the suite host's units run in: a real runtime, the stand-in service as the
// service origin (registered as state), the notification state, and a "main" window on the service holding
// the service's session cookie, in a temporary home.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "host/notify.hpp"
#include "runtime/runtime.hpp"
#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_env.hpp"

namespace corvinex::testing {

// A cookie of a web view's jar with the given name, value, domain and path.
inline shell::Cookie jar_cookie(std::string name, std::string value, std::string domain = "127.0.0.1",
                                std::string path = "/") {
  shell::Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  cookie.path = std::move(path);
  return cookie;
}

struct HostApp {
  TempHome home;
  FakeService service;
  shell::headless::HeadlessApp app;
  // Declared after the application, so its tasks stop before the application goes.
  std::unique_ptr<runtime::Runtime> runtime = std::make_unique<runtime::Runtime>();
  nav::Origin origin = service.origin_url();
  std::shared_ptr<shell::headless::HeadlessWindow> main;

  HostApp() {
    // The application sees the runtime without owning it.
    app.manage(std::shared_ptr<runtime::Runtime>(runtime.get(), [](runtime::Runtime*) {}));
    app.manage(std::make_shared<nav::Origin>(origin));
    app.manage(std::make_shared<notify::Notices>(std::string(64, 'a'), system_clock()));
    main = app.add_window("main", origin.href());
    main->set_focused(false);  // the user looks elsewhere unless a test says otherwise
    (void)main->webview().set_cookie(service.session_cookie());
  }
  ~HostApp() { runtime.reset(); }

  std::vector<std::string> notification_titles() const {
    std::vector<std::string> titles;
    for (const auto& n : app.notifications()) titles.push_back(n.title.value_or(""));
    return titles;
  }
};

// Waits until `condition` holds, polling; generous for a loaded machine.
inline bool comes_true(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvinex::testing
