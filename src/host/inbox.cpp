// The inbox poll.
#include "host/inbox.hpp"

#include <memory>
#include <set>

#include "base/json.hpp"
#include "host/notify.hpp"
#include "http/client.hpp"

namespace corvinex::inbox {

namespace {

using Json = json::Json;

// An optional key: absent and null give nothing; any other non-string makes the answer unreadable.
bool optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  // Returning true with the output untouched means the key was absent or null, which callers must
  // tell apart from false.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// A note needs a string id and title. Any wrongly typed field rejects the whole note, and
// read_inbox then rejects the whole answer.
std::optional<Note> read_note(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto title = value.find("title");
  if (id == value.end() || !id->is_string() || title == value.end() || !title->is_string()) return std::nullopt;
  Note note{id->get<std::string>(), title->get<std::string>(), std::nullopt, std::nullopt, true};
  std::optional<std::string> read_at;
  if (!optional_text(value, "body", note.body) || !optional_text(value, "href", note.href) ||
      !optional_text(value, "readAt", read_at))
    return std::nullopt;
  // Only the presence of readAt counts; its text is not parsed, so even an empty string marks the
  // note as read.
  note.unread = !read_at;
  return note;
}

// State of the single polling task. App, runtime and poke are held by reference and must outlive
// it.
struct Poll {
  shell::App& app;
  nav::Origin origin;
  Limits limits;
  runtime::Runtime& runtime;
  Poke& poke;
  Propose propose;
  std::shared_ptr<http::Client> client;
  std::string inbox_url;
  std::optional<std::set<std::string>> seen;  // the baseline; none until the first readable answer

  // Updates the badge, then finds unread notes not seen before. The first answer only fills the
  // baseline, so notes already waiting at startup raise no notices.
  void take(const Inbox& inbox) {
    (void)app.set_badge_count(inbox.counts.waiting > 0 ? std::optional<std::int64_t>(inbox.counts.waiting)
                                                      : std::nullopt);
    std::vector<const Note*> fresh;
    const bool baseline = !seen;
    if (baseline) seen.emplace();
    for (const auto& note : inbox.notifications) {
      if (!note.unread) continue;
      if (!baseline && !seen->contains(note.id)) fresh.push_back(&note);
      // Added at once, so an id repeated within one answer counts as fresh only once. With a
      // baseline of {a}, unread notes a, b, b give one fresh note, b.
      seen->insert(note.id);
    }
    // Proposals come before the focus check below, so they are made even while the main window is
    // in use.
    for (std::size_t i = 0; propose && i < fresh.size() && i < kMaxProposals; ++i)
      propose(app, fresh[i]->id, fresh[i]->title);
    if (fresh.empty()) return;
    if (auto main = app.get_window("main")) {
      auto focused = main->is_focused();
      // These notes are already in the seen set, so they raise no notice later either, even once
      // the window loses focus. The same holds for notes beyond kMaxNotices.
      if (focused.ok() && focused.value()) return;
    }
    for (std::size_t i = 0; i < fresh.size() && i < kMaxNotices; ++i) {
      const Note& note = *fresh[i];
      // A note without a link leads to the inbox page.
      auto target = nav::notification_target(origin, note.href ? std::string_view(*note.href) : "/inbox");
      notify::show(app, "main", target, std::nullopt, note.title,
                   note.body ? std::optional<std::string_view>(*note.body) : std::nullopt);
    }
  }

  asio::awaitable<void> once() {
    auto main = app.get_window("main");
    if (!main) co_return;
    // Holds the window by shared pointer, so it stays alive while the cookies are read on another
    // thread.
    auto read = [main, href = origin.href()] { return main->webview().cookies_for_url(href); };
    auto cookies = co_await runtime.spawn_blocking(std::move(read));
    if (!cookies || !cookies->ok()) co_return;
    http::Request request;
    request.url = inbox_url;
    request.headers.push_back({"Cookie", nav::cookie_header(cookies->value())});
    auto get = [client = client, request] { return client->fetch(request); };
    auto answer = co_await runtime.spawn_blocking(std::move(get));
    if (!answer || !*answer) co_return;  // no answer
    const int status = (*answer)->head.status;
    // The session is not accepted, so the badge is cleared and the baseline dropped. The next
    // readable answer builds a new baseline without notices, and run() goes back to its first
    // wait.
    if (status == 401 || status == 403) {
      (void)app.set_badge_count(std::nullopt);
      seen.reset();
      co_return;
    }
    // Other failures keep the badge and the seen set, so a passing server error does not make old
    // notes look new.
    if (status < 200 || status > 299) co_return;
    if (auto inbox = read_inbox((*answer)->body)) take(*inbox);
  }

