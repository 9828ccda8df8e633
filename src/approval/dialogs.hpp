// Native dialogs asked from tasks: the bridge that carries a dialog to the main thread, shows one at a time and
// brings its answer back within a limit, the texts the approvals show, and the seam start-up fills with the
// desktop's own dialogs.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "approval/approval.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::approval {

// ---- The seam ----

// The native dialog functions, one per dialog of the native layer's C interface, with its arguments and
// answers. They run on the main thread only, block it while the dialog is open, and answer their refusing
// value (0, null, nothing) when they cannot show anything.
struct DialogBackend {
  std::function<std::int32_t(const char* detail, std::int32_t offer_always)> approve;
  std::function<std::int32_t(const char* detail, std::int32_t offer_always)> approve_terminal;
  std::function<void(const char* title, const char* text)> notice;
  std::function<std::int32_t(const char* title)> confirm_connect;
  std::function<std::int32_t(const char* title)> confirm_trust;
  // A path the caller hands back to free_folder exactly once, or null.
  std::function<char*()> choose_folder;
  std::function<void(char* path)> free_folder;
  std::function<std::int32_t(const char* message, const char* informative, const char* primary,
                             const char* secondary)>
      update_alert;
  // Closes the dialogs open now with their refusing answers; end_dialogs calls it on the main thread.
  std::function<void()> end;
};

// The native layer's dialogs (GTK in the desktop build; refusing answers in a build without a desktop).
DialogBackend native_dialogs();
// Start-up installs native_dialogs(); test programs install the scripted one of their support library. Until
// one is installed every dialog answers its refusing value. Any thread.
void install_dialogs(DialogBackend backend);
// The installed dialogs. Any thread.
std::shared_ptr<const DialogBackend> dialogs();
// Main thread, when the program ends: every question open now, the one showing and those queued behind it,
// gets its refusing answer ("Deny", "Cancel", no folder) and its dialog closes; every later one gets that
// answer at once, without a dialog and without the event loop. Installing dialogs again asks again.
void end_dialogs(shell::App& app);

// ---- Texts ----

// Agent-controlled text (a command, a session or initiative name, a destination) made safe to show in a
// dialog line, by shown::whole: control characters (line feeds included), line and paragraph separators, bidi
// controls and every other character that draws as nothing or as blank are written as escapes ("\n", "\t",
// "\u{202E}", "\u{2800}") and long runs of them once with their count, so the text can neither start a line of
// its own, reverse how it reads nor push its rest away with blank room. Other text, invalid UTF-8 included, is
// kept as it is.
std::string escape_agent_text(std::string_view text);

// The detail of an action approval: initiative, session and command (escaped as above, and each cut to its
// start and end with the count left out when too long for the question's first view), the reach of an
// allowed action and, when "Always allow" is offered, which standing allow it saves (`always_for` destructive
// or networked). Its first paragraph holds the agent's lines, the paragraphs after it the fixed texts.
std::string action_detail(std::string_view initiative, std::string_view session, std::string_view command,
                          std::optional<ActionClass> always_for);
// The detail of a network approval: the session and the request (escaped and cut as above).
std::string network_detail(std::string_view session, std::string_view request);

// ---- The bridge ----

// How long a caller waits for a dialog's answer, counted from its own posting.
inline constexpr std::chrono::seconds kDialogLimit{600};
// Tests shorten the wait of one application.
void set_dialog_limit(shell::App& app, runtime::Duration limit);

inline constexpr std::string_view kCannotOpen = "Cannot open approval prompt";
inline constexpr std::string_view kUnavailable = "Approval unavailable";
inline constexpr std::string_view kExpired = "Approval expired";

namespace detail {

// One queued dialog. The main thread runs the queue in posting order, one dialog at a time; a job whose
// caller stopped waiting is dropped without being shown.
class DeviceJob {
 public:
  virtual ~DeviceJob() = default;
  virtual bool wanted() const = 0;
  virtual void run() = 0;
};

// Queues `job` and asks the main thread to show it; false when the event loop is gone. After end_dialogs the
// job runs at once on the calling thread, where it answers its refusal.
bool post_dialog(shell::App& app, std::unique_ptr<DeviceJob> job);
runtime::Duration dialog_limit(shell::App& app);

template <typename T, typename Dialog>
asio::awaitable<Result<T>> ask(shell::App& app, Dialog dialog, std::optional<runtime::Duration> limit) {
  using Channel = runtime::Oneshot<T>;
  auto [sender, receiver] = Channel::channel();
  // Lives as long as this caller waits; a job whose caller is gone is not shown.
  auto waiting = std::make_shared<char>(0);

  class Job final : public DeviceJob {
   public:
    Job(Dialog dialog, typename Channel::Sender sender, std::weak_ptr<char> waiting)
        : dialog_(std::move(dialog)), sender_(std::move(sender)), waiting_(std::move(waiting)) {}
    bool wanted() const override { return !waiting_.expired(); }
    void run() override {
      // A dialog that fails leaves the sender to be dropped: the caller hears "Approval unavailable".
      try {
        sender_.send(dialog_());
      } catch (...) {
      }
    }

   private:
    Dialog dialog_;
    typename Channel::Sender sender_;
    std::weak_ptr<char> waiting_;
  };

  auto deadline = runtime::detail::deadline_after(limit);
  auto job = std::make_unique<Job>(std::move(dialog), std::move(sender), waiting);
  if (!post_dialog(app, std::move(job))) co_return fail(std::string(kCannotOpen));
  auto answer = co_await receiver.receive(limit);
  if (answer) co_return std::move(*answer);
  if (runtime::detail::passed(deadline)) co_return fail(std::string(kExpired));
  co_return fail(std::string(kUnavailable));
}

}  // namespace detail

