// Integration connect: completing an attempt from its deep link, with the user's confirmation when the
// service asks for it.
#include "approval/dialogs.hpp"
#include "host/auth.hpp"
#include "runtime/runtime.hpp"

namespace corvinex::auth {

namespace {

constexpr std::string_view kFinishPath = "/api/suite/integrations/desktop/finish";
constexpr std::string_view kFailedPage = "/settings/connections?connect=failed";

url::Url failed_page(const nav::Origin& origin) {
  return *url::Url::parse(kFailedPage, &origin);
}

// What the completion task was started with.
struct Completion {
  shell::App& app;
  nav::Origin origin;
  std::string id;
  std::string verifier;
  std::string code;
  // When set, complete() skips the finish request and the prompt and goes straight to the report.
  std::optional<std::pair<std::string, ConnectAnswer>> replay;  // pending and the answer already given
};

// The job is taken by value, so its strings live in the coroutine across each suspension; app is
// held by reference and must outlive it.
asio::awaitable<void> complete(Completion job) {
  auto& app = job.app;
  auto& runtime = app.state<runtime::Runtime>();
  auto& connecting = app.state<Connecting>();

  auto read_cookie = [&app, origin = job.origin] { return session_cookies(app, origin); };
  // Reading cookies must stay off the main thread, hence the blocking task. If it yields nothing,
  // the requests still go out, without a Cookie header.
  auto cookie_answer = co_await runtime.spawn_blocking(std::move(read_cookie));
  const std::optional<std::string> cookie = cookie_answer ? *cookie_answer : std::nullopt;

  std::optional<std::string> result;
  std::optional<std::pair<std::string, ConnectAnswer>> report = job.replay;
  if (!report) {
    json::Json body{{"code", job.code}, {"verifier", job.verifier}};
    auto finish_post = [origin = job.origin, cookie, body, limits = connecting.limits()] {
      return post_json(origin, kFinishPath, cookie, body, limits);
    };
    auto answered = co_await runtime.spawn_blocking(std::move(finish_post));
    // Stays empty when the request fails, the body does not parse or its content is not
    // recognised. Then there is neither result nor report, and the failure page follows.
    std::optional<nav::Finished> finished;
    if (answered && *answered) {
      if (auto parsed = json::parse_strict((*answered)->body); parsed.ok()) finished = nav::finished(parsed.value());
    }
    if (finished && std::holds_alternative<nav::Redirect>(*finished)) {
      connecting.with_attempts([&](Attempts& attempts) { attempts.done(job.id, job.verifier); });
      result = std::get<nav::Redirect>(*finished).redirect_to;
    } else if (finished) {
      const auto& confirm = std::get<nav::Confirm>(*finished);
      // Each update takes the lock briefly, so it is not held while the prompt is open and other
      // links can be handled meanwhile.
      connecting.with_attempts([&](Attempts& attempts) { attempts.awaiting(job.id, job.code, confirm.pending); });
      auto decision = co_await approval::confirm_connect(app, nav::connect_confirm_text(confirm.provider, confirm.account));
      // Only an explicit yes connects; a dialog that fails counts as Cancel.
      ConnectAnswer answer = decision.ok() && decision.value() ? ConnectAnswer::Connect : ConnectAnswer::Cancel;
      // The answer is stored before it is sent. If sending then stalls, opening the same link
      // again finds code and answer together and replays them.
      connecting.with_attempts([&](Attempts& attempts) { attempts.answered(job.id, confirm.pending, answer); });
      report = std::pair(confirm.pending, answer);
    }
  }
  if (report) {
    auto send = [&app, origin = job.origin, cookie, id = job.id, verifier = job.verifier, report] {
      return send_confirm(app, origin, cookie, id, verifier, report->first, report->second);
    };
    auto sent = co_await runtime.spawn_blocking(std::move(send));
    if (sent) result = *sent;
  }

  url::Url target = failed_page(job.origin);
  if (result) {
    target = nav::landing(job.origin, *result);
  } else {
    // Reopens the attempt for the same code. It does nothing if the attempt is already gone, as
    // after a refusal, or if a second link has put its own code there.
    connecting.with_attempts([&](Attempts& attempts) { attempts.release_code(job.id, job.code); });
  }
  auto bring = [&app, target] { show(app, target); };
  co_await runtime.spawn_blocking(std::move(bring));
}

}  // namespace

void finish_connect(shell::App& app, const nav::Origin& origin, const nav::ConnectReturn& link) {
  auto* connecting = app.try_state<Connecting>();
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!connecting || !runtime) return;
  // A link without a code completes nothing and only brings the window forward.
  if (!link.code) {
    if (auto main = app.get_window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
    return;
  }
  const auto now = connecting->clock().steady();
  bool show_failure = false;
  // Lookup, the duplicate check and claiming the code share one lock, so two deliveries of a link
  // start one completion. Page and task are started after it is released.
  std::optional<Completion> job = connecting->with_attempts([&](Attempts& attempts) -> std::optional<Completion> {
    attempts.prune(now);
    std::optional<std::string> id = link.attempt;
    // A named attempt that is unknown or expired is ignored without a page. Only a link naming
    // none, with no single live attempt to fall back on, shows the failure page.
    if (id && !attempts.find(*id)) return std::nullopt;
    if (!id) id = attempts.only();
    if (!id) {
      show_failure = true;
      return std::nullopt;
    }
    Attempt& attempt = *attempts.find(*id);
    if (attempt.code == link.code) return std::nullopt;  // this code is being completed already
    attempt.code = *link.code;
    Completion completion{app, origin, *id, attempt.verifier, *link.code, std::nullopt};
    // The stored answer belongs to the code it was given for, so a different code goes through the
    // finish request again.
    if (attempt.awaited && attempt.awaited->code == *link.code && attempt.awaited->answer)
      completion.replay = std::pair(attempt.awaited->pending, *attempt.awaited->answer);
    return completion;
  });
  if (show_failure) show(app, failed_page(origin));
  if (job) runtime->spawn(complete(std::move(*job)));
}

}  // namespace corvinex::auth
