/*
 * Runs software update from timed or requested check to relaunch. check calls fetch, which looks
 * at the feed and downloads on blocking threads, and then offer asks the user; "Restart Now" leads
 * to install_and_restart, while a held update otherwise waits for exit to install it. The shared
 * Updates object decides at each step whether the next may go on, since an exit or another check
 * can come in at any await. Settings are passed by reference into background work, so the
 * registered Options must outlive it.
 */
#include "app/updater.hpp"

// The fetch coroutine's frame is large enough that g++ 12 sees asio's frame allocation fall through to its
// aligned allocator and pairs it with the frame's own operator delete, which asio matches itself.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "approval/dialogs.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::updater {

namespace {

// Handed out by reference when no Options are registered, so it needs static lifetime: coroutines
// keep that reference across their awaits.
const Options kNoOptions{};

// The update lines go to standard error as they are, without the program's prefix.
void say(std::string_view text) { log::line("", text); }

// Notifications carry a title and a body only; the facility's errors are ignored.
void notify(shell::App& app, std::string title, std::string body) {
  shell::Notification notification;
  notification.title = std::move(title);
  notification.body = std::move(body);
  (void)app.show_notification(std::move(notification));
}

// Clears the checking flag however the fetch ends, so a failed check never stops later ones.
struct CheckingFlag {
  // The flag is only cleared here; check has already set it with its exchange before making this
  // object, so a check turned away as a duplicate never clears another's flag.
  std::atomic<bool>& flag;
  ~CheckingFlag() { flag = false; }
};

bool main_window_ready(shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  auto focused = window->is_focused();
  auto visible = window->is_visible();
  // A query that fails counts as not ready, so offer keeps polling instead of showing a dialog
  // over an unknown window state.
  return focused && *focused && visible && *visible;
}

// Built anew for each feed look, download and install, so a bad endpoint, key or running version
// surfaces as that step's own error.
Result<Facility> make_facility(const Options& options) {
  return Facility::make(options.settings, options.running_version);
}

// Blocks its thread. install_and_restart runs it on a blocking thread, while exit calls it
// directly because the program is ending anyway.
Result<void> verify_and_install(const Options& options, const HeldUpdate& update) {
  auto facility = make_facility(options);
  if (!facility) return fail(facility.error());
  return install(options, *facility, update.release, update.bytes);
}

const char* const kInterrupted = "The update step was interrupted.";

asio::awaitable<void> schedule(shell::App& app, runtime::Runtime& runtime) {
  const Options& settings = options(app);
  auto leftovers = [&settings] {
    auto executable = settings.executable.value_or("/proc/self/exe");
    std::error_code error;
    auto resolved = std::filesystem::read_symlink(executable, error);
    // A configured executable is used as given, even if it is a link. Otherwise the link's target
    // is used, or the link path itself when it can't be read.
    remove_stale(settings.executable || error ? executable : resolved);
  };
  // Awaited before the first check, so clearing leftovers can't overlap a download started by this
  // loop. Its result is not looked at, and the checks go on regardless.
  co_await runtime.spawn_blocking(std::move(leftovers));
  co_await runtime::sleep_for(settings.first_check);
  for (;;) {
    co_await check(app, false);
    // The interval starts when the check has ended, including any offer it made. A background
    // offer still waiting for the main window therefore delays the next timed check.
    co_await runtime::sleep_for(settings.check_interval);
  }
}

}  // namespace

Options options_from(const context::AppContext& context) {
  Options options;
  options.settings = context.config.updater();
  options.running_version = context.package.version.text();
  return options;
}

const Options& options(shell::App& app) {
  auto* registered = app.try_state<Options>();
  return registered ? *registered : kNoOptions;
}

std::optional<std::string> held_version(shell::App& app) { return app.state<Updates>().held_version(); }

void start(shell::App& app) {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) {
    log::diag("software update is off: no runtime");
    return;
  }
  runtime->spawn(schedule(app, *runtime));
}

void check_now(shell::App& app) {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) return;
  runtime->spawn(check(app, true));
}

bool exit_requested(shell::App& app, std::int32_t code) {
  auto* updates = app.try_state<Updates>();
  // Without a registered Updates the answer is false, so the exit is not held back.
  return updates && updates->exit_requested(code);
}

void quit(shell::App& app) {
  // Recorded before the exit starts, so an install that finishes in between sees the request and
  // does not set up a restart.
  if (auto* updates = app.try_state<Updates>()) updates->record_exit(0);
  app.exit(0);
}

