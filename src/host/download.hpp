// Chat attachment downloads: fetched natively with the asking window's cookies through a short chain of
// checked redirects, created exclusively in the Downloads folder, marked quarantined, streamed and synced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "url/url.hpp"

namespace corvinex::download {

inline constexpr unsigned kMaxRequests = 10;  // the first request and up to 9 redirects
inline constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

// The limits of a download. Start-up may register its own as application state; tests shorten them and add
// their TLS names and authority.
struct Options {
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds read_limit{std::chrono::seconds(60)};  // the longest wait for the next bytes
  // Free space of the Downloads file system that a download never takes.
  std::uint64_t reserve = std::uint64_t{64} << 20;
  std::vector<std::string> pinned_names;
  std::optional<std::filesystem::path> extra_ca;
};

// "0081;{seconds in lower-case hex};Corvinex;".
std::string quarantine_value(std::chrono::system_clock::time_point now);

// The first numbered variant of `path` that does not exist now (no reservation).
std::filesystem::path unique(const std::filesystem::path& path);

struct Reserved {
  std::filesystem::path path;
  Fd file;
};
// Creates the first numbered variant of `path` that nothing occupies, exclusively and without following a
// link, and marks it quarantined (a failed mark is only logged).
Result<Reserved> reserve_download(const std::filesystem::path& path, const Clock& clock = system_clock());

// Writes "Saving Chat attachment natively" and starts the download task; returns at once. The outcome
// reaches the user only through the notice.
void download(shell::App& app, const std::string& label, const url::Url& url);
// The download task's work, on the calling thread: true when the file was saved whole.
bool run(shell::App& app, const std::string& label, const url::Url& url);

// "Download finished" or "Download failed"; the facility's error is ignored.
void download_notice(shell::App& app, bool ok);

}  // namespace corvinex::download
