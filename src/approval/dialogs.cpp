#include "approval/dialogs.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

#include "base/shown.hpp"
#include "base/unicode.hpp"
#include "corvinex.h"
#include "shell/shell.hpp"

namespace corvinex::approval {

// ---- The seam ----

namespace {

std::mutex& backend_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The dialogs in use, and whether the program has ended them: from then on the empty back end answers every
// dialog with its refusal.
struct Installed {
  std::shared_ptr<const DialogBackend> backend = std::make_shared<const DialogBackend>();
  bool ended = false;
};

Installed& installed() {
  static Installed installed;
  return installed;
}

bool ended() {
  std::lock_guard lock(backend_mutex());
  return installed().ended;
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

DialogBackend native_dialogs() {
  DialogBackend backend;
  backend.approve = corvinex_approve;
  backend.approve_terminal = corvinex_approve_terminal;
  backend.notice = corvinex_notice;
  backend.confirm_connect = corvinex_confirm_connect;
  backend.confirm_trust = corvinex_confirm_trust;
  backend.choose_folder = corvinex_choose_folder;
  backend.free_folder = corvinex_free_folder;
  backend.update_alert = corvinex_update_alert;
  backend.end = corvinex_dialogs_end;
  return backend;
}

void install_dialogs(DialogBackend backend) {
  auto made = std::make_shared<const DialogBackend>(std::move(backend));
  std::lock_guard lock(backend_mutex());
  installed() = Installed{std::move(made), false};
}

std::shared_ptr<const DialogBackend> dialogs() {
  std::lock_guard lock(backend_mutex());
  return installed().backend;
}

// ---- Texts ----

namespace {

// How much of each agent text a question shows, in characters: few enough that its lines fit the question's
// first view whole, the marker of what is left out included.
constexpr std::size_t kNameShown = 120;
constexpr std::size_t kActionShown = 480;

}  // namespace

std::string escape_agent_text(std::string_view text) { return shown::whole(text); }

std::string action_detail(std::string_view initiative, std::string_view session, std::string_view command,
                          std::optional<ActionClass> always_for) {
  std::string detail = "Initiative: " + shown::whole(initiative, kNameShown) +
                       "\nSession: " + shown::whole(session, kNameShown) +
                       "\nAction: " + shown::whole(command, kActionShown);
  detail +=
      "\n\nThe agent can change granted folders and make outbound network requests. It still cannot read SSH, "
      "AWS or GPG keys, keychains, .env files or files named like keys, tokens or credentials, and commands "
      "it runs are not given your Claude sign-in.";
  if (always_for) {
    detail += "\n\nAlways allow saves approval for future ";
    detail += *always_for == ActionClass::networked ? "networked actions" : "destructive actions";
    detail += " for this Corvinex agent.";
  }
  return detail;
}

std::string network_detail(std::string_view session, std::string_view request) {
  return "Session: " + shown::whole(session, kNameShown) + "\nAction: " + shown::whole(request, kActionShown);
}

// ---- The bridge ----

namespace {

// The dialogs of one application waiting for the main thread. A modal dialog runs a loop of its own inside
// the main loop; a second dialog started from there would sit on top of the first, which could not end
// before it. So one pump shows the queued dialogs one after another, and pumps posted meanwhile leave the
// queue to it.
struct DialogQueue {
  std::mutex mutex;
  std::deque<std::unique_ptr<detail::DeviceJob>> jobs;
  bool showing = false;
  runtime::Duration limit = kDialogLimit;
};

DialogQueue& queue_of(shell::App& app) {
  // The first caller registers the queue; registering again keeps the first one.
  if (auto* queue = app.try_state<DialogQueue>()) return *queue;
  app.manage(std::make_shared<DialogQueue>());
  return app.state<DialogQueue>();
}

void pump(DialogQueue& queue) {
  {
    std::lock_guard lock(queue.mutex);
    if (queue.showing) return;
    queue.showing = true;
  }
  for (;;) {
    std::unique_ptr<detail::DeviceJob> job;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.jobs.empty()) {
        queue.showing = false;
        return;
      }
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    if (job->wanted()) job->run();
  }
}

class NoticeJob final : public detail::DeviceJob {
 public:
  NoticeJob(std::string title, std::string text) : title_(std::move(title)), text_(std::move(text)) {}
  bool wanted() const override { return true; }
  void run() override { native_notice(title_, text_); }

 private:
  std::string title_;
  std::string text_;
};

}  // namespace

namespace detail {

bool post_dialog(shell::App& app, std::unique_ptr<DeviceJob> job) {
  DialogQueue& queue = queue_of(app);
  DeviceJob* posted = job.get();
  {
    // Read under the queue's lock, which end_dialogs takes after ending: a job is either queued before the
    // end takes the queue, or sees the end.
    std::unique_lock lock(queue.mutex);
    if (ended()) {
      lock.unlock();
      if (job->wanted()) job->run();
      return true;
    }
    queue.jobs.push_back(std::move(job));
  }
  if (app.post_to_main([&queue] { pump(queue); })) return true;
  // The event loop is gone: take the job back so that its caller hears at once.
  std::unique_ptr<DeviceJob> dropped;
  std::lock_guard lock(queue.mutex);
  for (auto at = queue.jobs.begin(); at != queue.jobs.end(); ++at) {
    if (at->get() == posted) {
      dropped = std::move(*at);
      queue.jobs.erase(at);
      break;
    }
  }
  return false;
}

runtime::Duration dialog_limit(shell::App& app) {
  DialogQueue& queue = queue_of(app);
  std::lock_guard lock(queue.mutex);
  return queue.limit;
}

}  // namespace detail

void end_dialogs(shell::App& app) {
  std::shared_ptr<const DialogBackend> was;
  {
    std::lock_guard lock(backend_mutex());
    was = std::exchange(installed().backend, std::make_shared<const DialogBackend>());
    installed().ended = true;
  }
  // The dialog showing now answers once the main thread is back in that dialog's loop; those queued behind
  // it are answered here, so that none waits for a loop that is about to end.
  if (was->end) was->end();
  DialogQueue& queue = queue_of(app);
  std::deque<std::unique_ptr<detail::DeviceJob>> queued;
  {
    std::lock_guard lock(queue.mutex);
    queued.swap(queue.jobs);
  }
  for (auto& job : queued)
    if (job->wanted()) job->run();
}

void set_dialog_limit(shell::App& app, runtime::Duration limit) {
  DialogQueue& queue = queue_of(app);
  std::lock_guard lock(queue.mutex);
  queue.limit = limit;
}

DialogAnswer approve_now(ApprovalDialog kind, const std::string& detail, bool offer_always) {
  if (holds_nul(detail)) return DialogAnswer::deny;
  auto backend = dialogs();
  const auto& show = kind == ApprovalDialog::action ? backend->approve : backend->approve_terminal;
  if (!show) return DialogAnswer::deny;
  switch (show(detail.c_str(), offer_always ? 1 : 0)) {
    case 1:
      return DialogAnswer::allow_once;
    case 2:
      return DialogAnswer::allow_session;
    case 3:
      return offer_always ? DialogAnswer::allow_always : DialogAnswer::deny;
    default:
      return DialogAnswer::deny;
  }
}

bool confirm_connect_now(const std::string& title) {
  if (holds_nul(title)) return false;
  auto backend = dialogs();
  return backend->confirm_connect && backend->confirm_connect(title.c_str()) == 1;
}

bool confirm_trust_now(const std::string& title) {
  if (holds_nul(title)) return false;
  auto backend = dialogs();
  return backend->confirm_trust && backend->confirm_trust(title.c_str()) == 1;
}

asio::awaitable<Result<DialogAnswer>> ask_approval(shell::App& app, ApprovalDialog kind, std::string detail,
                                                   bool offer_always) {
  auto dialog = [kind, detail = std::move(detail), offer_always] {
    return approve_now(kind, detail, offer_always);
  };
  co_return co_await on_device<DialogAnswer>(app, std::move(dialog));
}

asio::awaitable<Result<bool>> confirm_connect(shell::App& app, std::string title) {
  auto dialog = [title = std::move(title)] { return confirm_connect_now(title); };
  co_return co_await on_device<bool>(app, std::move(dialog));
}

void native_notice(const std::string& title, const std::string& text) {
  if (holds_nul(title) || holds_nul(text)) return;
  auto backend = dialogs();
  if (backend->notice) backend->notice(title.c_str(), text.c_str());
}

bool post_notice(shell::App& app, std::string title, std::string text) {
  return detail::post_dialog(app, std::make_unique<NoticeJob>(std::move(title), std::move(text)));
}

Result<std::filesystem::path> choose_folder() {
  auto backend = dialogs();
  char* chosen = backend->choose_folder ? backend->choose_folder() : nullptr;
  if (!chosen) return fail("Folder selection cancelled");
  std::string bytes(chosen);
  if (backend->free_folder) backend->free_folder(chosen);
  if (!unicode::valid_utf8(bytes)) return fail("Invalid folder");
  return std::filesystem::path(std::move(bytes));
}

asio::awaitable<Result<std::filesystem::path>> ask_folder(shell::App& app) {
  auto dialog = [] { return choose_folder(); };
  auto answer = co_await on_device<Result<std::filesystem::path>>(app, std::move(dialog));
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::move(*answer);
}

asio::awaitable<Result<bool>> update_alert(shell::App& app, std::string message, std::string informative,
                                           std::string primary, std::string secondary) {
  auto dialog = [message = std::move(message), informative = std::move(informative),
                 primary = std::move(primary), secondary = std::move(secondary)] {
    if (holds_nul(message) || holds_nul(informative) || holds_nul(primary) || holds_nul(secondary)) return false;
    auto backend = dialogs();
    return backend->update_alert &&
           backend->update_alert(message.c_str(), informative.c_str(), primary.c_str(), secondary.c_str()) == 1;
  };
  co_return co_await detail::ask<bool>(app, std::move(dialog), std::nullopt);
}

}  // namespace corvinex::approval
