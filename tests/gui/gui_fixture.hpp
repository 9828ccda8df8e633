// A GTK application under test: a private home, a page server on 127.0.0.1, what the pages report through the
// command bridge, and a worker thread that drives the application while its event loop runs on the test
// thread.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::testing {

inline constexpr auto WAIT = std::chrono::seconds(20);

// Serves fixed pages on 127.0.0.1 and, under the name "localhost", on a second origin of the same server.
// Every page response sets the HttpOnly cookie "sid".
class PageServer {
 public:
  PageServer() {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      if (request.path == "/report") {
        // What a page reports: remembered in order, answered to any origin.
        reported_.emplace_back(request.get_param_value("what"), request.get_param_value("value"));
        changed_.notify_all();
        response.status = 204;
        response.set_header("Access-Control-Allow-Origin", "*");
        return httplib::Server::HandlerResponse::Handled;
      }
      auto page = pages_.find(request.path);
      if (page == pages_.end()) return httplib::Server::HandlerResponse::Unhandled;
      response.set_header("Set-Cookie", "sid=s3cret; HttpOnly; Path=/");
      if (page->second.attachment)
        response.set_header("Content-Disposition", page->second.disposition.empty()
                                                       ? "attachment; filename=\"" + page->second.filename + "\""
                                                       : page->second.disposition);
      if (page->second.stream) {
        const Stream stream = *page->second.stream;
        // Bytes in pieces as long as the client takes them, up to the stream's length.
        auto piece = [stream](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= stream.length) return false;
          const std::string bytes(std::min<std::size_t>(64 * 1024, stream.length - offset), 'x');
          return sink.write(bytes.data(), bytes.size());
        };
        if (stream.announced)
          response.set_content_provider(stream.length, "application/octet-stream",
                                        [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          return piece(offset, sink);
                                        });
        else
          response.set_chunked_content_provider("application/octet-stream",
                                                [piece, length = stream.length](std::size_t offset, httplib::DataSink& sink) {
                                                  if (offset >= length) {
                                                    sink.done();
                                                    return true;
                                                  }
                                                  return piece(offset, sink);
                                                });
        return httplib::Server::HandlerResponse::Handled;
      }
      if (page->second.status == 204) {
        response.status = 204;
        return httplib::Server::HandlerResponse::Handled;
      }
      if (page->second.delay.count() > 0) {
        auto delay = page->second.delay;
        lock.unlock();
        std::this_thread::sleep_for(delay);
      }
      response.set_content(page->second.body, page->second.type);
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }

  // "{PORT}" in the text stands for the server's port.
  void page(const std::string& path, std::string html) {
    for (std::size_t at; (at = html.find("{PORT}")) != std::string::npos;)
      html.replace(at, 6, std::to_string(port_));
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(html), "text/html; charset=utf-8", false};
  }
  // An empty "204 No Content" answer.
  void no_content(const std::string& path) {
    std::lock_guard lock(mutex_);
    pages_[path] = {"", "text/plain", false, 204};
  }
  // A page whose answer starts only after `delay`.
  void slow(const std::string& path, std::string html, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(html), "text/html; charset=utf-8", false, 200, delay};
  }
  // A plain-text file sent as an attachment, named "report.txt" unless said otherwise.
  void attachment(const std::string& path, std::string text, std::string filename = "report.txt") {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(text), "text/plain", true, 200, {}, std::move(filename)};
  }
  // A plain-text file sent as an attachment with the whole Content-Disposition given.
  void download(const std::string& path, std::string text, std::string disposition) {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(text), "text/plain", true, 200, {}, {}, std::move(disposition)};
  }
  // `length` bytes sent as the attachment "stream.bin" as fast as the client takes them: announced with a
  // Content-Length, or in chunks without one.
  void stream(const std::string& path, std::size_t length, bool announced) {
    std::lock_guard lock(mutex_);
    pages_[path] = {"", "application/octet-stream", true, 200, {}, "stream.bin", {}, Stream{length, announced}};
  }
  // The values a page sent to "/report?what=W&value=V" under `what`, once `count` of them have come (all
  // that came when the limit passed).
  std::vector<std::string> reported(const std::string& what, std::size_t count = 1,
                                    std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    auto values = [&] {
      std::vector<std::string> found;
      for (const auto& [name, value] : reported_)
        if (name == what) found.push_back(value);
      return found;
    };
    changed_.wait_for(lock, limit, [&] { return values().size() >= count; });
    return values();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string other_origin_url(const std::string& path) const {
    return "http://localhost:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  struct Stream {
    std::size_t length = 0;
    bool announced = false;
  };
  struct Page {
    std::string body;
    std::string type;
    bool attachment;
    int status = 200;
    std::chrono::milliseconds delay{0};
    std::string filename = "report.txt";
    std::string disposition{};  // the whole header, when given
    std::optional<Stream> stream{};
  };
  httplib::Server server_;
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> reported_;
  int port_ = 0;
  std::thread thread_;
};

