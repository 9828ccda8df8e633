#include "sandbox/enforce.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/paths.hpp"
#include "grants/grants.hpp"
#include "sandbox/covers.hpp"
#include "sandbox/snapshot.hpp"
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

// The real forms of the paths the rules of one model name. The rules name the same few folders many times
// over, so each is resolved once a model; only a path found is kept, since a fenced folder missing at first
// is made before its fence is added and must then be known by its real form.
using RealPaths = std::map<std::string, fs::path, std::less<>>;

std::optional<fs::path> real_path(RealPaths& known, const fs::path& path) {
  if (auto found = known.find(path.native()); found != known.end()) return found->second;
  auto real = paths::canonical(path);
  if (real) known.emplace(path.native(), *real);
  return real;
}

// A path filter of the host: the other system's names mapped, and, for a rule that denies, when the path
// leads through a link, its real form too, because the rules there apply to the resolved path. A rule that
// allows is never widened to where a link leads now: an agent may have put the link there since the path was
// checked.
Filter host_filter(const Filter& filter, RealPaths& known, bool resolve) {
  if (filter.kind == FilterKind::Literal || filter.kind == FilterKind::Subpath) {
    Filter mapped = filter;
    mapped.path = normal(filter.path);
    if (!resolve) return mapped;
    auto real = real_path(known, mapped.path);
    if (!real || real->native() == mapped.path.native()) return mapped;
    Filter resolved = mapped;
    resolved.path = real->native();
    return require_any({std::move(mapped), std::move(resolved)});
  }
  Filter out = filter;
  for (auto& child : out.children) child = host_filter(child, known, resolve);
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
  RealPaths known;
  // Folders whose listing is not watched for changes: only this program reaches them (the launch's own).
  std::vector<std::string> unwatched;
};

void add(Model& model, const Rule& rule) {
  FileRule out{rule.action, false, false, {}};
  for (const auto& op : rule.operations) {
    if (op == "default") out.read = out.write = true;
    if (op == "file-read*" || op == "file-read-data") out.read = true;
    if (op == "file-write*") out.write = true;
  }
  if (!out.read && !out.write) return;
  for (const auto& filter : rule.filters)
    out.filters.push_back(host_filter(filter, model.known, rule.action == Action::Deny));
  model.rules.push_back(std::move(out));
  if (model.rules.size() == 1) {
    // Right after the opening denial, so that every later rule still decides over these.
    FileRule system{Action::Allow, true, false, {}};
    for (auto path : kLinuxReadOnly)
      system.filters.push_back(host_filter(*subpath(fs::path(path)), model.known, false));
    model.rules.push_back(std::move(system));
  }
}

