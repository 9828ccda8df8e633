// The software update's shared state for the whole run: the downloaded update held for an install, the
// install's exit slot and restart marker, the offers the user answered, and how a check's result meets what
// is held. Lock order: the install lock before the held lock; the offers lock is always taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/update_facility.hpp"
#include "base/result.hpp"

namespace corvinex::updater {

// The exit code that asks for a relaunch after a successful install. It never reaches the process status.
inline constexpr int kRestartCode = 2147483647;

// The status the process ends with for an exit code: 0 after a restart exit, the code itself within 0-255,
// and 1 for any other code (a status is 8 bits: 256 would read as success, and the restart code as 255).
int exit_status(int code);

// A downloaded, verified archive with its release.
struct HeldUpdate {
  Release release;
  std::string bytes;
};

struct ExitSlot {
  enum class Kind { None, Requested, Exiting };
  Kind kind = Kind::None;
  int code = 0;  // Requested: the first code asked for
  bool operator==(const ExitSlot&) const = default;
};

enum class Restart { None, Pending, Restarting };

// What a check comes to once it has met the held update.
struct Outcome {
  enum class Kind { Failure, New, Held, UpToDate, Busy };
  Kind kind = Kind::UpToDate;
  std::string text;  // Failure: the message; New, Held: the version
  bool operator==(const Outcome&) const = default;
};

// A check's result (a newer version, nothing, or an error text) against the held version: what is held
// yields only to a strictly newer version, so a feed that goes back never replaces it.
Outcome found(const Result<std::optional<std::string>>& check, const std::optional<std::string>& held);

// The exit step's share of the state, taken under the install lock.
struct ExitPlan {
  bool relaunch = false;             // a successful install asked for this exit
  bool install_unfinished = false;   // an install was still running when the wait ran out
  std::optional<HeldUpdate> update;  // the held update the exit step installs
};

// The offers the user answered. An epoch is the answer count when a background offer began; an interactive
// offer has none.
class Offers {
 public:
  bool open(const std::string& version, std::optional<std::uint64_t> epoch);
  void answer(const std::string& version, bool restart_now);
  // Whether a background offer begun at `epoch` still stands: nothing was answered since and this version was
  // not declined.
  bool stands(const std::string& version, std::uint64_t epoch) const;
  std::uint64_t epoch() const;

 private:
  mutable std::mutex lock_;
  std::uint64_t answers_ = 0;
  bool open_ = false;
  std::set<std::string> declined_;
};

// The state object of software update, registered once by start-up for the whole run.
class Updates {
 public:
  // False while an install runs or after one succeeded: the check reports busy and fetches nothing.
  bool unless_installing();

  // Holds a downloaded update unless an install runs or has succeeded, or a strictly newer one is held.
  // True when this update is held now.
  bool hold(Release release, std::string bytes);

  std::optional<std::string> held_version() const;

  // Takes the held update for "Restart Now"; nothing when an install runs, an exit was requested or nothing
  // is held. Marks installing.
  std::optional<HeldUpdate> claim();

  // Ends an install. On success installed is set for the rest of the run and, while no exit was asked for, a
  // restart becomes pending. Gives the exit slot as it was.
  ExitSlot finish(bool ok);

  // An application exit with `code`: false lets the restart exit through; otherwise the first code is recorded
  // and the answer is whether an install runs (the exit is then held back).
  bool exit_requested(int code);

  // The exit step: relaunch when a restart exit got here with no other exit asked for; otherwise wait up to
  // `limit` for a running install and take the held update for an install at exit. Marks exiting.
  ExitPlan begin_exit(std::chrono::milliseconds limit);

  ExitSlot exit_slot() const;
  Restart restart() const;

  // Records an exit with `code` when none is recorded (the menu's quit).
  void record_exit(int code);

  Offers offers;
  // True while a check fetches: two checks never fetch at once.
  std::atomic<bool> checking{false};

 private:
  mutable std::mutex install_lock_;  // before held_lock_
  std::condition_variable finished_;
  ExitSlot slot_;
  bool installing_ = false;
  bool installed_ = false;
  Restart restart_ = Restart::None;

  mutable std::mutex held_lock_;
  std::optional<HeldUpdate> held_;
};

}  // namespace corvinex::updater
