#include "sandbox/enforce.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/paths.hpp"
#include "grants/grants.hpp"
#include "sandbox/syscall_filter.hpp"
#include "workspace/harness_nofollow.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kNamespaceFlags{"--unshare-all",   "--unshare-user", "--disable-userns",
                                                          "--cap-drop",      "ALL",            "--die-with-parent",
                                                          "--new-session"};

// Read-only paths a Linux program needs that the rules, written for another system, do not name: the loader
// and its cache, the library folders beside /usr/lib, the name-service and time-zone settings and the
// alternatives links that many /usr/bin entries go through.
constexpr std::array<std::string_view, 15> kLinuxReadOnly{
    "/lib",           "/lib32",           "/lib64",           "/libx32",           "/usr/lib32",
    "/usr/lib64",     "/usr/libx32",      "/etc/ld.so.cache", "/etc/ld.so.conf",   "/etc/ld.so.conf.d",
    "/etc/localtime", "/etc/nsswitch.conf", "/etc/hosts",     "/etc/alternatives", "/etc/host.conf"};

// The sandbox gets fresh ones of these; nothing of the host's is mounted there.
constexpr std::array<std::string_view, 3> kOwnMounts{"/proc", "/dev", "/sys"};

// Trees never walked for name patterns: the system's own folders, which hold no user file.
constexpr std::array<std::string_view, 8> kUnwalked{"/usr", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/bin", "/sbin"};

// The host names of the other system's folders.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPrivateAliases{
    {{"/private/etc", "/etc"}, {"/private/var", "/var"}, {"/private/tmp", "/tmp"}}};

enum class Kind { Directory, Other, Unknown };

