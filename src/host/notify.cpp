// Page notifications: relays, the gate, posting and click routing.
#include "host/notify.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "host/host.hpp"

namespace corvinex::notify {

namespace {

bool line_break_like(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string fresh_key() {
  std::array<std::uint8_t, 32> bytes{};
  if (!random::try_entropy(bytes)) return {};
  return encoding::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Last value of each name, as a map of the query would keep it.
std::optional<std::string> last_value(const url::FormPairs& pairs, std::string_view name) {
  // Each match overwrites the one before, so "t=a&t=b" gives "b". A name that is present but empty
  // gives an empty string, not nullopt.
  std::optional<std::string> value;
  for (const auto& pair : pairs) {
    if (pair.first == name) value = pair.second;
  }
  return value;
}

// A missing origin, a failed query or an unreadable address all count as "not on an app page",
// which makes open() load the target instead of running a script.
bool on_app_url(shell::App& app, shell::Window& window) {
  const nav::Origin* origin = app.try_state<nav::Origin>();
  auto shown = window.webview().url();
  if (!origin || !shown.ok()) return false;
  auto current = url::Url::parse(shown.value());
  return current && nav::is_app_url(*origin, *current);
}

// The page's own click function receives the id and the address when it exists. The inline
// fallback ignores the id: it does nothing if the page is already there, then tries in-page
// navigation, and ends with a full load if that is absent, declines or throws. Both values go in
// as JSON, so quotes in them cannot end the literal.
std::string click_script(const Target& target) {
  const std::string id = target.id ? json::dump(json::Json(*target.id)) : "null";
  return "(window.__corvinexNotificationClick||((_,u)=>{if(location.href===u)return;try{const x=new URL(u);"
         "if(window.__corvinexNavigate&&window.__corvinexNavigate(x.pathname+x.search+x.hash))return}"
         "catch(e){}location.assign(u)}))(" +
         id + "," + json::dump(json::Json(target.url.href())) + ")";
}

}  // namespace

std::string clip(std::string_view text, std::size_t max) {
  std::u32string kept;
  for (char32_t c : unicode::decode(text)) {
    // Tested before is_control because tabs and line feeds are control characters too; dropping
    // them would join the words on either side.
    if (line_break_like(c))
      kept += U' ';
    else if (unicode::is_control(c) || unicode::is_invisible(c))
      continue;
    else
      kept += c;
  }
  auto first = std::find_if_not(kept.begin(), kept.end(), unicode::is_white_space);
  // The backward search stops at `first`, so a text of nothing but white space gives an empty
  // range.
  auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first), unicode::is_white_space).base();
  std::u32string trimmed(first, last);
  if (trimmed.size() <= max) return unicode::encode(trimmed);
  // One place is kept for the ellipsis, and the zero check keeps `max - 1` from wrapping. With max
  // 5, "abcdefg" becomes "abcd…", while "abc defg" is cut to "abc ", loses the space and becomes
  // "abc…".
  trimmed.resize(max == 0 ? 0 : max - 1);
  while (!trimmed.empty() && unicode::is_white_space(trimmed.back())) trimmed.pop_back();
  trimmed += U'\u2026';
  return unicode::encode(trimmed);
}

bool valid_page_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Nothing is recorded until both checks pass, so refused notices do not lengthen the wait. With
// notices accepted at 0, 10, 20, 30 and 40 s, one at 50 s is refused; at 60 s the first has
// expired and a new one passes.
bool Gate::allow(const std::optional<std::string>& tag, Instant now) {
  std::erase_if(tags_, [now](const auto& entry) { return now - entry.second >= kPageWindow; });
  while (!recent_.empty() && now - recent_.front() >= kPageWindow) recent_.pop_front();
  if (tag && tags_.contains(*tag)) return false;
  if (recent_.size() >= kPageNoticesPerWindow) return false;
  if (tag) tags_[*tag] = now;
  recent_.push_back(now);
  return true;
}

Notices::Notices() : Notices(fresh_key(), system_clock()) {}

// Only the clock's address is kept, so the clock must outlive this object.
Notices::Notices(std::string key, const Clock& clock) : key_(std::move(key)), clock_(&clock) {}

bool Notices::allow(const std::optional<std::string>& tag) {
  std::lock_guard lock(gate_mutex_);
  // The clock is read while the lock is held, so instants reach the gate in order; its pruning
  // from the front of the queue relies on that.
  return gate_.allow(tag, clock_->steady());
}

std::int32_t Notices::take_id() {
  // Wrapping as a signed 32-bit counter, without the undefined overflow of signed addition.
  std::int32_t id = next_.load();
  // A failed exchange reloads `id` with the current value, so two threads cannot leave with the
  // same step of the counter. The first id is 0, and 2147483647 is followed by -2147483648.
  while (!next_.compare_exchange_weak(id, static_cast<std::int32_t>(static_cast<std::uint32_t>(id) + 1u))) {
  }
  return id;
}

std::int32_t Notices::record(Target target) {
  const std::int32_t id = take_id();
  std::lock_guard lock(targets_mutex_);
  targets_.emplace_back(id, std::move(target));
  while (targets_.size() > kMaxTargets) targets_.pop_front();
  return id;
}

// Find and erase happen under one lock, so a target can be used once; a second click on the same
// id gets nullopt.
std::optional<Target> Notices::take(std::int32_t id) {
  std::lock_guard lock(targets_mutex_);
  auto found = std::find_if(targets_.begin(), targets_.end(), [id](const auto& entry) { return entry.first == id; });
  if (found == targets_.end()) return std::nullopt;
  Target target = std::move(found->second);
  targets_.erase(found);
  return target;
}

std::optional<std::int32_t> Notices::forget(std::string_view label, std::string_view page_id) {
  std::lock_guard lock(targets_mutex_);
  // The search runs from the oldest entry, so if a page used an id twice the earlier notice goes
  // first. Entries without a page-side id never match.
  auto found = std::find_if(targets_.begin(), targets_.end(), [&](const auto& entry) {
    return entry.second.label == label && entry.second.id && *entry.second.id == page_id;
  });
  if (found == targets_.end()) return std::nullopt;
  std::int32_t id = found->first;
  targets_.erase(found);
  return id;
}

std::optional<Request> request(const nav::Origin& origin, std::string_view key, const url::Url& url) {
  if (url.scheme() != "pintel-chrome" || url.host() != "notify") return std::nullopt;
  const std::string query = url.query().value_or("");
  // An empty key is refused before the comparison; otherwise a relay with an empty "k" would equal
  // it.
  if (key.empty() || query.empty()) return std::nullopt;
  const auto pairs = url::form_parse(query);
  const auto k = last_value(pairs, "k");
  if (!k || !crypto::equal(*k, key)) return std::nullopt;
  // A "c" makes this a close request whatever else the query holds, and a malformed id there
  // refuses the whole relay. A malformed "i" below merely leaves the notice without an id.
  if (const auto close = last_value(pairs, "c")) {
    if (!valid_page_id(*close)) return std::nullopt;
    return Close{*close};
  }
  Show show{clip(last_value(pairs, "t").value_or(""), kTitleLimit),
            clip(last_value(pairs, "b").value_or(""), kBodyLimit),
            nav::notification_target(origin, last_value(pairs, "u")), std::nullopt, std::nullopt};
  // A tag that clips to nothing counts as no tag; otherwise unrelated notices would block each
  // other in the gate under the same empty tag.
  if (std::string tag = clip(last_value(pairs, "g").value_or(""), kTagLimit); !tag.empty()) show.tag = tag;
  if (auto id = last_value(pairs, "i"); id && valid_page_id(*id)) show.id = *id;
  return show;
}

void from_page(shell::App& app, const nav::Origin& origin, const std::string& label, const Request& request) {
  auto* notices = app.try_state<Notices>();
  auto window = app.get_window(label);
  if (!notices || !window) return;
  auto shown = window->webview().url();
  auto current = shown.ok() ? url::Url::parse(shown.value()) : std::nullopt;
  // Checked against what the window shows now, since the page may have moved on after the relay
  // was read.
  if (!current || !nav::is_app_url(origin, *current)) return;

  if (const auto* close = std::get_if<Close>(&request)) {
    // Closing does not pass the gate. A notice already clicked or pushed out of the queue has no
    // entry left, so nothing is removed for it.
    if (auto id = notices->forget(window->label(), close->id)) (void)app.remove_notifications({*id});
    return;
  }
  const auto& show_request = std::get<Show>(request);
  // The user is looking at the application; such a drop does not count towards the limit.
  if (auto main = app.get_window("main")) {
    // A failed query counts as "not looking", so the notice is posted rather than lost.
    auto focused = main->is_focused();
    auto visible = main->is_visible();
    if (focused.ok() && focused.value() && visible.ok() && visible.value()) return;
  }
  if (!notices->allow(show_request.tag)) return;
  show(app, window->label(), show_request.url, show_request.id, show_request.title, show_request.body);
}

void show(shell::App& app, const std::string& label, const url::Url& url, std::optional<std::string> id,
          std::string_view title, std::optional<std::string_view> body) {
  auto* notices = app.try_state<Notices>();
  if (!notices) return;
  shell::Notification notification;
  // Recorded before posting, so that even an immediate click finds its target.
  notification.id = notices->record(Target{label, url, std::move(id)});
  notification.action_type_id = "open";
  if (std::string clipped = clip(title, kTitleLimit); !clipped.empty()) notification.title = clipped;
  if (body) {
    if (std::string clipped = clip(*body, kBodyLimit); !clipped.empty()) notification.body = clipped;
  }
  (void)app.show_notification(std::move(notification));
}

void open(shell::App& app, std::int32_t id) {
  auto* notices = app.try_state<Notices>();
  std::optional<Target> target = notices ? notices->take(id) : std::nullopt;
  // Reached when the target was already taken, was pushed out by newer ones or was never recorded;
  // the main window comes forward without changing its page.
  if (!target) {
    if (auto main = app.get_window("main")) host::raise(*main);
    return;
  }
  auto window = app.get_window(target->label);
  if (!window) window = app.get_window("main");
  if (!window) return;
  host::raise(*window);
  // An app page can route the click itself and keep its state; any other page is replaced by
  // loading the target.
  if (on_app_url(app, *window))
    (void)window->webview().evaluate_script(click_script(*target));
  else
    (void)window->webview().load(target->url.href());
}

void init(shell::App& app) {
  (void)app.register_action_types({shell::NotificationActionType{"open", {shell::NotificationAction{"open", "Open"}}}});
  // The handler keeps a reference to `app`, which must therefore outlive it. Actions other than
  // these two are ignored.
  app.set_notification_action_handler([&app](const std::string& action, std::int32_t id) {
    if (action == "open" || action == "tap") open(app, id);
  });
}

}  // namespace corvinex::notify