// The exit step, which may block for up to exit_install_wait. It relaunches, reports an unfinished
// install, installs the held update, or does nothing when none is held.
void exit(shell::App& app) {
  auto* updates = app.try_state<Updates>();
  if (!updates) return;
  const Options& settings = options(app);
  ExitPlan plan = updates->begin_exit(settings.exit_install_wait);
  if (plan.relaunch) {
    auto started = relaunch(app, settings);
    if (!started) say("Couldn't relaunch after the update: " + started.error());
    return;
  }
  if (plan.install_unfinished) {
    // Rounds down to whole seconds: a wait of 2500 ms is reported as 2s.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.exit_install_wait).count();
    say("Quitting during an update install that didn't finish in " + std::to_string(seconds) + "s");
    return;
  }
  if (!plan.update) return;
  // Starts as a failure, so an exception below leaves this message in place.
  Result<void> done = fail(kInterrupted);
  try {
    done = verify_and_install(settings, *plan.update);
  } catch (...) {
  }
  if (!done) say("Update install on quit failed: " + done.error());
  (void)updates->finish(done.ok());
}

asio::awaitable<void> check(shell::App& app, bool interactive) {
  auto& updates = app.state<Updates>();
  // The exchange tests and sets in one step, so of two checks starting together only one goes on.
  if (updates.checking.exchange(true)) {
    if (interactive)
      co_await alert(app, "Software Update",
                     "Corvinex is already checking for an update. It tells you when one is ready.");
    co_return;
  }
  Outcome outcome;
  {
    // The scope ends before any dialog opens. A check is then no longer counted as running while
    // its offer or alert waits for the user.
    CheckingFlag checking{updates.checking};
    outcome = co_await fetch(app, interactive);
  }
  using Kind = Outcome::Kind;
  switch (outcome.kind) {
    case Kind::Failure:
      if (interactive)
        co_await alert(app, "Software Update",
                       "Corvinex couldn't check for updates. Check your internet connection and try again.\n\n" +
                           outcome.text);
      break;
    case Kind::New:
      co_await offer(app, outcome.text, interactive);
      break;
    case Kind::Held:
      // A background check doesn't offer a held update again; only a check the user asked for
      // does.
      if (interactive) co_await offer(app, outcome.text, true);
      break;
    case Kind::UpToDate:
      if (interactive)
        co_await alert(app, "You're up to date",
                       "Corvinex " + options(app).running_version + " is the newest version.");
      break;
    case Kind::Busy:
      if (interactive)
        co_await alert(app, "Software Update", "Corvinex is installing an update and restarts when it's done.");
      break;
  }
}

// Gives the outcome without asking the user anything. Each await can let other work in, so the
// install state and the held version are read again after the download and not carried over from
// before it.
asio::awaitable<Outcome> fetch(shell::App& app, bool interactive) {
  using Kind = Outcome::Kind;
  auto& updates = app.state<Updates>();
  if (!updates.unless_installing()) co_return Outcome{Kind::Busy, {}};
  const Options& settings = options(app);
  auto& runtime = app.state<runtime::Runtime>();

  auto look = [&settings]() -> Result<std::optional<Release>> {
    auto facility = make_facility(settings);
    if (!facility) return fail(facility.error());
    return check_feed(settings, *facility);
  };
  auto looked = co_await runtime.spawn_blocking(std::move(look));
  // A blocking job that gave no result is treated as a failed check.
  Result<std::optional<Release>> checked = looked ? std::move(*looked) : fail(kInterrupted);
  // Starts as a success with no version, which is what a feed without an entry for this platform
  // means to found.
  Result<std::optional<std::string>> version = std::optional<std::string>();
  if (!checked) {
    say("Update check failed: " + checked.error());
    version = fail(checked.error());
  } else if (checked->has_value()) {
    version = std::optional<std::string>((*checked)->version);
  }
  Outcome outcome = found(version, updates.held_version());
  if (outcome.kind != Kind::New) co_return outcome;

  // A copy, because the job below takes its own and this one is later moved into hold.
  Release release = **checked;
  say("Update " + release.version + " found; downloading");
  if (interactive)
    notify(app, "Downloading Corvinex " + release.version, "Corvinex tells you when it's ready to install.");
  auto get = [&settings, release]() -> Result<std::string> {
    auto facility = make_facility(settings);
    if (!facility) return fail(facility.error());
    return download(settings, *facility, release);
  };
  auto got = co_await runtime.spawn_blocking(std::move(get));
  Result<std::string> bytes = got ? std::move(*got) : fail(kInterrupted);
  // Reported as a failure even when an older update is held; that one stays held and can still be
  // installed.
  if (!bytes) co_return Outcome{Kind::Failure, bytes.error()};
  say("Update " + release.version + " downloaded and verified");
  // Copied first, since the move into hold empties the release.
  std::string version_text = release.version;
  if (updates.hold(std::move(release), std::move(*bytes))) co_return Outcome{Kind::New, version_text};
  // Not held: an install began meanwhile, or a newer update was held by another check.
  if (!updates.unless_installing()) co_return Outcome{Kind::Busy, {}};
  auto held = updates.held_version();
  // Nothing may be held here if another install took the update and failed in the meantime; that
  // is reported as Busy.
  co_return held ? Outcome{Kind::Held, *held} : Outcome{Kind::Busy, {}};
}

