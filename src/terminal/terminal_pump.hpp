// A running terminal's two threads: the reader that moves output into its frames and watches for questions
// the CLI waits on, and the waiter that notices the CLI's end, stops what it left running and reports the exit;
// with the needs-you alert they raise, rate-limited for the whole application.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/proc.hpp"
#include "cli/pty.hpp"
#include "shell/shell.hpp"
#include "terminal/terminal_procs.hpp"
#include "terminal/terminals.hpp"

namespace corvinex::terminal {

using Instant = std::chrono::steady_clock::time_point;

enum class PromptKind { Trust, Permission };

struct PromptKey {
  PromptKind kind = PromptKind::Trust;
  std::string text;     // the alphanumeric characters of the matched prompt
  std::string context;  // Permission: the last 48 alphanumeric characters before it
  bool operator==(const PromptKey&) const = default;

  // The key of a match in `tail`: a trust phrase at [start, end), or a permission question from `start` to
  // the end of its "1.yes".
  static PromptKey of(PromptKind kind, std::string_view tail, std::size_t start, std::size_t end);
};

// Watches a CLI's output for a question that waits on the user.
class Watch {
 public:
  // The raw bytes of one read; a kind when a prompt not alerted recently has appeared.
  std::optional<PromptKind> feed(std::string_view chunk, Instant now);

 private:
  std::string tail_;
  std::deque<std::pair<PromptKey, Instant>> prompts_;
};

// The application-wide limits of needs-you alerts.
struct Limits {
  std::optional<Instant> last_raise;
  std::deque<Instant> notices;
  // (raise the window, post a notification), recording what it allowed.
  std::pair<bool, bool> take(Instant now);
};
Guarded<Limits>& LIMITS();

// The attention hook: start-up fills it with a call into the notifications. Any thread.
struct Attention {
  std::function<void(shell::App& app, const std::string& label, const std::string& headline,
                     const std::string& body)>
      callback;
};

// Alerts the user that terminal `id` waits on them; `attached` says whether its output still has a channel.
void needs_you(shell::App& app, const std::string& id, const std::string& headline, PromptKind kind,
               bool attached);

// Starts the reader and the waiter of terminal `id` and returns at once. Without a headline the output is
// not watched. A thread that cannot start kills the tree and ends the terminal with its exit frame; false
// when that was the waiter, which leaves the caller (who holds the registry lock) to drop the entry.
bool pump(shell::App& app, const std::string& id, PtyReader reader, std::shared_ptr<proc::Child> child,
          SharedOutput output, SharedProcs procs, std::optional<std::string> headline);

}  // namespace corvinex::terminal
