// Chat attachment downloads, and the landing of the web view's own downloads.
#include "host/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/private_folder.hpp"
#include "base/random.hpp"
#include "host/notify.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "service/nav.hpp"

namespace corvinex::download {

namespace {

// Visible ASCII and tabs: the only header values this unit reads.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  auto value = http::find_header(headers, "Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// Bytes an unprivileged writer may still use on the file system of `fd` or `path`.
std::optional<std::uint64_t> free_space(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return std::nullopt;
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}
std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}

// What a web-view download may still write between a check of the free space and the moment the web view
// stops after being told to: the check runs after each piece it wrote, while it goes on writing.
constexpr std::uint64_t kInFlight = std::uint64_t{8} << 20;
// The folders made for web-view downloads: hidden, and named so that a person knows whose they are.
constexpr std::string_view kStagePrefix = ".corvinex-download-";

// True when `length` more bytes and what is still in flight fit above `reserve` on the file system of `fd`.
bool room_above(int fd, std::uint64_t reserve, std::uint64_t length) {
  auto available = free_space(fd);
  return available && *available >= reserve && *available - reserve >= kInFlight &&
         length <= *available - reserve - kInFlight;
}

// Everything one job carries from request to request and into the file.
struct Job {
  const nav::Origin& origin;
  const Options& options;
  std::filesystem::path folder;
  url::Url current;
  std::optional<std::string> disposition;
  std::optional<Reserved> file;
  std::string reason;  // why it failed; never shown
};

bool take_head(Job& job, const http::Head& head) {
  if (auto disposition = http::find_header(head.headers, "Content-Disposition");
      disposition && visible_ascii(*disposition))
    job.disposition = *disposition;
  if (head.status < 200 || head.status > 299) return false;  // redirects and failures carry no body we keep
  if (nav::is_app_url(job.origin, job.current) && !nav::is_chat_download(job.origin, job.current)) {
    job.reason = "Unexpected download response";
    return false;
  }
  const std::filesystem::path path = job.folder / nav::attachment_name(job.disposition, job.current);
  // A file that would eat into the reserve is refused before it is created.
  if (auto length = content_length(head.headers)) {
    auto available = free_space(job.folder);
    if (!available || *available < job.options.reserve || *length > *available - job.options.reserve) {
      job.reason = "Not enough free space";
      return false;
    }
  }
  auto reserved = reserve_download(path);
  if (!reserved) {
    job.reason = reserved.error();
    return false;
  }
  job.file = std::move(reserved.value());
  return true;
}

bool write_chunk(Job& job, std::string_view chunk) {
  if (!job.file || chunk.empty()) return true;
  auto available = free_space(job.file->file.get());
  if (!available || *available < job.options.reserve || chunk.size() > *available - job.options.reserve) {
    job.reason = "Not enough free space";
    return false;
  }
  if (!files::write_all(job.file->file.get(), chunk)) {
    job.reason = std::strerror(errno);
    return false;
  }
  return true;
}

// Closes the reserved file; a failed job deletes it (an error of the deletion is ignored).
void finish_file(Job& job, bool keep) {
  if (!job.file) return;
  job.file->file.reset();
  if (!keep) {
    std::error_code ignored;
    std::filesystem::remove(job.file->path, ignored);
  }
}

bool fetch(Job& job, http::Client& client, const std::string& cookie) {
  for (unsigned requests = 0; requests < kMaxRequests;) {
    ++requests;
    http::Request request;
    request.url = job.current.href();
    if (nav::is_app_url(job.origin, job.current)) request.headers.push_back({"Cookie", cookie});
    auto head = client.send(
        request, [&job](const http::Head& h) { return take_head(job, h); },
        [&job](std::string_view chunk) { return write_chunk(job, chunk); });
    if (!head) {
      if (job.reason.empty()) job.reason = head.error().detail;
      return false;
    }
    if (!job.reason.empty()) return false;
    if (head->status >= 400) {
      job.reason = "status " + std::to_string(head->status);
      return false;
    }
    if (head->status >= 300) {
      auto location = http::find_header(head->headers, "Location");
      if (!location) {
        job.reason = "Missing download redirect";
        return false;
      }
      auto next = visible_ascii(*location) ? url::Url::parse(*location, &job.current) : std::nullopt;
      if (!next) {
        job.reason = "Invalid download redirect";
        return false;
      }
      if (!nav::is_download_redirect(job.origin, *next)) {
        job.reason = "Unsafe download redirect";
        return false;
      }
      job.current = std::move(*next);
      continue;
    }
    if (!job.file) {
      job.reason = "Unexpected download response";
      return false;
    }
    if (::fdatasync(job.file->file.get()) != 0) {
      job.reason = std::strerror(errno);
      return false;
    }
    return true;
  }
  job.reason = "Too many download redirects";
  return false;
}

}  // namespace