// Everything the pages told the test, and every command the bridge delivered.
class Reports {
 public:
  struct Call {
    std::string command;
    json::Json args;
    std::string window;
    std::string url;
  };

  void call(const shell::Invoke& invoke) {
    std::lock_guard lock(mutex_);
    calls_.push_back({invoke.command, invoke.args, invoke.window->label(), invoke.url});
    if (invoke.command == "report" && invoke.args.contains("what"))
      reports_[invoke.args["what"].get<std::string>()] = invoke.args.value("value", json::Json());
    changed_.notify_all();
  }

  // The value of the report `what`, once it has come.
  std::optional<json::Json> wait(const std::string& what, std::chrono::seconds limit = WAIT) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return reports_.contains(what); })) return std::nullopt;
    return reports_[what];
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json::Json> reports_;
  std::vector<Call> calls_;
};

// Waits until `condition` holds, polling.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = WAIT) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test has its own home: nothing reaches the real user's folders.
    for (const char* sub : {"data", "config", "cache", "runtime"})
      std::filesystem::create_directories(home_ / sub);
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    auto made = shell::gtk::make_app(context_, args_);
    ASSERT_TRUE(made.ok()) << made.error();
    app_ = std::move(*made);
    app_->set_command_handler([this](const shell::Invoke& invoke) { return handle(invoke); });
  }

  // The commands of the test pages. Returns false for a name the test does not know.
  virtual bool handle(const shell::Invoke& invoke) {
    reports_.call(invoke);
    if (invoke.command == "report")
      invoke.resolver.resolve(nullptr);
    else if (invoke.command == "echo")
      invoke.resolver.resolve({{"echo", invoke.args}});
    else if (invoke.command == "refuse")
      invoke.resolver.reject("Refused for the test");
    else
      return false;
    return true;
  }

  // Grants `commands` to windows labelled `window` on the page server's origin and on local pages.
  void grant(const std::vector<std::string>& commands, const std::string& window = "t*") {
    std::vector<std::pair<std::string, shell::acl::Grant>> grants;
    for (const auto& command : commands)
      grants.push_back({command, shell::acl::Grant{{window}, {}, true, {server_.url("/*")}}});
    app_->set_authority(
        std::make_shared<shell::acl::Authority>(std::vector<shell::acl::Permission>{}, grants));
  }

  // Runs the event loop on this thread and `body` on a worker; the application exits when `body` returns.
  void run(const std::function<void()>& body) {
    std::thread worker;
    auto result = app_->run([&](shell::App& app, shell::RunEvent& event) {
      if (event.kind == shell::RunEvent::Kind::Ready)
        worker = std::thread([&] {
          body();
          app.exit(0);
        });
    });
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(result.ok()) << result.error();
  }

  std::shared_ptr<shell::Window> window(shell::WindowSettings settings) {
    auto built = app_->build_window(std::move(settings));
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? *built : nullptr;
  }

  TempDir home_;
  std::vector<std::string> args_;
  context::AppContext context_ = context::inner(context::Pages::compiled());
  PageServer server_;
  Reports reports_;
  std::unique_ptr<shell::App> app_;
};

}  // namespace corvinex::testing
