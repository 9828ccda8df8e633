// Claude's trust of the terminal folder: asked once of the user (after the first Claude sign-in, or from the
// pages), the answer kept in "claude-trust.json", and an allowed answer written into Claude's configuration
// before every Claude terminal that lacks it.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace corvinex::dispatch {
class Dispatcher;
}

namespace corvinex::claude_trust {

enum class Answer { Allowed, Declined };

inline constexpr std::string_view kRecordFile = "claude-trust.json";

struct Saved {
  Answer answer = Answer::Declined;
  std::string folder;
  std::uint64_t at = 0;
};

// The record's compact JSON, and its reading (object with the three keys in any order, or the array).
std::string to_json(const Saved& saved);
std::optional<Saved> read_saved(std::string_view text);

struct Status {
  std::string folder;
  std::optional<Answer> answer;
  bool trusted = false;
  bool available = true;
  bool operator==(const Status&) const = default;
};
json::Ordered to_json(const Status& status);

enum class Outcome { Allowed, Declined, NotAsked, NoAnswer };

// Set while a question is shown and until its answer is recorded; one question at a time in the process.
std::atomic<bool>& ASKING();
// Clears ASKING when it goes.
class Asking {
 public:
  Asking() = default;
  static std::optional<Asking> take();
  Asking(Asking&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Asking& operator=(Asking&&) = delete;
  ~Asking();

 private:
  bool held_ = false;
};
// When the user last declined; no question within the pause after it.
Guarded<std::optional<std::chrono::steady_clock::time_point>>& DECLINED_AT();

// The terminal folder, made or checked below the home folder, in canonical form.
Result<std::filesystem::path> folder(const std::vector<std::filesystem::path>& writable);
// The folder key: the path as text, invalid UTF-8 replaced.
std::string key(const std::filesystem::path& folder);
// Claude's configuration file for the environment a Claude terminal would get.
Result<std::filesystem::path> launch_env(shell::App& app);
// Never fails: an unreadable configuration trusts nothing.
Status status_at(const std::filesystem::path& config, std::string_view folder_key,
                 std::optional<Answer> answer);
Result<Status> status_blocking(shell::App& app);
std::optional<Answer> answer(shell::App& app);
Result<void> save(shell::App& app, Answer answer, std::string_view folder_key);
Result<void> record(shell::App& app, const std::filesystem::path& config, std::string_view folder_key,
                    Outcome outcome);
// Pushes the status into the Local Agent page when its window shows it.
void render(shell::App& app, const Status& status);
// True when the question was never answered; an allowed answer is written into the configuration first.
bool before_launch(shell::App& app, const std::filesystem::path& config);
// Asks when it should (always for an explicit request, only when never answered for an offer) and records it.
asio::awaitable<Result<Status>> request(shell::App& app, std::optional<std::filesystem::path> config,
                                        bool offered);
// request(app, none, offered) on the runtime, its result dropped.
void offer(shell::App& app);

// Registers claude_trust_status, claude_trust_request, desktop_claude_trust and desktop_claude_trust_allow.
Result<void> register_commands(dispatch::Dispatcher& dispatcher);

}  // namespace corvinex::claude_trust