bool inside(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool under_any(std::string_view path, auto const& roots) {
  for (auto root : roots)
    if (inside(path, root)) return true;
  return false;
}

std::string normal(const fs::path& path) {
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (auto [other, here] : kPrivateAliases)
    if (inside(text, other)) text = std::string(here) + text.substr(other.size());
  return text;
}

// A path filter of the host: the other system's names mapped, and, when the path leads through a link, its
// real form too, because the rules there apply to the resolved path.
Filter host_filter(const Filter& filter) {
  if (filter.kind == FilterKind::Literal || filter.kind == FilterKind::Subpath) {
    Filter mapped = filter;
    mapped.path = normal(filter.path);
    auto real = paths::canonical(mapped.path);
    if (!real || real->native() == mapped.path.native()) return mapped;
    Filter resolved = mapped;
    resolved.path = real->native();
    return require_any({std::move(mapped), std::move(resolved)});
  }
  Filter out = filter;
  for (auto& child : out.children) child = host_filter(child);
  return out;
}

bool matches(const Filter& filter, std::string_view path, Kind kind) {
  switch (filter.kind) {
    case FilterKind::Literal:
      return path == filter.path.native();
    case FilterKind::Subpath:
      return inside(path, filter.path.native());
    case FilterKind::Regex:
      return filter.matches && filter.matches(path);
    case FilterKind::VnodeType:
      return filter.argument == "DIRECTORY" && kind == Kind::Directory;
    case FilterKind::RequireAll:
      for (const auto& child : filter.children)
        if (!matches(child, path, kind)) return false;
      return true;
    case FilterKind::RequireAny:
      for (const auto& child : filter.children)
        if (matches(child, path, kind)) return true;
      return false;
    case FilterKind::RequireNot:
      return !filter.children.empty() && !matches(filter.children.front(), path, kind);
    default:
      return false;  // network, service and process filters never name a file
  }
}

// One file rule of the host: what it decides about reading and writing.
struct FileRule {
  Action action;
  bool read = false;
  bool write = false;
  std::vector<Filter> filters;  // any of them; none: every path
};

struct Model {
  std::vector<FileRule> rules;
};

void add(Model& model, const Rule& rule) {
  FileRule out{rule.action, false, false, {}};
  for (const auto& op : rule.operations) {
    if (op == "default") out.read = out.write = true;
    if (op == "file-read*" || op == "file-read-data") out.read = true;
    if (op == "file-write*") out.write = true;
  }
  if (!out.read && !out.write) return;
  for (const auto& filter : rule.filters) out.filters.push_back(host_filter(filter));
  model.rules.push_back(std::move(out));
  if (model.rules.size() == 1) {
    // Right after the opening denial, so that every later rule still decides over these.
    FileRule system{Action::Allow, true, false, {}};
    for (auto path : kLinuxReadOnly) system.filters.push_back(host_filter(*subpath(fs::path(path))));
    model.rules.push_back(std::move(system));
  }
}

Model prepare(const Rules& rules, const std::vector<fs::path>& hidden) {
  Model model;
  for (const auto& rule : rules) add(model, rule);
  for (const auto& folder : hidden) {
    FileRule cover{Action::Deny, true, true, {}};
    if (auto made = subpath(folder)) cover.filters.push_back(host_filter(*made));
    if (!cover.filters.empty()) model.rules.push_back(std::move(cover));
  }
  return model;
}

bool decide(const Model& model, std::string_view path, Kind kind, bool write) {
  bool allowed = false;
  for (const auto& rule : model.rules) {
    if (!(write ? rule.write : rule.read)) continue;
    bool hit = rule.filters.empty();
    for (const auto& filter : rule.filters) hit = hit || matches(filter, path, kind);
    if (hit) allowed = rule.action == Action::Allow;
  }
  return allowed;
}

Access access(const Model& model, std::string_view path, Kind kind) {
  if (kind == Kind::Unknown) {
    Access dir = access(model, path, Kind::Directory), other = access(model, path, Kind::Other);
    return std::min(dir, other);
  }
  if (!decide(model, path, kind, false)) return Access::None;
  return decide(model, path, kind, true) ? Access::ReadWrite : Access::Read;
}

// An entry of `folder` that no rule names: a name that is neither a secret, nor a memory folder, nor any
// other pattern's, of a kind not known yet.
std::string generic_entry(std::string_view folder) {
  std::string out(folder);
  if (out != "/") out += '/';
  out += '\x01';
  return out;
}

Access content(const Model& model, std::string_view folder) {
  return access(model, generic_entry(folder), Kind::Unknown);
}

// The folders the rules name, as a tree of names below "/".
struct Named {
  std::map<std::string, Named> children;
};

void add_named(Named& root, std::string_view path) {
  if (!path.starts_with('/') || under_any(path, kOwnMounts)) return;
  Named* node = &root;
  for (const auto& part : fs::path(path).relative_path()) {
    if (part.empty() || part == ".") continue;
    node = &node->children[part.native()];
  }
}

void collect(const Filter& filter, Named& root) {
  if (filter.kind == FilterKind::Literal || filter.kind == FilterKind::Subpath)
    add_named(root, filter.path.native());
  for (const auto& child : filter.children) collect(child, root);
}

class Planner {
 public:
  Planner(const Model& model, std::string empty_file) : model_(model), empty_(std::move(empty_file)) {}

  std::vector<std::string> plan(const Named& named) {
    visit("/", named, Access::None, false, 0);
    for (const auto& cover : covers_) push({"--remount-ro", cover});
    return std::move(out_);
  }

 private:
  void push(std::initializer_list<std::string_view> args) {
    for (auto arg : args) out_.emplace_back(arg);
  }

  static const char* mount_for(Access access) {
    return access == Access::ReadWrite ? "--bind" : "--ro-bind";
  }

  // `inherited`: what the content of `folder` is as mounted so far; `walking`: every entry is looked at.
  void visit(const std::string& folder, const Named& named, Access inherited, bool walking, dev_t device) {
    std::set<std::string> names;
    for (const auto& [name, child] : named.children) names.insert(name);
    if (walking) {
      if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
          std::string_view name = entry->d_name;
          if (name != "." && name != "..") names.emplace(name);
        }
        ::closedir(dir);
      }
    }
    static const Named kNone;
    for (const auto& name : names) {
      const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
      auto found = named.children.find(name);
      const Named& below = found == named.children.end() ? kNone : found->second;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;  // a mount point is never made on the host

      if (S_ISLNK(info.st_mode)) {
        link(path, inherited);
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        file(path, info, inherited);
        continue;
      }
      const Access here = content(model_, path);
      // A folder that may not itself be written (renamed, removed) inside a writable tree gets a mount of its
      // own, which neither can be moved nor removed.
      const bool pinned =
          inherited == Access::ReadWrite && access(model_, path, Kind::Directory) != Access::ReadWrite;
      if (here != inherited || pinned) {
        if (here == Access::None) {
          if (inherited != Access::None) {
            push({"--tmpfs", path});
            covers_.push_back(path);
          }
        } else {
          push({mount_for(here), path, path});
        }
      }
      const bool walk_below = here != Access::None && !under_any(path, kUnwalked) &&
                              (!walking || info.st_dev == device || here != inherited || pinned);
      if (walk_below || !below.children.empty())
        visit(path, below, here, walk_below, walk_below ? info.st_dev : 0);
    }
  }

  void link(const std::string& path, Access inherited) {
    // Never mounted over: a mount at a link would land wherever the link points inside the sandbox.
    if (inherited != Access::None) return;
    if (access(model_, path, Kind::Other) == Access::None) return;
    std::array<char, 4096> target{};
    ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return;
    push({"--dir", fs::path(path).parent_path().native()});
    push({"--symlink", std::string_view(target.data(), static_cast<std::size_t>(size)), path});
  }

  void file(const std::string& path, const struct stat& info, Access inherited) {
    Access here = access(model_, path, Kind::Other);
    // A live socket inside an allowed tree would be a way out to whatever listens on it.
    if (S_ISSOCK(info.st_mode)) here = Access::None;
    if (here == inherited) return;
    if (here == Access::None) {
      push({"--ro-bind", empty_, path});
    } else {
      push({mount_for(here), path, path});
    }
  }

  const Model& model_;
  std::string empty_;
  std::vector<std::string> out_;
  std::vector<std::string> covers_;
};

