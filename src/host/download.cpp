// Chat attachment downloads.
#include "host/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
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
    if (::stat(candidate.c_str(), &info) != 0) return candidate;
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

bool run(shell::App& app, const std::string& label, const url::Url& url) {
  static const Options kDefaults;
  const Options& options = app.try_state<Options>() ? app.state<Options>() : kDefaults;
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

void download_notice(shell::App& app, bool ok) {
  shell::Notification notice;
  // An id of the run's notification counter, so it never stands for a page's notification.
  auto* notices = app.try_state<notify::Notices>();
  notice.id = notices ? notices->take_id() : 0;
  notice.title = ok ? "Download finished" : "Download failed";
  notice.body = ok ? "Saved to your Downloads folder" : "The file could not be saved. Please try again.";
  (void)app.show_notification(std::move(notice));
}

}  // namespace corvinex::download
