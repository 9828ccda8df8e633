/*
 * Keeps the update's progress consistent while checks, installs, exits and offers meet on
 * different threads. A download enters through hold and leaves through claim or begin_exit; both
 * mark an install as running, and finish must follow to clear that mark and wake a waiting exit.
 * The install lock guards the install flags, exit slot and restart marker, and the held lock
 * guards the archive. Offers counts answers so that an older background offer can tell it is out
 * of date.
 */
#include "app/update_state.hpp"

namespace corvinex::updater {

int exit_status(int code) {
  // Tested first, since the restart code lies outside 0-255 and would otherwise end as 1.
  if (code == kRestartCode) return 0;
  if (code >= 0 && code <= 255) return code;
  return 1;
}

Outcome found(const Result<std::optional<std::string>>& check, const std::optional<std::string>& held) {
  using Kind = Outcome::Kind;
  // A failed check still yields the held version, so an earlier download stays on offer.
  if (!check.ok()) return held ? Outcome{Kind::Held, *held} : Outcome{Kind::Failure, check.error()};
  if (!check->has_value()) return held ? Outcome{Kind::Held, *held} : Outcome{Kind::UpToDate, {}};
  const std::string& version = **check;
  if (held) {
    auto newer = is_newer(version, *held);
    // With 1.3.0 held, finding 1.3.0 again gives Held and finding 1.4.0 gives New.
    if (!newer.ok() || !*newer) return {Kind::Held, *held};
  }
  return {Kind::New, version};
}

bool Updates::unless_installing() {
  std::lock_guard lock(install_lock_);
  return !installing_ && !installed_;
}

bool Updates::hold(Release release, std::string bytes) {
  // Kept until the update is stored, so no install can begin between the test and the store.
  std::lock_guard install(install_lock_);
  if (installing_ || installed_) return false;
  std::lock_guard held(held_lock_);
  if (held_) {
    auto newer = is_newer(release.version, held_->release.version);
    if (!newer.ok() || !*newer) return false;
  }
  held_ = HeldUpdate{std::move(release), std::move(bytes)};
  return true;
}

std::optional<std::string> Updates::held_version() const {
  std::lock_guard lock(held_lock_);
  if (!held_) return std::nullopt;
  return held_->release.version;
}

std::optional<HeldUpdate> Updates::claim() {
  std::lock_guard install(install_lock_);
  if (installing_ || slot_.kind != ExitSlot::Kind::None) return std::nullopt;
  std::lock_guard held(held_lock_);
  if (!held_) return std::nullopt;
  std::optional<HeldUpdate> taken = std::move(held_);
  // A moved-from optional still counts as filled, so without the reset the same update could be
  // claimed twice.
  held_.reset();
  installing_ = true;
  return taken;
}

ExitSlot Updates::finish(bool ok) {
  ExitSlot slot;
  {
    std::lock_guard lock(install_lock_);
    installing_ = false;
    if (ok) {
      installed_ = true;
      // An exit already asked for wins over the restart.
      if (slot_.kind == ExitSlot::Kind::None) restart_ = Restart::Pending;
    }
    slot = slot_;
  }
  finished_.notify_all();
  return slot;
}

bool Updates::exit_requested(int code) {
  std::lock_guard lock(install_lock_);
  // Works once per pending restart; a repeated restart code is recorded like any other.
  if (code == kRestartCode && restart_ == Restart::Pending) {
    restart_ = Restart::Restarting;
    return false;
  }
  if (slot_.kind == ExitSlot::Kind::None) slot_ = {ExitSlot::Kind::Requested, code};
  return installing_;
}

ExitPlan Updates::begin_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(install_lock_);
  ExitPlan plan;
  if (restart_ == Restart::Restarting && slot_.kind == ExitSlot::Kind::None) {
    slot_.kind = ExitSlot::Kind::Exiting;
    plan.relaunch = true;
    return plan;
  }
  // Set before the wait, which releases the lock: claim then refuses, and finish reports Exiting
  // to its caller.
  slot_.kind = ExitSlot::Kind::Exiting;
  if (!finished_.wait_for(lock, limit, [this] { return !installing_; })) {
    plan.install_unfinished = true;
    return plan;
  }
  std::lock_guard held(held_lock_);
  if (held_) {
    plan.update = std::move(held_);
    held_.reset();
    // The caller now owns an install and must call finish.
    installing_ = true;
  }
  return plan;
}

ExitSlot Updates::exit_slot() const {
  std::lock_guard lock(install_lock_);
  return slot_;
}

void Updates::record_exit(int code) {
  std::lock_guard lock(install_lock_);
  if (slot_.kind == ExitSlot::Kind::None) slot_ = {ExitSlot::Kind::Requested, code};
}

Restart Updates::restart() const {
  std::lock_guard lock(install_lock_);
  return restart_;
}

bool Offers::open(const std::string& version, std::optional<std::uint64_t> epoch) {
  std::lock_guard lock(lock_);
  if (open_) return false;
  // Interactive offers have no epoch and skip this test, so a declined version can still be
  // offered on request.
  if (epoch && (*epoch != answers_ || declined_.contains(version))) return false;
  open_ = true;
  return true;
}

void Offers::answer(const std::string& version, bool restart_now) {
  std::lock_guard lock(lock_);
  open_ = false;
  // Ends every background offer begun earlier: one begun at epoch 0 no longer stands once the
  // count is 1.
  ++answers_;
  if (!restart_now) declined_.insert(version);
}

bool Offers::stands(const std::string& version, std::uint64_t epoch) const {
  std::lock_guard lock(lock_);
  return epoch == answers_ && !declined_.contains(version);
}

std::uint64_t Offers::epoch() const {
  std::lock_guard lock(lock_);
  return answers_;
}

}  // namespace corvinex::updater