std::vector<std::string> plan(const Model& model, const fs::path& empty_file) {
  Named named;
  for (const auto& rule : model.rules)
    for (const auto& filter : rule.filters) collect(filter, named);
  return Planner(model, empty_file.native()).plan(named);
}

// Makes a missing fenced folder, empty, where the sandbox could make it: a path that does not exist cannot be
// mounted read-only, and the CLI would be free to make it. It is made below the real form of its nearest
// existing folder, one name at a time and following no link, so a link planted meanwhile stops it.
void make_fenced(const Model& model, const fs::path& folder) {
  std::vector<std::string> missing;
  fs::path existing = folder;
  struct stat info {};
  while (::lstat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return;
    missing.push_back(existing.filename().native());
    existing = existing.parent_path();
  }
  if (missing.empty() || !S_ISDIR(info.st_mode)) return;
  auto real = paths::canonical(existing);
  if (!real || content(model, normal(*real)) != Access::ReadWrite) return;
  auto dir = harness::nofollow::open_absolute(*real);
  for (auto name = missing.rbegin(); dir && name != missing.rend(); ++name) {
    if (!harness::nofollow::make_mode(dir->get(), *name, 0700)) return;
    dir = harness::nofollow::open(dir->get(), *name);
  }
}

}  // namespace

std::vector<fs::path> login_folders(const fs::path& home) {
  std::vector<fs::path> config{home / ".config"}, data{home / ".local/share"};
  for (auto [name, list] : {std::pair{"XDG_CONFIG_HOME", &config}, std::pair{"XDG_DATA_HOME", &data}}) {
    const char* value = std::getenv(name);
    if (value && fs::path(value).is_absolute() && quote(value) && !paths::same(value, list->front()))
      list->push_back(value);
  }
  // All of the configuration's systemd folder, not only its units: the user manager's own settings there
  // (user.conf) give every unit it starts an environment, as environment.d does.
  std::vector<fs::path> out;
  for (const auto& folder : config)
    for (const char* name : {"autostart", "systemd", "environment.d"}) out.push_back(folder / name);
  for (const auto& folder : data) out.push_back(folder / "systemd/user");
  return out;
}

Access access_of(const Rules& rules, const fs::path& path, bool directory) {
  return access(prepare(rules, {}), normal(path), directory ? Kind::Directory : Kind::Other);
}

