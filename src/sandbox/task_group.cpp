#include "sandbox/task_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

// The C library of Debian 12 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/proc_children.hpp"
#include "base/random.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroupPrefix = "corvinex-launch-";
// How long a released group's last tasks are given to end once killed; past it the group is left for a later
// program's sweep.
constexpr std::chrono::milliseconds kEndDeadline{2000};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool holds(std::string_view list, char separator, std::string_view name) {
  for (auto item : split(list, separator))
    if (item == name) return true;
  return false;
}

// A path field of mountinfo, where space, tab, line feed and backslash are written as octal escapes.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3) {
      int value = 0;
      auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (error == std::errc() && end == field.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// `own`, a group's path from the hierarchy's root, as a folder below a mount of that hierarchy whose root is
// `root`; nothing when the mount does not reach it.
std::optional<fs::path> below_mount(const std::string& mount_point, const std::string& root,
                                    std::string_view own) {
  if (own.empty() || own.front() != '/') return std::nullopt;
  std::string_view rest = own;
  if (root != "/") {
    if (!own.starts_with(root) || (own.size() > root.size() && own[root.size()] != '/')) return std::nullopt;
    rest.remove_prefix(root.size());
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() ? fs::path(mount_point) : fs::path(mount_point) / rest;
}

std::optional<std::string> read_at(int folder, const std::string& name) {
  Fd file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto text = files::read_all(file.get(), 1 << 20);
  if (!text) return std::nullopt;
  return *text;
}

bool write_at(int folder, const std::string& name, std::string_view text) {
  Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CLOEXEC));
  return file && files::write_all(file.get(), text);
}

// Whether a cgroup2 group's controllers file (cgroup.controllers, cgroup.subtree_control) names pids.
bool offers_pids(int folder, const std::string& file) {
  auto text = read_at(folder, file);
  if (!text) return false;
  std::istringstream words(*text);
  for (std::string word; words >> word;)
    if (word == "pids") return true;
  return false;
}

std::vector<pid_t> members(int parent, const std::string& name) {
  std::vector<pid_t> out;
  auto text = read_at(parent, name + "/cgroup.procs");
  if (!text) return out;
  std::istringstream lines(*text);
  for (long pid; lines >> pid;)
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// Kills each task of the group. A process is signalled through a descriptor of its own, and only when its id
// is still in the group once that descriptor is held: an id that was reused meanwhile is never signalled.
void kill_members(int parent, const std::string& name) {
  std::vector<std::pair<pid_t, Fd>> held;
  for (pid_t pid : members(parent, name)) {
    Fd pidfd(::pidfd_open(pid, 0));
    if (pidfd) held.emplace_back(pid, std::move(pidfd));
  }
  const std::vector<pid_t> still = members(parent, name);
  for (const auto& [pid, pidfd] : held)
    if (std::find(still.begin(), still.end(), pid) != still.end())
      ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
}

// Whether the program that named a group "corvinex-launch-PID-START-..." has ended: no process PID, or one
// that started at another time. A process that cannot be looked at may be that program, so it has not ended.
bool owner_ended(std::string_view name) {
  if (!name.starts_with(kGroupPrefix)) return false;
  auto parts = split(name.substr(kGroupPrefix.size()), '-');
  long pid = 0;
  unsigned long long start = 0;
  if (parts.size() != 3 ||
      std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), pid).ec != std::errc() ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), start).ec != std::errc() ||
      pid <= 0)
    return false;
  struct stat info {};
  const std::string folder = "/proc/" + std::to_string(pid);
  if (::stat(folder.c_str(), &info) != 0) return errno == ENOENT;
  proc::Standing standing;
  return proc::standing(static_cast<pid_t>(pid), &standing) && standing.start != start;
}

