/*
 * Keeps the user's answer on whether Claude Code may trust the terminal folder, and asks for it
 * when needed. A request reads the status on the blocking pool, checks for a recent decline and
 * for a question already open, and awaits the dialog. It then saves the answer, edits Claude's
 * configuration after a yes, and pushes the re-read status to the window. Later launches use the
 * saved answer to restore a missing flag without asking. The open-question flag and the time of
 * the last decline are shared by the whole process and are lost when it ends.
 */
#include "connect/claude_trust.hpp"

#include <ctime>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/unicode.hpp"
#include "cli/login_shell.hpp"
#include "commands/dispatch.hpp"
#include "connect/cards.hpp"
#include "connect/claude_config.hpp"
#include "connect/corvinex_mcp.hpp"
#include "connect/neighbours.hpp"
#include "grants/grants.hpp"
#include "runtime/runtime.hpp"
#include "shell/agent_caller.hpp"
#include "workspace/initiative_tree.hpp"

namespace corvinex::claude_trust {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrustUnavailable = "Trust status unavailable";
constexpr std::string_view kCannotSave = "Cannot save the answer";

std::string_view answer_text(Answer answer) {
  return answer == Answer::Allowed ? "allowed" : "declined";
}

std::optional<Answer> answer_from(const json::Json& value) {
  if (value == "allowed") return Answer::Allowed;
  if (value == "declined") return Answer::Declined;
  return std::nullopt;
}

// One part that does not read drops the whole record, so a damaged record counts as no answer.
std::optional<Saved> saved_from(const json::Json& answer, const json::Json& folder, const json::Json& at) {
  auto a = answer_from(answer);
  auto seconds = json::as_uint(at);
  if (!a || !folder.is_string() || !seconds) return std::nullopt;
  return Saved{*a, folder.get<std::string>(), *seconds};
}

// The environment as the application has it.
corvinex_mcp::Environment own_environment() {
  corvinex_mcp::Environment out;
  for (const auto& entry : proc::current_environment()) {
    // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c". An entry
    // without '=' is left out.
    auto eq = entry.find('=');
    if (eq != std::string::npos) out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

// `config` is also an output: it receives the path the status was read from, so that a later write
// goes to the same file.
Result<Status> current_status(shell::App& app, const std::optional<fs::path>& given, fs::path& config) {
  if (given) {
    config = *given;
  } else {
    auto found = TRY(launch_env(app));
    config = std::move(found);
  }
  auto writable = TRY(sandbox::writable_folders(app));
  auto terminals = TRY(folder(writable));
  return status_at(config, key(terminals), answer(app));
}

// Runs `work` on the runtime's blocking pool; "Trust status unavailable" when it does not complete.
template <typename T, typename F>
asio::awaitable<Result<T>> blocking(shell::App& app, F work) {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) co_return fail(std::string(kTrustUnavailable));
  auto answer = co_await runtime->spawn_blocking(std::move(work));
  // Only work that did not complete gets this message; an error the work itself returned passes
  // through unchanged below.
  if (!answer) co_return fail(std::string(kTrustUnavailable));
  co_return std::move(*answer);
}

}  // namespace

std::string to_json(const Saved& saved) {
  json::Ordered out = json::Ordered::object();
  out["answer"] = answer_text(saved.answer);
  out["folder"] = saved.folder;
  out["at"] = saved.at;
  return json::dump(out);
}

std::optional<Saved> read_saved(std::string_view text) {
  // Unknown keys are skipped, but a repeated one leaves the record unreadable.
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  // The array form holds the same values by position: ["declined", "/x", 5] reads as answer,
  // folder and time. Any other length is refused.
  if (doc->is_array()) {
    if (doc->size() != 3) return std::nullopt;
    return saved_from((*doc)[0], (*doc)[1], (*doc)[2]);
  }
  if (!doc->is_object()) return std::nullopt;
  auto a = doc->find("answer"), f = doc->find("folder"), t = doc->find("at");
  if (a == doc->end() || f == doc->end() || t == doc->end()) return std::nullopt;
  return saved_from(*a, *f, *t);
}

json::Ordered to_json(const Status& status) {
  json::Ordered out = json::Ordered::object();
  out["folder"] = status.folder;
  out["answer"] = status.answer ? json::Ordered(answer_text(*status.answer)) : json::Ordered(nullptr);
  out["trusted"] = status.trusted;
  out["available"] = status.available;
  return out;
}

std::atomic<bool>& ASKING() {
  static std::atomic<bool> asking{false};
  return asking;
}

std::optional<Asking> Asking::take() {
  // The exchange reads and sets in one step, so of two callers at once only one gets the marker.
  // Moving an Asking has to clear `held_` in its source, or the moved-from object would release
  // the flag early.
  if (ASKING().exchange(true)) return std::nullopt;
  Asking held;
  held.held_ = true;
  return held;
}

Asking::~Asking() {
  if (held_) ASKING().store(false);
}

// Empty until the first decline. The steady clock keeps the pause right when the system time is
// changed.
Guarded<std::optional<std::chrono::steady_clock::time_point>>& DECLINED_AT() {
  static Guarded<std::optional<std::chrono::steady_clock::time_point>> declined("Trust state unavailable");
  return declined;
}

Result<fs::path> folder(const std::vector<fs::path>& writable) {
  auto home = TRY(sandbox::home());
  auto made = initiative::ensure_home_dir(home, {"Corvinex", "Terminals"}, writable);
  if (!made) return fail("Cannot create the terminal folder: " + made.error().reason("~"));
  auto canonical = paths::canonical(*made);
  // The key is looked up as text, so a path through a symlink would name another entry. When the
  // path cannot be resolved, the folder as made is used.
  return canonical ? *canonical : *made;
}

std::string key(const fs::path& folder) {
  return unicode::lossy(folder.native());
}

Result<fs::path> launch_env(shell::App& app) {
  auto home = TRY(sandbox::home());
  auto writable = TRY(sandbox::writable_folders(app));
  auto login = connect::login_shell_env(writable);
  // The terminal's environment starts from the login shell's (the application's own without one); of it
  // only CLAUDE_CONFIG_DIR decides where Claude's configuration is.
  return corvinex_mcp::claude_config(home, login ? *login : own_environment());
}

// A configuration that is missing or cannot be read gives an untrusted status, not an error.
Status status_at(const fs::path& config, std::string_view folder_key, std::optional<Answer> answer) {
  Status status{std::string(folder_key), answer, false, true};
  auto text = read_config(config);
  if (!text || !*text) return status;
  // Trust in a parent folder counts too: "/home/u/T" is looked up first, then "/home/u", "/home"
  // and "/". The root is its own parent, which ends the loop; a relative path ends at the empty
  // one.
  for (fs::path at(folder_key);; at = at.parent_path()) {
    if (trusts(**text, key(at))) {
      status.trusted = true;
      break;
    }
    if (at == at.parent_path() || at.empty()) break;
  }
  return status;
}

Result<Status> status_blocking(shell::App& app) {
  fs::path config;
  return current_status(app, std::nullopt, config);
}

// Every failure on the way reads as no answer, so an unreadable record leads to a new question
// instead of an error.
std::optional<Answer> answer(shell::App& app) {
  auto root = sandbox::root(app);
  if (!root) return std::nullopt;
  auto text = files::read_file(*root / kRecordFile, 64 * 1024);
  if (!text) return std::nullopt;
  auto saved = read_saved(*text);
  if (!saved) return std::nullopt;
  return saved->answer;
}

Result<void> save(shell::App& app, Answer answer, std::string_view folder_key) {
  auto root = TRY(sandbox::root(app));
  fs::path path = root / kRecordFile;
  if (!path.has_parent_path()) return fail("No app data folder");
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  // The error code decides, because create_directories also returns false when the folder already
  // exists.
  if (error) return fail(std::string(kCannotSave));
  // std::time gives -1 on failure; it is stored as 0, since the cast would turn it into a huge
  // number.
  std::time_t now = std::time(nullptr);
  Saved saved{answer, std::string(folder_key), now > 0 ? static_cast<std::uint64_t>(now) : 0};
  // The replacement's own messages speak of Claude's config; here only the record could not be saved.
  if (!replace_file(path, to_json(saved)).ok())
    return fail(std::string(kCannotSave) + " in " + std::string(kRecordFile));
  return ok();
}

Result<void> record(shell::App& app, const fs::path& config, std::string_view folder_key, Outcome outcome) {
  switch (outcome) {
    case Outcome::NotAsked:
    case Outcome::NoAnswer:
      return ok();
    case Outcome::Declined:
      // A decline changes only the application's own record; a flag already in Claude's
      // configuration stays.
      return save(app, Answer::Declined, folder_key);
    case Outcome::Allowed:
      break;
  }
  // On record before Claude's configuration is touched: a failed edit is tried again before each terminal.
  TRY(save(app, Answer::Allowed, folder_key));
  TRY(write_trust(config, folder_key));
  return ok();
}

void render(shell::App& app, const Status& status) {
  agent::push_built(app, "window.renderTrust",
                    [&]() -> std::optional<std::string> { return json::dump(to_json(status)); });
}

// True when no answer is on record, so a decline gives false as well. Failures while restoring the
// flag are dropped and do not change the result.
bool before_launch(shell::App& app, const fs::path& config) {
  auto saved = answer(app);
  if (saved == Answer::Allowed) {
    if (auto writable = sandbox::writable_folders(app)) {
      if (auto terminals = folder(*writable)) {
        std::string folder_key = key(*terminals);
        // Reading the status first avoids an edit when a parent folder is already trusted, as
        // write_trust looks only at the folder's own entry.
        if (!status_at(config, folder_key, saved).trusted) (void)write_trust(config, folder_key);
      }
    }
  }
  return !saved;
}

asio::awaitable<Result<Status>> request(shell::App& app, std::optional<fs::path> given, bool offered) {
  // Filled by the first blocking job and read by the second, which starts only after the first was
  // awaited, so it needs no lock.
  auto config = std::make_shared<fs::path>();
  auto read = [&app, given, config] { return current_status(app, given, *config); };
  auto before = co_await blocking<Status>(app, std::move(read));
  if (!before) co_return fail(std::move(before).error());
  Status status = std::move(*before);

  // An offer asks only while no answer is on record, so a decline ends the offers. A direct
  // request asks again after a decline, and also when the answer is yes but the flag is missing.
  bool ask = offered ? !status.answer : !(status.answer == Answer::Allowed && status.trusted);
  if (!ask) co_return status;
  const auto& links = connect::neighbours(app);
  {
    // The block releases the lock before the dialog is awaited. The pause holds for direct
    // requests too: with a pause of 60 seconds, a request 20 seconds after a decline returns the
    // status without asking.
    auto declined = DECLINED_AT().lock();
    if (!declined) co_return status;
    if (**declined && std::chrono::steady_clock::now() - ***declined < links.limits.trust_pause)
      co_return status;
  }
  auto taken = Asking::take();
  if (!taken) co_return status;
  // The marker goes with the question and comes back with its answer: a question still on screen after this
  // caller stopped waiting keeps another from being asked until it closes.
  std::shared_ptr<void> asking = std::make_shared<Asking>(std::move(*taken));

  Outcome outcome = Outcome::NoAnswer;
  if (links.confirm_trust) {
    std::string text =
        "Corvinex runs Claude Code in " + status.folder + ", so Claude needs to trust that folder.";
    auto allowed = co_await links.confirm_trust(app, std::move(text), std::move(asking));
    if (allowed) {
      outcome = allowed->first ? Outcome::Allowed : Outcome::Declined;
      // Taking the marker back holds it until this coroutine ends, so no second question opens
      // while the answer is being written.
      asking = std::move(allowed->second);
    }
  }
  if (outcome == Outcome::Declined) {
    // Set before the answer is saved, so the pause holds even when saving fails.
    if (auto declined = DECLINED_AT().lock(); declined) **declined = std::chrono::steady_clock::now();
  }
  if (outcome == Outcome::NoAnswer) co_return status;

  auto write = [&app, config, folder_key = status.folder, outcome]() -> Result<Status> {
    TRY(record(app, *config, folder_key, outcome));
    // Read again from disk, so the result shows what the files now hold and not what was meant to
    // be written.
    return status_at(*config, folder_key, answer(app));
  };
  auto after = co_await blocking<Status>(app, std::move(write));
  // After a failed write the caller gets the error and nothing is pushed to the window.
  if (!after) co_return after;
  render(app, *after);
  co_return after;
}

Result<void> register_commands(dispatch::Dispatcher& dispatcher) {
  // The page commands of the Local Agent window check their caller here; the suite windows' ones are
  // admitted by the dispatcher's suite-host rule before they get here.
  auto status_command = [](bool agent_window) {
    return [agent_window](dispatch::Call call) -> asio::awaitable<shell::Answer> {
      if (agent_window) {
        if (auto guarded = agent::guard(*call.window); !guarded)
          co_return shell::Answer(fail(guarded.error()));
      }
      shell::App& app = *call.app;
      auto status = co_await blocking<Status>(app, [&app] { return status_blocking(app); });
      if (!status) co_return shell::Answer(fail(std::move(status).error()));
      co_return shell::Answer(to_json(*status));
    };
  };
  auto request_command = [](bool agent_window) {
    return [agent_window](dispatch::Call call) -> asio::awaitable<shell::Answer> {
      if (agent_window) {
        if (auto guarded = agent::guard(*call.window); !guarded)
          co_return shell::Answer(fail(guarded.error()));
      }
      // No path is given, so the configuration is located from the launch environment; false marks
      // a direct request, which may ask again after a decline.
      auto status = co_await request(*call.app, std::nullopt, false);
      if (!status) co_return shell::Answer(fail(std::move(status).error()));
      co_return shell::Answer(to_json(*status));
    };
  };
  TRY(dispatcher.handle_task("claude_trust_status", status_command(true)));
  TRY(dispatcher.handle_task("claude_trust_request", request_command(true)));
  TRY(dispatcher.handle_task("desktop_claude_trust", status_command(false)));
  TRY(dispatcher.handle_task("desktop_claude_trust_allow", request_command(false)));
  return ok();
}

void offer(shell::App& app) {
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) return;
  // Counted with the Connect threads, so that whoever ends the application waits for it.
  auto* state = app.try_state<connect::Connections>();
  // Counted before the spawn, so there is no moment when the task is pending but not counted.
  if (state) state->thread_started();
  // The application and the state are passed as parameters because the lambda object is gone after
  // this statement, and captures would go with it. The result is dropped; a saved answer reaches
  // the window through render.
  runtime->spawn([](shell::App& a, connect::Connections* s) -> asio::awaitable<void> {
    (void)co_await request(a, std::nullopt, true);
    if (s) s->thread_ended();
  }(app, state));
}

}  // namespace corvinex::claude_trust