Model prepare(const Rules& rules, const std::vector<fs::path>& hidden) {
  Model model;
  for (const auto& rule : rules) add(model, rule);
  for (const auto& folder : hidden) {
    FileRule cover{Action::Deny, true, true, {}};
    if (auto made = subpath(folder)) cover.filters.push_back(host_filter(*made, model.known, true));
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

// The regex filters of a model, each once: whether an entry's path matches each of them is all that can set
// an entry that no rule names apart from the other entries of its folder.
class Patterns {
 public:
  explicit Patterns(const Model& model) {
    for (const auto& rule : model.rules)
      for (const auto& filter : rule.filters) collect(filter);
  }
  // Which patterns `path` matches; nothing when there are too many patterns to tell in one word.
  std::optional<std::uint64_t> of(std::string_view path) const {
    if (filters_.size() > 64) return std::nullopt;
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < filters_.size(); ++i)
      if (filters_[i]->matches && filters_[i]->matches(path)) out |= std::uint64_t{1} << i;
    return out;
  }

 private:
  void collect(const Filter& filter) {
    if (filter.kind == FilterKind::Regex &&
        std::none_of(filters_.begin(), filters_.end(),
                     [&](const Filter* seen) { return seen->argument == filter.argument; }))
      filters_.push_back(&filter);
    for (const auto& child : filter.children) collect(child);
  }
  std::vector<const Filter*> filters_;
};

// What a test asked to hear of each listed folder, if anything.
using ListedHook = std::function<void(const std::string&)>;
std::mutex listed_hook_mutex;
std::shared_ptr<const ListedHook> listed_hook;

std::shared_ptr<const ListedHook> current_listed_hook() {
  std::lock_guard lock(listed_hook_mutex);
  return listed_hook;
}

// A few threads that walk subtrees of the allowed trees beside the thread that plans. A subtree is handed
// over only when one of them is idle, and that one is kept for it, so a thread that waits for the subtrees it
// handed over never waits on work nobody will take: whatever finds none idle is walked where it was found.
class Crew {
 public:
  explicit Crew(unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer helpers: more of the walk is done where it is found
      }
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // False when no thread is idle: the caller runs `task` itself.
  bool take(std::function<void()>& task) {
    std::lock_guard lock(mutex_);
    if (idle_ == 0) return false;
    --idle_;
    tasks_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    ++idle_;
    for (;;) {
      ready_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();  // a packaged task: what it throws reaches whoever waits for it
      lock.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

// What the planning of one subtree produced, in the order it is mounted.
struct Part {
  std::vector<std::string> mounts;
  std::vector<std::string> covered_folders;  // covered by bubblewrap, made read-only once all is mounted
  std::vector<Cover> covers;                 // covered after bubblewrap's mounts
  std::vector<Fd> bound;                     // what the mounts bind, open, named by number in `mounts`
  std::vector<ListedFolder> listed;          // the folders listed, parents first

  void append(Part&& other) {
    auto move_to = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    move_to(mounts, other.mounts);
    move_to(covered_folders, other.covered_folders);
    move_to(covers, other.covers);
    move_to(bound, other.bound);
    move_to(listed, other.listed);
  }
};

// How deep below the root a folder may lie and still be walked. The walk holds each folder open while it
// walks what lies below, so its open descriptors stay within this many for each of its threads whatever the
// tree's shape; a deeper folder is covered whole.
constexpr int kDeepest = 128;

// Below an entry that no rule names.
const Named kNothingNamed;

// An entry of the open folder `folder_fd`, opened as the very file or folder it names: never through a link,
// and, when `found` says what the folder held under that name, only while it still holds that.
Fd open_entry(int folder_fd, const std::string& name, int flags, const struct stat* found) {
  Fd fd(::openat(folder_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || S_ISLNK(info.st_mode) ||
      (found && (info.st_dev != found->st_dev || info.st_ino != found->st_ino)))
    return Fd();
  return fd;
}

// Mounts the open file or folder `object` at `path` with `access`: bubblewrap binds the object itself, not
// whatever the path leads to by the time it mounts. The object is kept open in `bound` until the start.
void bind_object(std::vector<std::string>& mounts, std::vector<Fd>& bound, Access access, Fd object,
                 std::string_view path) {
  mounts.emplace_back(access == Access::ReadWrite ? "--bind-fd" : "--ro-bind-fd");
  mounts.push_back(std::to_string(object.get()));
  mounts.emplace_back(path);
  bound.push_back(std::move(object));
}

class Planner {
 public:
  Planner(const Model& model, const Patterns& patterns, Crew* crew)
      : model_(model), patterns_(patterns), crew_(crew) {}

  MountPlan plan(const Named& named) {
    // Nothing around the root is visible: its planning cannot fail.
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root) visit("/", root.get(), named, Access::None, false, 0);
    for (const auto& cover : part_.covered_folders) push({"--remount-ro", cover});
    return {std::move(part_.mounts), std::move(part_.covers), std::move(part_.bound),
            std::move(part_.listed)};
  }

 private:
  // A folder whose own mount is made, left to visit below.
  struct Below {
    std::string path;
    std::string name;    // in its folder
    struct stat info;    // what its folder held under that name
    const Named* named;  // what the rules name at it and below; none when only the walk found it
    Access here;
    bool walking;
  };

  void push(std::initializer_list<std::string_view> args) {
    for (auto arg : args) part_.mounts.emplace_back(arg);
  }

  void bind(Access access, Fd object, const std::string& path) {
    bind_object(part_.mounts, part_.bound, access, std::move(object), path);
  }

  // Binds the entry `name` of the open folder `folder_fd` at `path`; false when it is no longer what `found`
  // (what the folder held under that name, when known) says.
  bool bind_entry(Access access, int folder_fd, const std::string& name, const std::string& path,
                  const struct stat* found) {
    Fd object = open_entry(folder_fd, name, O_PATH, found);
    if (!object) return false;
    bind(access, std::move(object), path);
    return true;
  }

  // What the rules give to a file of `folder` that no rule names, and the patterns its path matches: a file
  // whose own path matches the same patterns gets the same.
  struct Generic {
    Access other = Access::None;
    std::optional<std::uint64_t> patterns;
  };

  Generic generic(const std::string& folder) const {
    const std::string entry = generic_entry(folder);
    return {access(model_, entry, Kind::Other), patterns_.of(entry)};
  }

  static std::string below(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
  }

  // Whether the CLI could make, at `path`, what the rules keep from it: the rules give the path, or a path
  // they name below it, less than a writable folder gives whatever is made in it.
  bool restricts(const std::string& path, const Named& named) const {
    if (access(model_, path, Kind::Unknown) != Access::ReadWrite ||
        content(model_, path) != Access::ReadWrite)
      return true;
    for (const auto& [name, child] : named.children)
      if (restricts(below(path, name), child)) return true;
    return false;
  }

  // Whether a path the rules name in the writable folder `folder_fd` is missing, or a link, which no mount
  // can hold in place, while the rules keep it from the CLI: the folder itself must then be read-only, or the
  // CLI could make the path. Nothing when an entry cannot be looked at.
  std::optional<bool> needs_sealing(const std::string& folder, int folder_fd, const Named& named) const {
    for (const auto& [name, child] : named.children) {
      struct stat info {};
      if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(info.st_mode)) continue;
      } else if (errno != ENOENT) {
        return std::nullopt;
      }
      if (restricts(below(folder, name), child)) return true;
    }
    return false;
  }

  // `folder_fd`: the folder, open (a walked folder for listing, any other only as a handle to look in);
  // `inherited`: what the content of `folder` is as mounted so far; `walking`: every entry is looked at.
  // Walked folders are entered through descriptors opened without following a link, on whatever file system
  // they lie: the name patterns reach every file system an allowed tree holds. The mounts of the folder's own
  // entries come first, then what lies below each of them: a deeper mount still follows the one it lies in.
  //
  // False, with nothing planned, when the folder's content is visible and cannot all be judged: it cannot be
  // listed or an entry cannot be looked at or held, for whatever reason (permissions, descriptors, memory).
  // Whoever asked then covers the folder whole: what was not judged is never left as it was.
  bool visit(const std::string& folder, int folder_fd, const Named& named, Access inherited, bool walking,
             int depth) {
    Fd listable;  // a folder sealed below a tree that is not walked is listed all the same
    if (inherited == Access::ReadWrite) {
      const auto seal = needs_sealing(folder, folder_fd, named);
      if (!seal) return false;
      if (*seal) {
        // Read-only itself, each entry mounted as the rules say: nothing new can be made in it.
        Fd self(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 3));
        if (!walking) listable.reset(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!self || (!walking && !listable)) return false;
        bind(Access::Read, std::move(self), folder);
        inherited = Access::Read;
      }
    }
    const bool listing = walking || listable;
    std::vector<FolderEntry> entries;
    if (listing) {
      const int list_fd = listable ? listable.get() : folder_fd;
      auto seen = listed(list_fd, folder);
      auto found = seen ? entries_of(list_fd) : std::nullopt;
      if (!found) return false;
      settled_by(*seen, *found);
      if (auto hook = current_listed_hook()) (*hook)(folder);
      if (!under_any(folder, model_.unwatched)) part_.listed.push_back(std::move(*seen));
      entries = std::move(*found);
    }
    for (const auto& [name, child] : named.children) entries.push_back({name, DT_UNKNOWN, 0});
    std::sort(entries.begin(), entries.end());
    std::optional<Generic> usual;
    std::vector<Below> below_entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0 && entries[i].name == entries[i - 1].name) continue;
      const std::string& name = entries[i].name;
      std::string path = below(folder, name);
      auto found = named.children.find(name);
      const Named* below_named = found == named.children.end() ? nullptr : &found->second;

      // The common case of a walk: a file no rule names, whose kind the listing gave, that is mounted as its
      // folder is or bound as it is. A file to cover is looked at first: its cover must find it again.
      const unsigned char type =
          listing && found == named.children.end() ? entries[i].type : static_cast<unsigned char>(DT_UNKNOWN);
      if (type == DT_REG || type == DT_LNK || type == DT_FIFO || type == DT_CHR || type == DT_BLK) {
        if (!usual) usual = generic(folder);
        auto patterns = usual->patterns ? patterns_.of(path) : std::nullopt;
        if (patterns && *patterns == *usual->patterns) {
          if (type == DT_LNK || usual->other == inherited) continue;  // links: never mounted over (`link`)
          if (usual->other != Access::None) {
            // Gone meanwhile: nothing to mount. Anything else in its place changed the folder, which the
            // launch finds before it starts.
            if (!bind_entry(usual->other, folder_fd, name, path, nullptr) && usual->other < inherited)
              return false;
            continue;
          }
        }
      }

      struct stat info {};
      if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing, or never there: nothing to mount, and a mount point is never made on the
        // host.
        if (errno == ENOENT || errno == ENOTDIR) continue;
        // An entry that cannot be looked at is unjudged, unless nothing of the folder is visible anyway.
        if (inherited == Access::None) continue;
        return false;
      }
      if (S_ISLNK(info.st_mode)) {
        link(folder_fd, name, path, inherited);
        continue;
      }
      if (!S_ISDIR(info.st_mode)) {
        const Access here = access(model_, path, Kind::Other);
        if (!file(folder_fd, name, std::move(path), info, inherited, here)) return false;
        continue;
      }
      const Access here = content(model_, path);
      const bool walk_below = here != Access::None && !under_any(path, kUnwalked);
      // A folder that may not itself be written (renamed, removed) inside a writable tree gets a mount of its
      // own, which neither can be moved nor removed.
      const bool pinned =
          inherited == Access::ReadWrite && access(model_, path, Kind::Directory) != Access::ReadWrite;
      Below next{path, name, info, below_named, here, walk_below};
      if (here != inherited || pinned) {
        if (here == Access::None) {
          if (inherited != Access::None) cover_whole(part_, folder_fd, next, depth + 1);
          continue;  // what the rules name below a covered folder is mounted with its cover
        }
        if (!bind_entry(here, folder_fd, name, path, &info)) {
          // Less than it would have been is all a mount that cannot be made costs; more is never left.
          if (here < inherited) return false;
          continue;
        }
      }
      if (walk_below || (below_named && !below_named->children.empty()))
        below_entries.push_back(std::move(next));
    }
    plan_below(folder_fd, below_entries, depth + 1);
    return true;
  }

  // Covers a folder whole. One the walk found is covered after bubblewrap's mounts, on the folder it found.
  // One the rules name is covered by bubblewrap by its path, before what the rules name below it is mounted
  // on the cover: the same rules cover it in every launch that reaches it, where it is a mount point that
  // cannot be renamed.
  void cover_whole(Part& part, int folder_fd, const Below& folder, int depth) const {
    if (!folder.named) {
      part.covers.push_back({folder.path, folder.info.st_dev, folder.info.st_ino, Cover::Kind::Folder});
      return;
    }
    part.mounts.insert(part.mounts.end(), {"--tmpfs", folder.path});
    part.covered_folders.push_back(folder.path);
    // What the rules name below it: bound from the folder the walk found, or not at all.
    Fd fd = open_entry(folder_fd, folder.name, O_PATH | O_DIRECTORY, &folder.info);
    if (!fd) return;
    Planner below(model_, patterns_, crew_);
    below.visit(folder.path, fd.get(), *folder.named, Access::None, false, depth);
    part.append(std::move(below.part_));
  }

  // What lies below `folder` (at `depth`), planned on its own. The folder is opened from its folder's
  // descriptor `folder_fd` (still open: the caller waits for this) only now, and only when it is still the
  // folder that was found; a walked one that cannot be opened, held or read is covered whole, and so is any
  // other whose content is visible.
  Part plan_one(int folder_fd, const Below& folder, int depth) const {
    Planner below(model_, patterns_, crew_);
    Fd fd;
    if (!folder.walking || (depth < kDeepest && folder.path.size() + NAME_MAX + 1 < PATH_MAX))
      fd = open_entry(folder_fd, folder.name, (folder.walking ? O_RDONLY : O_PATH) | O_DIRECTORY,
                      &folder.info);
    if (fd && below.visit(folder.path, fd.get(), folder.named ? *folder.named : kNothingNamed, folder.here,
                          folder.walking, depth))
      return std::move(below.part_);
    Part covered;
    if (folder.here != Access::None) cover_whole(covered, folder_fd, folder, depth);
    return covered;
  }

  // Plans what lies below each folder in turn, handing the walks of the next ones to idle threads of the crew
  // while there are any, and appends the parts in the order of the folders.
  void plan_below(int folder_fd, const std::vector<Below>& folders, int depth) {
    std::vector<std::future<Part>> handed(folders.size());
    std::size_t next = 0;  // the first folder not yet handed or kept
    auto hand_ahead = [&] {
      for (; crew_ && next < folders.size(); ++next) {
        if (!folders[next].walking) continue;
        auto task =
            std::make_shared<std::packaged_task<Part()>>([this, folder_fd, folder = &folders[next], depth] {
              return plan_one(folder_fd, *folder, depth);
            });
        std::function<void()> run = [task] { (*task)(); };
        auto result = task->get_future();
        if (!crew_->take(run)) return;
        handed[next] = std::move(result);
      }
    };
    // Every handed subtree is waited for, whatever fails meanwhile: they read `folders` and `folder_fd`.
    std::exception_ptr failure;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      try {
        next = std::max(next, i + 1);
        if (!failure) hand_ahead();
        if (handed[i].valid()) {
          part_.append(handed[i].get());
        } else if (!failure) {
          part_.append(plan_one(folder_fd, folders[i], depth));
        }
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  void link(int folder_fd, const std::string& name, const std::string& path, Access inherited) {
    // Never mounted over: a mount at a link would land wherever the link points inside the sandbox.
    if (inherited != Access::None) return;
    if (access(model_, path, Kind::Other) == Access::None) return;
    std::array<char, 4096> target{};
    ssize_t size = ::readlinkat(folder_fd, name.c_str(), target.data(), target.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) return;
    // The root always exists; any other folder the link lies in may not yet inside the sandbox.
    if (const auto parent = fs::path(path).parent_path(); parent != "/") push({"--dir", parent.native()});
    push({"--symlink", std::string_view(target.data(), static_cast<std::size_t>(size)), path});
  }

  // A file that is not a folder or a link, found as `info` under `name` in `folder_fd`, whose access by the
  // rules is `here`. False when it must be mounted with less than its folder gives and cannot be held.
  bool file(int folder_fd, const std::string& name, std::string path, const struct stat& info,
            Access inherited, Access here) {
    // A live socket inside an allowed tree would be a way out to whatever listens on it.
    if (S_ISSOCK(info.st_mode)) here = Access::None;
    if (here == inherited) return true;
    if (here == Access::None) {
      part_.covers.push_back({std::move(path), info.st_dev, info.st_ino, Cover::Kind::File});
      return true;
    }
    return bind_entry(here, folder_fd, name, path, &info) || here > inherited;
  }

  const Model& model_;
  const Patterns& patterns_;
  Crew* crew_;
  Part part_;
};

// How many times a launch walks its trees before it gives up on a tree that keeps changing.
constexpr int kWalks = 4;

MountPlan plan(const Model& model) {
  Named named;
  for (const auto& rule : model.rules)
    for (const auto& filter : rule.filters) collect(filter, named);
  const Patterns patterns(model);
  // The walk of a large tree waits mostly on listing folders and matching names: a few threads beside this
  // one share it.
  Crew crew(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1));
  return Planner(model, patterns, &crew).plan(named);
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

// The folder `usual` below `home` and, when `variable` names another absolute folder, that one too.
std::vector<fs::path> xdg_folders(const fs::path& home, const char* variable, const char* usual) {
  std::vector<fs::path> out{home / usual};
  const char* value = std::getenv(variable);
  if (value && fs::path(value).is_absolute() && quote(value) && !paths::same(value, out.front()))
    out.push_back(value);
  return out;
}

// Where the installer puts the program in the data folder unless CORVINEX_ROOT says otherwise.
constexpr const char* kInstallFolder = "corvinex-desktop";

// The install root of the running program when it runs from an installed tree, ROOT/versions/<v>/bin/<name>,
// wherever the installer was told to put it.
std::optional<fs::path> running_install_root() {
  auto self = paths::canonical("/proc/self/exe");
  if (!self) return std::nullopt;
  const fs::path bin = self->parent_path();
  const fs::path versions = bin.parent_path().parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  return versions.parent_path();
}

}  // namespace