Access content_of(const Rules& rules, const fs::path& folder) {
  return content(prepare(rules, {}), normal(folder));
}

std::vector<std::string> mount_plan(const Rules& rules, const std::vector<fs::path>& hidden,
                                    const fs::path& empty_file) {
  return plan(prepare(rules, hidden), empty_file);
}

fs::path relay_program() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    fs::path beside = self.parent_path() / "corvinex-relay";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef CORVINEX_RELAY_BUILD_PATH
  return CORVINEX_RELAY_BUILD_PATH;
#else
  return "/usr/libexec/corvinex/corvinex-relay";
#endif
}

Result<Enforced> enforce(const EnforceRequest& request) {
  const Failure cannot = fail("Cannot start the sandbox");
  const fs::path empty = request.private_folder / "empty";
  const fs::path socket = request.private_folder / "proxy.sock";
  {
    // No permission bits at all: with every capability dropped, not even its owner may open a cover.
    Fd made(::open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!made || ::fchmod(made.get(), 0) != 0) return cannot;
  }
  std::vector<fs::path> hidden = request.hidden;
  hidden.push_back(request.private_folder);
  Model model = prepare(request.rules, hidden);
  // Added once the missing ones are made, so that each is known by its real path too.
  Rules fences;
  for (const auto& folder : request.fenced) {
    make_fenced(model, folder);
    TRY(fence(fences, folder));
  }
  for (const auto& rule : fences) add(model, rule);

  Fd filter = TRY(syscall_filter());
  Enforced out;
  out.filter = std::move(filter);
  out.mounts = {"--proc", "/proc", "--dev", "/dev"};
  for (auto& arg : plan(model, empty)) out.mounts.push_back(std::move(arg));
  const fs::path relay = request.relay.value_or(relay_program());
  for (std::string_view arg : {std::string_view("--ro-bind"), std::string_view(relay.native()), kRelayInside,
                               std::string_view("--ro-bind"), std::string_view(socket.native()), kSocketInside,
                               std::string_view("--remount-ro"), std::string_view("/")})
    out.mounts.emplace_back(arg);

  std::string text;
  for (const auto& arg : out.mounts) {
    text += arg;
    text += '\0';
  }
  out.arguments.reset(::memfd_create("corvinex-mounts", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out.arguments) return cannot;
  for (std::size_t done = 0; done < text.size();) {
    ssize_t put = ::write(out.arguments.get(), text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return cannot;
    done += static_cast<std::size_t>(put);
  }
  if (::fcntl(out.arguments.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(out.arguments.get(), 0, SEEK_SET) != 0)
    return cannot;

  proc::Command& command = out.command;
  command.program = std::string(kBubblewrap);
  for (auto flag : kNamespaceFlags) command.args.emplace_back(flag);
  // The relay is the first process of the sandbox: no reaper of bubblewrap's stands between it and the CLI.
  command.args.emplace_back("--as-pid-1");
  command.args.emplace_back("--args");
  command.args.push_back(std::to_string(out.arguments.get()));
  command.args.emplace_back("--seccomp");
  command.args.push_back(std::to_string(out.filter.get()));
  command.args.emplace_back("--chdir");
  command.args.push_back(request.working_folder.native());
  command.args.emplace_back("--");
  command.args.emplace_back(kRelayInside);
  command.args.push_back(std::to_string(request.port));
  command.args.emplace_back(kSocketInside);
  command.args.push_back(request.program.native());
  for (const auto& arg : request.args) command.args.push_back(arg);
  command.env = request.env;
  command.folder = "/";
  command.keep_fds.push_back(out.arguments.get());
  command.keep_fds.push_back(out.filter.get());
  return out;
}

bool relay_output(proc::Command& command, int channel) {
  // The relay is the program after bubblewrap's own "--"; its options come first.
  auto end = std::find(command.args.begin(), command.args.end(), "--");
  if (command.program != kBubblewrap || end == command.args.end() || std::next(end) == command.args.end() ||
      *std::next(end) != kRelayInside)
    return false;
  command.args.insert(std::next(end, 2), {"--output", std::to_string(channel)});
  command.keep_fds.push_back(channel);
  return true;
}

}  // namespace corvinex::sandbox
