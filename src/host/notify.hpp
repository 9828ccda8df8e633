// Page notifications: the relay key of the injected scripts, the notify relay reader, the rate and repeat
// limit of page notifications, posting system notifications and routing a click back to its window and page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "service/nav.hpp"
#include "shell/shell.hpp"

namespace corvinex::notify {

inline constexpr std::size_t kTitleLimit = 120;
inline constexpr std::size_t kBodyLimit = 400;
inline constexpr std::size_t kTagLimit = 200;
inline constexpr std::size_t kMaxTargets = 50;
inline constexpr std::size_t kPageNoticesPerWindow = 5;
inline constexpr std::chrono::seconds kPageWindow{60};

// Cleans a text for a notification: line breaks and tabs become spaces, other control and invisible
// characters go, white space is trimmed, and a text longer than `max` characters ends in "…".
std::string clip(std::string_view text, std::size_t max);
// A page-side notification id: 1 to 40 ASCII letters, digits or "-".
bool valid_page_id(std::string_view id);

// At most 5 page notifications in any 60 s, and a tag not again within 60 s of its last accepted one.
class Gate {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  bool allow(const std::optional<std::string>& tag, Instant now);

 private:
  std::deque<Instant> recent_;
  std::map<std::string, Instant> tags_;
};

// What a click on a posted notification opens.
struct Target {
  std::string label;
  url::Url url;
  std::optional<std::string> id;  // the page-side id; none for the application's own notices
};

// A notify relay that passed its checks.
struct Show {
  std::string title;  // clipped
  std::string body;   // clipped
  url::Url url;
  std::optional<std::string> tag;
  std::optional<std::string> id;
};
struct Close {
  std::string id;
};
using Request = std::variant<Show, Close>;

// The notification state of the run, registered at start-up.
class Notices {
 public:
  // The relay key from 32 random bytes of the system source; empty (every keyed relay refused) when the
  // source fails.
  Notices();
  // A given key and clock (tests).
  Notices(std::string key, const Clock& clock);

  // The per-launch relay key, 64 lower-case hex digits or empty. Never changes.
  const std::string& key() const { return key_; }

  // Asks the gate now; a refusal records nothing.
  bool allow(const std::optional<std::string>& tag);
  // A fresh notification id (signed 32-bit, wrapping), for notices that record no click target.
  std::int32_t take_id();
  // Records a target under a fresh id (the oldest of more than 50 is dropped) and gives the id.
  std::int32_t record(Target target);
  // Takes the target of a clicked notification out of the queue.
  std::optional<Target> take(std::int32_t id);
  // Removes the target a page closes (same window label and page-side id); gives its notification id.
  std::optional<std::int32_t> forget(std::string_view label, std::string_view page_id);

 private:
  std::string key_;
  const Clock* clock_;
  std::mutex gate_mutex_;
  Gate gate_;
  std::mutex targets_mutex_;
  std::deque<std::pair<std::int32_t, Target>> targets_;
  std::atomic<std::int32_t> next_{0};
};

// Reads a "pintel-chrome://notify" relay: nothing, a show request or a close request.
std::optional<Request> request(const nav::Origin& origin, std::string_view key, const url::Url& url);
// Carries out a relay's request for the window with `label`, the window whose page made it.
void from_page(shell::App& app, const nav::Origin& origin, const std::string& label, const Request& request);
// Posts one system notification and records where its click leads. Any thread; never fails.
void show(shell::App& app, const std::string& label, const url::Url& url, std::optional<std::string> id,
          std::string_view title, std::optional<std::string_view> body);
// Routes a click on the notification `id` back to its window and page.
void open(shell::App& app, std::int32_t id);
// Registers the "open" action and the click handler; once, before any window opens.
void init(shell::App& app);

}  // namespace corvinex::notify