// Removes the groups of programs that have ended. Only an empty group can be removed, so a group whose tasks
// still run stays until a later sweep; a live program's groups are never touched, even empty ones it has yet
// to fill.
void sweep(int parent) {
  Fd listing(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::fdopendir(listing.release()), ::closedir);
  if (!folder) return;
  std::vector<std::string> ended;
  while (const dirent* entry = ::readdir(folder.get()))
    if (entry->d_type == DT_DIR && owner_ended(entry->d_name)) ended.emplace_back(entry->d_name);
  for (const auto& name : ended) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::vector<PidsHierarchy> pids_hierarchies(std::string_view mountinfo, std::string_view own_groups) {
  std::optional<std::string> legacy_own, unified_own;
  for (auto line : split(own_groups, '\n')) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // The path is all after the second colon: a group's name may hold colons.
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) unified_own = std::string(path);
    if (holds(fields[1], ',', "pids")) legacy_own = std::string(path);
  }
  std::vector<PidsHierarchy> legacy, unified;
  for (auto line : split(mountinfo, '\n')) {
    auto fields = split(line, ' ');
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1], options = dash[3];
    const std::string root = unescape(fields[3]), mount_point = unescape(fields[4]);
    if (type == "cgroup" && legacy_own && holds(options, ',', "pids")) {
      if (auto folder = below_mount(mount_point, root, *legacy_own)) legacy.push_back({*folder, false});
    } else if (type == "cgroup2" && unified_own) {
      if (auto folder = below_mount(mount_point, root, *unified_own)) unified.push_back({*folder, true});
    }
  }
  legacy.insert(legacy.end(), unified.begin(), unified.end());
  return legacy;
}

std::string TaskGroup::name_prefix(pid_t pid, unsigned long long start) {
  return std::string(kGroupPrefix) + std::to_string(pid) + "-" + std::to_string(start) + "-";
}

std::optional<TaskGroup> TaskGroup::make(std::uint64_t tasks) {
  auto mountinfo = files::read_file("/proc/self/mountinfo", 4 << 20);
  auto own = files::read_file("/proc/self/cgroup", 1 << 20);
  if (!mountinfo || !own) return std::nullopt;
  return make(tasks, pids_hierarchies(*mountinfo, *own));
}

std::optional<TaskGroup> TaskGroup::make(std::uint64_t tasks, const std::vector<PidsHierarchy>& hierarchies) {
  proc::Standing self;
  if (!proc::standing(::getpid(), &self)) return std::nullopt;
  const std::string name = name_prefix(::getpid(), self.start) + random::hex_token(8);
  for (const auto& hierarchy : hierarchies) {
    Fd parent(::open(hierarchy.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) continue;
    // A cgroup2 group can hand pids on only where its own group has it; a process moves between two groups
    // only when it may write the procs file of the group that holds both.
    if (hierarchy.unified && (!offers_pids(parent.get(), "cgroup.controllers") ||
                              ::faccessat(parent.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0))
      continue;
    sweep(parent.get());
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) continue;
    TaskGroup group;
    group.parent_ = std::move(parent);
    group.name_ = name;
    group.path_ = hierarchy.folder / name;
    const int folder = group.parent_.get();
    if (hierarchy.unified && !offers_pids(folder, name + "/cgroup.controllers") &&
        !write_at(folder, "cgroup.subtree_control", "+pids"))
      continue;  // dropping the group removes it
    if (!write_at(folder, name + "/pids.max", std::to_string(tasks))) continue;
    const std::string joining = name + (hierarchy.unified ? "/cgroup.procs" : "/tasks");
    group.joining_.reset(::openat(folder, joining.c_str(), O_WRONLY | O_CLOEXEC));
    if (!group.joining_) continue;
    return group;
  }
  return std::nullopt;
}

TaskGroup& TaskGroup::operator=(TaskGroup&& other) noexcept {
  if (this != &other) {
    release();
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    joining_ = std::move(other.joining_);
  }
  return *this;
}

TaskGroup::~TaskGroup() {
  release();
}

void TaskGroup::release() {
  if (!parent_) return;
  joining_.reset();
  // Normally the launch's tasks have all ended and the group goes at once. Otherwise they are killed, and the
  // group goes once none is left (one that has ended counts no more, even before it is reaped).
  const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
  while (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() < deadline) {
    kill_members(parent_.get(), name_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  parent_.reset();
}

}  // namespace corvinex::sandbox