std::vector<fs::path> login_folders(const fs::path& home) {
  // All of the configuration's systemd folder, not only its units: the user manager's own settings there
  // (user.conf) give every unit it starts an environment, as environment.d does.
  std::vector<fs::path> out;
  for (const auto& folder : xdg_folders(home, "XDG_CONFIG_HOME", ".config"))
    for (const char* name : {"autostart", "systemd", "environment.d"}) out.push_back(folder / name);
  for (const auto& folder : xdg_folders(home, "XDG_DATA_HOME", ".local/share"))
    out.push_back(folder / "systemd/user");
  return out;
}

std::vector<fs::path> program_folders(const fs::path& home) {
  // The whole icon folder: the desktop entry's icon is found by its name in any theme there.
  std::vector<fs::path> out;
  for (const auto& folder : xdg_folders(home, "XDG_DATA_HOME", ".local/share"))
    for (const char* name : {kInstallFolder, "applications", "icons", "dbus-1/services"})
      out.push_back(folder / name);
  const char* root = std::getenv("CORVINEX_ROOT");
  if (root && fs::path(root).is_absolute() && quote(root)) out.push_back(root);
  if (auto running = running_install_root()) out.push_back(*running);
  return out;
}

Access access_of(const Rules& rules, const fs::path& path, bool directory) {
  return access(prepare(rules, {}), normal(path), directory ? Kind::Directory : Kind::Other);
}