std::string quarantine_value(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(seconds < 0 ? 0 : seconds));
  return std::string("0081;") + hex + ";Corvinex;";
}

std::filesystem::path unique(const std::filesystem::path& path) {
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path candidate = nav::download_path(path, n);
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) return candidate;
  }
}

Result<Reserved> reserve_download(const std::filesystem::path& path, const Clock& clock) {
  for (std::uint64_t n = 0;; ++n) {
    std::filesystem::path candidate = nav::download_path(path, n);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(std::string(std::strerror(errno)));
    }
    Fd file(fd);
    const std::string mark = quarantine_value(clock.now());
    if (::fsetxattr(file.get(), kQuarantineAttribute, mark.data(), mark.size(), 0) != 0)
      log::diag("Could not quarantine downloaded file");
    return Reserved{std::move(candidate), std::move(file)};
  }
}

const Options& registered_options(shell::App& app) {
  static const Options kDefaults;
  const Options* options = app.try_state<Options>();
  return options ? *options : kDefaults;
}

bool run(shell::App& app, const std::string& label, const url::Url& url) {
  const Options& options = registered_options(app);
  const nav::Origin* origin = app.try_state<nav::Origin>();
  auto failed = [] {
    log::diag("Chat attachment download failed");
    return false;
  };
  auto window = app.get_window(label);
  if (!origin || !window) return failed();
  auto cookies = window->webview().cookies_for_url(url.href());
  if (!cookies.ok()) return failed();
  auto folder = app.download_dir();
  if (!folder.ok()) return failed();

  http::Settings settings;
  settings.connect_limit = options.connect_limit;
  settings.idle_limit = options.read_limit;
  settings.pinned_names = options.pinned_names;
  settings.extra_ca = options.extra_ca;
  // A public name can still resolve to a private or loopback address: judge the address connected.
  settings.address_check = [origin](const url::Url& hop, std::string_view address) {
    return nav::is_app_url(*origin, hop) || nav::public_download_ip(address);
  };
  auto client = http::Client::build(settings);
  if (!client.ok()) return failed();

  Job job{*origin, options, folder.value(), url, std::nullopt, std::nullopt, {}};
  const bool saved = fetch(job, client.value(), nav::cookie_header(cookies.value()));
  finish_file(job, saved);
  return saved ? true : failed();
}

void download(shell::App& app, const std::string& label, const url::Url& url) {
  log::diag("Saving Chat attachment natively");
  auto* runtime = app.try_state<runtime::Runtime>();
  if (!runtime) {
    log::diag("Chat attachment download failed");
    download_notice(app, false);
    return;
  }
  auto task = [](shell::App* app, runtime::Runtime* runtime, std::string label, url::Url url) -> asio::awaitable<void> {
    auto work = [app, label, url] { return run(*app, label, url); };
    auto saved = co_await runtime->spawn_blocking(std::move(work));
    download_notice(*app, saved.value_or(false));
  };
  runtime->spawn(task(&app, runtime, label, url));
}

void download_notice(shell::App& app, Outcome outcome) {
  shell::Notification notice;
  // An id of the run's notification counter, so it never stands for a page's notification.
  auto* notices = app.try_state<notify::Notices>();
  notice.id = notices ? notices->take_id() : 0;
  notice.title = outcome == Outcome::Saved ? "Download finished" : "Download failed";
  notice.body = outcome == Outcome::Saved     ? "Saved to your Downloads folder"
                : outcome == Outcome::NoSpace ? "There is not enough free space in your Downloads folder."
                                              : "The file could not be saved. Please try again.";
  (void)app.show_notification(std::move(notice));
}