// An immediate offer opens its dialog at once. A background one notifies, then waits until the
// main window is visible and focused, giving up if its update is answered, declined, replaced or
// taken.
asio::awaitable<void> offer(shell::App& app, std::string version, bool immediate) {
  auto& updates = app.state<Updates>();
  std::optional<std::uint64_t> epoch;
  if (!immediate) {
    epoch = updates.offers.epoch();
    notify(app, "Corvinex " + version + " is ready", "Restart Corvinex to update.");
    const auto poll = options(app).offer_poll;
    for (;;) {
      if (!updates.offers.stands(version, *epoch)) co_return;
      // An empty held version also differs, so the wait ends when an install has claimed the
      // update.
      if (updates.held_version() != version) co_return;
      if (main_window_ready(app)) break;
      co_await runtime::sleep_for(poll);
    }
  }
  // Tests the epoch again under the lock and refuses when another offer is open, so two dialogs
  // never ask at once.
  if (!updates.offers.open(version, epoch)) co_return;
  bool restart_now = co_await alert(
      app, "Corvinex " + version + " is ready",
      "Corvinex " + version +
          " has been downloaded. Restart now to finish updating. Choose Later and it installs when you quit "
          "Corvinex.",
      std::pair<std::string, std::string>("Restart Now", "Later"));
  // Must follow every successful open, or the offers would stay open and refuse all later ones.
  // Later marks the version as declined but leaves it held for the install at exit.
  updates.offers.answer(version, restart_now);
  if (restart_now) co_await install_and_restart(app);
}

asio::awaitable<void> install_and_restart(shell::App& app) {
  auto& updates = app.state<Updates>();
  // From here the install counts as running, so hold refuses new downloads and exits are held back
  // until finish.
  auto claimed = updates.claim();
  if (!claimed) co_return;
  const Options& settings = options(app);
  // The archive is moved into the job, which owns it while the coroutine is suspended.
  auto work = [&settings, update = std::move(*claimed)]() -> Result<void> {
    return verify_and_install(settings, update);
  };
  auto answer = co_await app.state<runtime::Runtime>().spawn_blocking(std::move(work));
  Result<void> done = answer ? std::move(*answer) : fail(kInterrupted);
  // Called for success and failure alike. The slot it returns was read under the same lock that
  // ended the install, so the choice below can't miss an exit asked for earlier.
  ExitSlot slot = updates.finish(done.ok());
  switch (slot.kind) {
    case ExitSlot::Kind::None:
      if (done) {
        // finish has just made the restart pending, which is what lets exit_requested pass this
        // code through.
        app.exit(kRestartCode);
      } else {
        say("Update install failed: " + done.error());
        co_await alert(app, "Software Update", "Corvinex couldn't install the update.\n\n" + done.error());
      }
      break;
    case ExitSlot::Kind::Requested:
      if (!done) say("Update install failed: " + done.error());
      // Carries on with the exit that was held back, using the first code asked for. Even a
      // successful install doesn't relaunch here.
      app.exit(slot.code);
      break;
    // begin_exit has already taken over, so starting another exit or a dialog would interfere with
    // it.
    case ExitSlot::Kind::Exiting:
      break;
  }
}

asio::awaitable<bool> alert(shell::App& app, std::string title, std::string message,
                            std::optional<std::pair<std::string, std::string>> buttons) {
  // Queued behind the other native dialogs and shown on the main thread; waited for without a limit.
  std::string primary = buttons ? buttons->first : "OK";
  std::string secondary = buttons ? buttons->second : "";
  auto answer = co_await approval::update_alert(app, std::move(title), std::move(message), std::move(primary),
                                                std::move(secondary));
  // A missing answer counts as not choosing the primary button, so a dialog that fails makes offer
  // act as if Later was chosen.
  co_return answer && *answer;
}

bool native_alert(const std::string& title, const std::string& message,
                  const std::optional<std::pair<std::string, std::string>>& buttons) {
  const std::string primary = buttons ? buttons->first : "OK";
  const std::string secondary = buttons ? buttons->second : "";
  // The backend takes C strings, which end at the first NUL, so such a text would be shown cut
  // short; no dialog is shown instead.
  for (const std::string* text : {&title, &message, &primary, &secondary})
    if (text->find('\0') != std::string::npos) return false;
  auto backend = approval::dialogs();
  // A backend without this dialog gives false, and only the answer 1 counts as the primary button.
  return backend->update_alert &&
         backend->update_alert(title.c_str(), message.c_str(), primary.c_str(), secondary.c_str()) == 1;
}

}  // namespace corvinex::updater