// Runs `dialog` (a callable answering T, run on the main thread exactly once, or dropped unrun; after
// end_dialogs, at once on the calling thread, where every dialog refuses) after the dialogs queued before it,
// and waits at most the dialog limit for its answer: "Cannot open approval prompt" when the event loop is
// gone, "Approval expired" after the limit (the dialog stays up and its late answer is dropped), "Approval
// unavailable" when the dialog was dropped or failed. Whatever `dialog` owns is released with it, also when
// it is never shown.
template <typename T, typename Dialog>
asio::awaitable<Result<T>> on_device(shell::App& app, Dialog dialog) {
  auto limit = detail::dialog_limit(app);
  co_return co_await detail::ask<T>(app, std::move(dialog), std::optional<runtime::Duration>(limit));
}

// The answers of the approval dialogs.
enum class DialogAnswer : std::int32_t { deny = 0, allow_once = 1, allow_session = 2, allow_always = 3 };

enum class ApprovalDialog { action, terminal };

// Main thread: shows an approval dialog ("Allow this local agent action?" or "Allow this terminal?") with the
// detail; a detail holding a NUL, any answer out of range and "Always allow" when it was not offered all
// answer deny.
DialogAnswer approve_now(ApprovalDialog kind, const std::string& detail, bool offer_always);
// Main thread: the confirmations; a title holding a NUL answers false without a dialog.
bool confirm_connect_now(const std::string& title);
bool confirm_trust_now(const std::string& title);

// An approval dialog through on_device.
asio::awaitable<Result<DialogAnswer>> ask_approval(shell::App& app, ApprovalDialog kind, std::string detail,
                                                   bool offer_always);

// The account-connection confirmation: true only for "Connect".
asio::awaitable<Result<bool>> confirm_connect(shell::App& app, std::string title);

// Claude's folder-trust question: true only for "Allow". The trust subsystem's asking marker travels with the
// request and comes back with the answer; it is released with the request when the request is dropped or its
// answer finds nobody waiting, so a later question can be asked.
template <typename Marker>
asio::awaitable<Result<std::pair<bool, Marker>>> confirm_trust(shell::App& app, std::string title,
                                                               Marker asking) {
  // The marker travels boxed: the answer channel assigns its value, which a marker need not allow.
  using Answer = std::pair<bool, std::unique_ptr<Marker>>;
  auto dialog = [title = std::move(title), asking = std::make_unique<Marker>(std::move(asking))]() mutable {
    bool yes = confirm_trust_now(title);
    return Answer(yes, std::move(asking));
  };
  auto answer = co_await on_device<Answer>(app, std::move(dialog));
  if (!answer) co_return fail(std::move(answer).error());
  co_return std::pair<bool, Marker>(answer->first, std::move(*answer->second));
}

// Shows an informational dialog with one "OK" button on the calling (main) thread and blocks it while it is
// open; nothing is shown when the title or the text holds a NUL.
void native_notice(const std::string& title, const std::string& text);
// Queues a notice behind the dialogs already asked, without waiting for it; false when the event loop is
// gone. Any thread.
bool post_notice(shell::App& app, std::string title, std::string text);

// Main thread: the folder chooser. "Folder selection cancelled" when nothing was chosen, "Invalid folder" for
// a path that is not UTF-8; the path comes back byte for byte.
Result<std::filesystem::path> choose_folder();
// The folder chooser through on_device; the bridge's errors or choose_folder's.
asio::awaitable<Result<std::filesystem::path>> ask_folder(shell::App& app);

// The update alert, waited for without a limit: true only for the primary button. An empty secondary title
// shows one button.
asio::awaitable<Result<bool>> update_alert(shell::App& app, std::string message, std::string informative,
                                           std::string primary, std::string secondary);

}  // namespace corvinex::approval