void download_notice(shell::App& app, bool ok) {
  download_notice(app, ok ? Outcome::Saved : Outcome::Failed);
}

Expected<std::shared_ptr<Staging>, Outcome> Staging::make(const std::filesystem::path& folder, std::string name,
                                                          std::optional<std::uint64_t> length,
                                                          std::uint64_t reserve) {
  std::shared_ptr<Staging> staging(new Staging());
  staging->folder_ = folder;
  staging->name_ = std::move(name);
  staging->reserve_ = reserve;
  staging->downloads_ = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!staging->downloads_) return unexpected(Outcome::Failed);
  if (!room_above(staging->downloads_.get(), reserve, length.value_or(0))) return unexpected(Outcome::NoSpace);
  // A fresh name each time: a folder that is already there, whoever made it, is never used.
  for (int tries = 0; tries < 16 && !staging->stage_; ++tries) {
    std::string stage = std::string(kStagePrefix) + random::hex_token(8);
    if (::mkdirat(staging->downloads_.get(), stage.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return unexpected(Outcome::Failed);
    }
    staging->stage_name_ = std::move(stage);
    auto opened = private_folder::open_at(staging->downloads_.get(), staging->stage_name_,
                                          private_folder::Role::Private, false, folder / staging->stage_name_);
    if (!opened) {
      // Not the folder just made: none of ours to remove.
      staging->stage_name_.clear();
      return unexpected(Outcome::Failed);
    }
    staging->stage_ = std::move(opened.value());
  }
  if (!staging->stage_) return unexpected(Outcome::Failed);
  // The web view's own processes open this by name while the folder sits where others may write: through
  // this process's descriptor the name leads into the folder made here, wherever it is moved, and never
  // through a link put in its place.
  staging->destination_ = std::filesystem::path("/proc") / std::to_string(::getpid()) / "fd" /
                          std::to_string(staging->stage_.get()) / staging->name_;
  return staging;
}

Staging::~Staging() {
  remove_folder();
}

bool Staging::may_continue() {
  if (room_above(stage_.get(), reserve_, 0)) return true;
  short_of_space_ = true;
  return false;
}

void Staging::ended(bool success) {
  if (std::exchange(ended_, true)) return;
  if (success)
    outcome_ = move_into_place();
  else
    outcome_ = short_of_space_ ? Outcome::NoSpace : Outcome::Failed;
  remove_folder();
}

Outcome Staging::move_into_place() {
  // The web view's own file, and only that: a regular file of one name, reached without a link.
  Fd file(::openat(stage_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      ::fdatasync(file.get()) != 0)
    return Outcome::Failed;
  for (std::uint64_t n = 0;; ++n) {
    const std::string candidate = nav::download_path(std::filesystem::path(name_), n).native();
    int moved = ::renameat2(stage_.get(), name_.c_str(), downloads_.get(), candidate.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the flag: a new link refuses an existing name just as well.
      moved = ::linkat(stage_.get(), name_.c_str(), downloads_.get(), candidate.c_str(), 0);
      if (moved == 0) (void)::unlinkat(stage_.get(), name_.c_str(), 0);
    }
    if (moved != 0) {
      if (errno == EEXIST) continue;
      return Outcome::Failed;
    }
    if (::fsync(downloads_.get()) != 0) return Outcome::Failed;
    saved_ = folder_ / candidate;
    return Outcome::Saved;
  }
}

// Empties the folder made for this download and removes it. Only entries of that folder go: what a name in
// it leads to is never touched, and a folder found in its place under its name is left alone.
void Staging::remove_folder() {
  if (!stage_ || stage_name_.empty()) return;
  if (const auto names = files::names_in(stage_.get()))
    for (const auto& entry_name : *names) (void)::unlinkat(stage_.get(), entry_name.c_str(), 0);
  struct stat made {};
  struct stat named {};
  if (::fstat(stage_.get(), &made) == 0 &&
      ::fstatat(downloads_.get(), stage_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      made.st_dev == named.st_dev && made.st_ino == named.st_ino)
    (void)::unlinkat(downloads_.get(), stage_name_.c_str(), AT_REMOVEDIR);
  stage_.reset();
  stage_name_.clear();
}

}  // namespace corvinex::download
