// A page output channel for tests: records every JSON text sent to it and can be told to refuse, as a page
// that has gone away would.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "shell/shell.hpp"

namespace corvinex::testing {

class FrameSink final : public shell::Channel::Sink {
 public:
  bool send(std::uint32_t, std::string json_text) override {
    if (refusing.load()) return false;
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(json_text));
    return true;
  }

  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<json::Json> parsed() const {
    std::vector<json::Json> out;
    for (const auto& frame : frames()) out.push_back(json::Json::parse(frame));
    return out;
  }
  // Waits until `done` holds for the frames received so far.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(frames())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::atomic<bool> refusing{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
};

inline std::pair<shell::Channel, std::shared_ptr<FrameSink>> frame_channel(std::uint32_t id = 1) {
  auto sink = std::make_shared<FrameSink>();
  return {shell::Channel(id, sink), sink};
}

}  // namespace corvinex::testing
