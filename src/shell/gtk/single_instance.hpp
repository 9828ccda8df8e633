// One running instance per user: a lock file and a Unix socket in the runtime folder. A second launch hands
// its arguments to the first over the socket and ends; the first delivers them as a second launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::shell::gtk {

class SingleInstance {
 public:
  // How long a second launch keeps trying to reach a first one that holds the lock but is not listening yet.
  static constexpr std::chrono::milliseconds CONNECT_PATIENCE{3000};

  // Takes the lock in `folder` (made 0700 when missing). When another process holds it, `args` are sent to
  // that process and nothing is returned; the caller then ends.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& args);

  // The listening socket; readable when a second launch connects.
  int listen_fd() const { return listener_.get(); }
  // Takes one waiting second launch and its arguments; nothing when the peer is not this user or sent
  // nothing readable.
  std::optional<std::vector<std::string>> accept_launch() const;

 private:
  SingleInstance(Fd lock, Fd listener) : lock_(std::move(lock)), listener_(std::move(listener)) {}
  Fd lock_;
  Fd listener_;
};

}  // namespace corvinex::shell::gtk