  asio::awaitable<void> run() {
    std::optional<std::chrono::steady_clock::time_point> last;
    for (;;) {
      // Returns on a poke or when the time runs out; both lead to an attempt, so the result is not
      // used.
      co_await poke.wait(seen ? limits.later_wait : limits.first_wait);
      if (last) {
        auto since = std::chrono::steady_clock::now() - *last;
        // Many pokes in a row cannot poll faster than min_gap. With a gap of 5 seconds and a poke
        // 2 seconds after the last start, this sleeps for 3.
        if (since < limits.min_gap) co_await runtime::sleep_for(limits.min_gap - since);
      }
      // Pokes that came while this attempt waited for its turn are answered by it.
      poke.clear();
      // Taken before the request, so the gap runs from start to start and a slow answer counts
      // towards it.
      last = std::chrono::steady_clock::now();
      co_await once();
    }
  }
};

}  // namespace

Poke::Poke() : Poke(runtime::Watch<int>::channel(0)) {}

Poke::Poke(std::pair<runtime::Watch<int>::Sender, runtime::Watch<int>::Receiver> channel)
    : sender_(std::move(channel.first)), receiver_(std::move(channel.second)) {}

// The value sent carries no meaning; it is the sending that wakes the waiter.
void Poke::raise() {
  sender_.send(0);
}

asio::awaitable<bool> Poke::wait(runtime::Duration limit) {
  const bool woke = co_await receiver_.changed(limit);
  // Reads the value to use up the poke, as clear() does, and returns false when the limit passed
  // first.
  if (woke) (void)receiver_.get();
  co_return woke;
}

void Poke::clear() {
  (void)receiver_.get();
}

// All or nothing: one unreadable part rejects the answer, so take() never works on half an inbox.
// The counts object is required, while waiting and notifications may be absent and then keep their
// defaults.
std::optional<Inbox> read_inbox(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const Json& value = parsed.value();
  Inbox inbox;
  auto counts = value.find("counts");
  if (counts == value.end() || !counts->is_object()) return std::nullopt;
  if (auto waiting = counts->find("waiting"); waiting != counts->end()) {
    auto number = json::as_int(*waiting);
    if (!number) return std::nullopt;
    inbox.counts.waiting = *number;
  }
  if (auto notes = value.find("notifications"); notes != value.end()) {
    if (!notes->is_array()) return std::nullopt;
    for (const auto& entry : *notes) {
      auto note = read_note(entry);
      if (!note) return std::nullopt;
      inbox.notifications.push_back(std::move(*note));
    }
  }
  return inbox;
}

// Without a runtime, a poke, a client or a valid inbox address, polling is silently not started.
void start(shell::App& app, const nav::Origin& origin, Propose propose) {
  auto* runtime = app.try_state<runtime::Runtime>();
  auto* poke = app.try_state<Poke>();
  if (!runtime || !poke) return;
  const Limits limits = app.try_state<Limits>() ? app.state<Limits>() : Limits{};
  // A stalled answer must not end polling for the run.
  http::Settings settings = http::bounded(limits);
  auto client = http::Client::build(std::move(settings));
  if (!client.ok()) return;
  auto inbox_url = url::Url::parse("/api/suite/inbox?limit=20", &origin);
  if (!inbox_url) return;
  auto poll = std::make_shared<Poll>(Poll{app, origin, limits, *runtime, *poke, std::move(propose),
                                          std::make_shared<http::Client>(std::move(client.value())),
                                          inbox_url->href(), std::nullopt});
  // The lambda captures nothing and receives the poll as a parameter, which is moved into the
  // coroutine frame. That keeps the state alive for as long as the loop runs, after start() has
  // returned.
  auto task = [](std::shared_ptr<Poll> poll) -> asio::awaitable<void> { co_await poll->run(); };
  runtime->spawn(task(std::move(poll)));
}

}  // namespace corvinex::inbox
