// Chat attachment downloads: fetched natively with the asking window's cookies through a short chain of
// checked redirects, created exclusively in the Downloads folder, marked quarantined, streamed and synced.
// The downloads a suite window's web view saves itself land in the same folder under the same rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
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

// The options registered as application state, else the defaults.
const Options& registered_options(shell::App& app);

// "0081;{seconds in lower-case hex};Corvinex;".
std::string quarantine_value(std::chrono::system_clock::time_point now);

// The first numbered variant of `path` that nothing occupies now, a link to nothing included (no
// reservation).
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

// How a download ended, as its notice tells it.
enum class Outcome { Saved, Failed, NoSpace };

// "Download finished" or "Download failed", the latter naming a lack of free space when that was the cause;
// the facility's error is ignored.
void download_notice(shell::App& app, Outcome outcome);
void download_notice(shell::App& app, bool ok);

// One download of a suite window's web view. The web view writes only inside a folder made for this download
// alone in the Downloads folder (so on its file system), where no one else named an entry first. Once it has
// saved the whole file, the file moves to the first free numbered variant of its name in the Downloads folder,
// neither following nor replacing anything there. A download that fails, is stopped or is let go halfway
// leaves nothing behind. It never takes the last `reserve` bytes of the file system.
class Staging final : public shell::DownloadTarget {
 public:
  // The folder for a file named `name` (a safe name, see nav::download_name) in `folder`. Refused with
  // NoSpace when the announced `length` does not fit above the reserve.
  static Expected<std::shared_ptr<Staging>, Outcome> make(const std::filesystem::path& folder, std::string name,
                                                          std::optional<std::uint64_t> length,
                                                          std::uint64_t reserve);
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() override;

  // Where the web view writes the file.
  const std::filesystem::path& destination() const { return destination_; }
  // False once the free space is down to the reserve and what the web view may still write before it stops.
  bool may_continue() override;
  // Moves the whole file into place, or removes what is left.
  void ended(bool success) override;
  // Failed until the file is in place.
  Outcome outcome() const { return outcome_; }
  // The saved file's path, once saved.
  const std::filesystem::path& saved() const { return saved_; }

 private:
  Staging() = default;
  Outcome move_into_place();
  void remove_folder();

  std::filesystem::path folder_;
  Fd downloads_;  // the Downloads folder
  std::string stage_name_;
  Fd stage_;  // the folder made for this download
  std::string name_;
  std::filesystem::path destination_;
  std::uint64_t reserve_ = 0;
  bool short_of_space_ = false;
  bool ended_ = false;
  Outcome outcome_ = Outcome::Failed;
  std::filesystem::path saved_;
};

}  // namespace corvinex::download
