// Whether an installed Claude Code is new enough to run (asked once per file and modification time) and
// whether a vendor CLI is signed in, both by short sandboxed runs of the CLI itself.
#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex::shell {
class App;
}

namespace corvinex::connect {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
  // "2.1.311".
  std::string text() const;
};

// The oldest Claude Code the application runs.
inline constexpr Version kMinimumClaude{2, 1, 311};

// The first word (split at white space, "(" and "v") whose first three pieces at ".", "-" and "+" are
// unsigned decimal numbers that fit 64 bits.
std::optional<Version> parse_version(std::string_view text);

// A modification time as (seconds, nanoseconds).
using FileTime = std::pair<std::int64_t, std::int64_t>;
// The CLI's canonical path, its modification time and that of the file of the same name in the folder
// "node_modules/.bin" beside it.
using VersionKey = std::tuple<std::filesystem::path, FileTime, std::optional<FileTime>>;

// What each probed Claude Code file printed for "--version"; none when it printed no version. Only grows.
Guarded<std::map<VersionKey, std::optional<Version>>>& VERSIONS();

struct Gate {
  Gate() = default;
  Gate(bool supported, std::optional<std::string> version,
       std::optional<std::string> unchecked = std::nullopt)
      : supported(supported), version(std::move(version)), unchecked(std::move(unchecked)) {}

  bool supported = false;
  std::optional<std::string> version;  // the installed version when it was read and is too old
  // Why the version could not be asked when its probe did not start (the launch's own message): the CLI's
  // age is then unknown, not too old.
  std::optional<std::string> unchecked;
  bool operator==(const Gate&) const = default;
};

// Codex always passes; Claude passes from kMinimumClaude on. Blocking (one version probe at most).
Gate supported(shell::App& app, Vendor vendor, const std::filesystem::path& cli);

// Claude's "auth status --json" answer: its "loggedIn" member (none when absent or null), or a failure when
// the text is not one JSON object or repeats the member.
Result<std::optional<bool>> status_says_signed_in(std::string_view text);

// Yes, no, or none when the CLI's answer leaves a doubt; a failure with the message of its launch when the
// probe did not start. Blocking (one sign-in probe).
Result<std::optional<bool>> sign_in_status(shell::App& app, Vendor vendor, const std::filesystem::path& cli);
// sign_in_status, with a probe that did not start leaving the doubt.
std::optional<bool> signed_in(shell::App& app, Vendor vendor, const std::filesystem::path& cli);

}  // namespace corvinex::connect
