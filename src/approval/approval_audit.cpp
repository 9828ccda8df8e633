#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <system_error>

#include "approval/approval.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"

namespace corvinex::approval {
namespace {

constexpr std::array<std::string_view, 6> kClassTexts{"safe",         "destructive", "networked",
                                                      "out_of_grant", "secrets",     "terminal"};
constexpr std::array<std::string_view, 10> kDecisionTexts{
    "auto_allow",   "allow_once", "allow_session", "session_remembered", "deny",
    "deny_expired", "deny_error", "allow_always",  "always_remembered",  "allow_always_unsaved"};

constexpr const char* kCannotAppend = "Cannot append approval audit";
constexpr const char* kInvalidFile = "Invalid audit file";

// Opens the audit file for appending without ever following a link at its name. A new file gets exactly 0600;
// an existing one keeps its bits. O_NONBLOCK keeps a FIFO planted at the name from blocking the decider.
Result<Fd> open_audit(const std::filesystem::path& path) {
  // Read access lets the writer look at the last byte; a file the user made write-only is still appended to.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  bool created = fd.valid();
  if (!fd && errno == EEXIST) fd.reset(::open(path.c_str(), kFlags));
  if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), (kFlags & ~O_RDWR) | O_WRONLY));
  if (!fd) return fail(errno == ELOOP || errno == EISDIR || errno == ENXIO ? kInvalidFile : kCannotAppend);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(kCannotAppend);
  if (!S_ISREG(st.st_mode)) return fail(kInvalidFile);
  if (created && ::fchmod(fd.get(), 0600) != 0) return fail(kCannotAppend);
  return fd;
}

}  // namespace

std::string_view class_text(ActionClass action_class) {
  return kClassTexts[static_cast<std::size_t>(action_class)];
}

std::string_view decision_text(Decision decision) {
  return kDecisionTexts[static_cast<std::size_t>(decision)];
}

bool allows(Decision decision) {
  return decision != Decision::deny && decision != Decision::deny_expired && decision != Decision::deny_error;
}

RememberKey remember_key(std::string_view session, const ScopeTag& scope, ActionClass action_class,
                         std::string_view command) {
  return RememberKey{std::string(session), scope, action_class, std::string(command)};
}

void Approvals::forget(std::string_view session) {
  if (auto guard = network.lock(); guard.ok()) {
    std::erase_if((*guard)->allowed, [&](const auto& pair) { return pair.first == session; });
  }
  if (auto guard = session_actions.lock(); guard.ok()) {
    std::erase_if(**guard, [&](const RememberKey& key) { return key.session == session; });
  }
}

Deciding::Held::Held(Deciding& deciding) : count_(deciding.count_) {
  std::lock_guard lock(count_->mutex);
  ++count_->open;
}

Deciding::Held::~Held() {
  std::lock_guard lock(count_->mutex);
  if (--count_->open == 0) count_->none.notify_all();
}

bool Deciding::wait_none(std::chrono::milliseconds limit) {
  std::unique_lock lock(count_->mutex);
  return count_->none.wait_for(lock, limit, [this] { return count_->open == 0; });
}

Result<void> record(const std::filesystem::path& path, const AuditEntry& entry) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kInvalidFile);
  Fd fd = TRY(open_audit(path));

  std::string line;
  try {
    json::Ordered object;
    object["time"] = entry.time;
    object["session"] = entry.session;
    object["initiative"] = entry.initiative;
    object["command"] = entry.command;
    object["class"] = class_text(entry.action_class);
    object["decision"] = decision_text(entry.decision);
    // A command that is not UTF-8 is refused rather than logged as something else than what ran.
    auto encoded = json::encode(object);
    if (!encoded) return fail("Cannot encode approval audit");
    line = std::move(*encoded) + '\n';
  } catch (const std::exception&) {
    return fail("Cannot encode approval audit");
  }
  // A crash in the middle of an earlier write leaves a partial last line; the new entry starts on a line of
  // its own so that it still parses.
  struct stat written {};
  if (::fstat(fd.get(), &written) != 0) return fail(kCannotAppend);
  if (written.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, written.st_size - 1) != 1 && errno != EBADF) return fail(kCannotAppend);
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  if (!files::write_all(fd.get(), line) || ::fdatasync(fd.get()) != 0) return fail(kCannotAppend);
  if (!allows(entry.decision)) return fail("Denied on this device");
  return ok();
}

Result<void> finish(Approvals& approvals, const Result<std::filesystem::path>& data_folder,
                    std::string_view session, std::string_view initiative, std::string_view command,
                    ActionClass action_class, Decision decision, const Clock& clock) {
  if (!data_folder.ok()) return fail(data_folder.error());
  const auto& folder = data_folder.value();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Cannot create approval audit");

  auto guard = TRY(approvals.audit_lock.lock());
  auto since_epoch = clock.now().time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return fail("Invalid clock");
  AuditEntry entry{
      .time = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count(),
      .session = std::string(session),
      .initiative = std::string(initiative),
      .command = std::string(command),
      .action_class = action_class,
      .decision = decision,
  };
  return record(folder / kAuditFile, entry);
}

}  // namespace corvinex::approval