Access content_of(const Rules& rules, const fs::path& folder) {
  return content(prepare(rules, {}), normal(folder));
}

MountPlan mount_plan(const Rules& rules, const std::vector<fs::path>& hidden) {
  return plan(prepare(rules, hidden));
}

void on_listed(std::function<void(const std::string& folder)> hook) {
  std::lock_guard lock(listed_hook_mutex);
  listed_hook = hook ? std::make_shared<const ListedHook>(std::move(hook)) : nullptr;
}

fs::path relay_program() {
#ifdef CORVINEX_RELAY_BUILD_PATH
  return paths::helper_program("corvinex-relay", CORVINEX_RELAY_BUILD_PATH);
#else
  return paths::helper_program("corvinex-relay", "/usr/libexec/corvinex/corvinex-relay");
#endif
}

Result<Enforced> enforce(const EnforceRequest& request) {
  const Failure cannot = fail("Cannot start the sandbox");
  // What the sandbox is given from the launch's private folder is made and bound through the folder's
  // descriptor, never through a path another launch could have changed.
  // No permission bits at all: with every capability dropped, not even its owner may open a cover.
  Fd empty(::openat(request.private_fd, "empty", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!empty || ::fchmod(empty.get(), 0) != 0) return cannot;
  Fd socket = open_entry(request.private_fd, "proxy.sock", O_PATH, nullptr);
  struct stat socket_info {};
  if (!socket || ::fstat(socket.get(), &socket_info) != 0 || !S_ISSOCK(socket_info.st_mode)) return cannot;
  const fs::path relay = request.relay.value_or(relay_program());
  Fd relay_file(::open(relay.c_str(), O_PATH | O_CLOEXEC));
  if (!relay_file) return cannot;

  // A hidden folder whose path no rule can carry would be left visible.
  for (const auto& folder : request.hidden) TRY(subpath(folder));
  Model model = prepare(request.rules, request.hidden);
  // The launch's own folder is shown again inside the hidden folder that holds every launch's, and its
  // private folder hidden in it.
  if (request.launch_folder) {
    add(model, {Action::Allow, {"file-read*", "file-write*"}, {TRY(subpath(*request.launch_folder))}});
    model.unwatched.push_back(normal(*request.launch_folder));
  }
  add(model, {Action::Deny, {"file-read*", "file-write*"}, {TRY(subpath(request.private_folder))}});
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
  // A tree that changed while it was walked is walked again; one that keeps changing is not started from.
  MountPlan planned;
  for (int walk = 1;; ++walk) {
    try {
      planned = plan(model);
    } catch (...) {
      return cannot;  // a walk cut short (memory, threads) judged only part of the trees
    }
    auto changed = settle(planned.listed);
    if (!changed) changed = first_changed(planned.listed);
    if (!changed) break;
    if (walk == kWalks)
      return fail("Cannot start the sandbox: " + *changed + " kept changing while it was judged");
  }
  for (auto& arg : planned.mounts) out.mounts.push_back(std::move(arg));
  out.bound = std::move(planned.bound);
  auto bind_read_only = [&](Fd object, std::string_view inside) {
    bind_object(out.mounts, out.bound, Access::Read, std::move(object), inside);
  };
  bind_read_only(std::move(relay_file), kRelayInside);
  bind_read_only(std::move(socket), kSocketInside);
  // Once bubblewrap has mounted, the walk's covers are put in place and its trees are found unchanged before
  // anything of the sandbox runs.
  if (!planned.covers.empty() || !planned.listed.empty()) {
    Fd cover(::open(cover_program().c_str(), O_PATH | O_CLOEXEC));
    if (!cover) return cannot;
    out.covers = TRY(serve_covers(std::move(planned.covers), std::move(planned.listed)));
    bind_read_only(std::move(cover), kCoverInside);
    bind_read_only(std::move(empty), kCoverFileInside);
  }
  out.mounts.emplace_back("--remount-ro");
  out.mounts.emplace_back("/");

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
  if (out.covers) {
    command.args.emplace_back(kCoverInside);
    command.args.push_back(std::to_string(out.covers.get()));
    command.keep_fds.push_back(out.covers.get());
  }
  command.args.emplace_back(kRelayInside);
  command.args.emplace_back("--tasks");
  command.args.push_back(std::to_string(request.tasks));
  command.args.push_back(std::to_string(request.port));
  command.args.emplace_back(kSocketInside);
  command.args.push_back(request.program.native());
  for (const auto& arg : request.args) command.args.push_back(arg);
  command.env = request.env;
  command.folder = "/";
  command.keep_fds.push_back(out.arguments.get());
  command.keep_fds.push_back(out.filter.get());
  for (const auto& object : out.bound) command.keep_fds.push_back(object.get());
  return out;
}

bool relay_output(proc::Command& command, int channel) {
  // The relay is the program after bubblewrap's own "--", or after the first program that covers files and
  // its channel; its options come first.
  auto end = std::find(command.args.begin(), command.args.end(), "--");
  if (end != command.args.end() && std::distance(end, command.args.end()) > 3 &&
      *std::next(end) == kCoverInside)
    end = std::next(end, 2);
  if (command.program != kBubblewrap || end == command.args.end() || std::next(end) == command.args.end() ||
      *std::next(end) != kRelayInside)
    return false;
  command.args.insert(std::next(end, 2), {"--output", std::to_string(channel)});
  command.keep_fds.push_back(channel);
  return true;
}

}  // namespace corvinex::sandbox
