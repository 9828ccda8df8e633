// One running instance per user and data folder: a lock file and a Unix socket in each of its places (the
// runtime folder's, the data folder). A second launch hands its arguments to the first over a socket and
// ends; the first delivers them as a second launch.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::shell::gtk {

class SingleInstance {
 public:
  // How long a second launch keeps trying to reach a first one that holds the lock but is not listening yet.
  static constexpr std::chrono::milliseconds CONNECT_PATIENCE{3000};
  // The failure when another process holds a lock but cannot be handed the arguments: this launch must not
  // run beside it on the same data folder.
  static constexpr std::string_view UNREACHABLE = "Cannot reach the running instance";

  // Takes the lock in `folder` (made 0700 when missing). When another process holds it, `args` are sent to
  // that process and nothing is returned; the caller then ends.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& args);
  // The same over several places, in order: the lock is taken in each, and a second launch is answered in
  // each, so that one that finds any of them held reaches this instance. A place that is not a folder of
  // this user's alone (another account may have made it first) or takes no lock is passed over; a failure
  // comes only when none is left.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::vector<std::filesystem::path>& places,
                                                         const std::vector<std::string>& args);

  // Readable when a second launch connects at any of the places.
  int listen_fd() const { return watch_.get(); }
  // Takes one waiting second launch and its arguments; nothing when the peer is not this user or sent
  // nothing readable.
  std::optional<std::vector<std::string>> accept_launch() const;

 private:
  SingleInstance(std::vector<Fd> locks, std::vector<Fd> listeners, Fd watch)
      : locks_(std::move(locks)), listeners_(std::move(listeners)), watch_(std::move(watch)) {}
  std::vector<Fd> locks_;
  std::vector<Fd> listeners_;
  Fd watch_;  // an epoll set of the listeners
};

}  // namespace corvinex::shell::gtk
