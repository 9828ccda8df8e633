// The update facility's install: the user's own tree ROOT/versions/<version> with ROOT/current a link to the
// running version. A new version is unpacked into a staging folder beside the others, synced, renamed into
// place, and then ROOT/current is switched by renaming a new link over it, so an interrupted install leaves
// the link on a complete tree. The relaunch starts ROOT/current's program.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/updater.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/shared_library.hpp"
#include "cli/cli_path.hpp"
#include "grants/grants.hpp"

namespace corvinex::updater {

namespace {

namespace fs = std::filesystem;

const char* const kNotInstalled =
    "Corvinex can't update itself here. Install it from a release archive into a folder of your own to get "
    "updates.";
const char* const kUnsafeEntry = "The update archive holds an entry that is not allowed.";
const char* const kUnpackFailed = "The update archive could not be unpacked.";
const char* const kNoProgram = "The update archive does not hold the program.";
const char* const kTooBig = "The update archive unpacks to more than Corvinex allows.";

// The unit an entry is counted in against the unpack limit: an empty file or folder still takes a block.
constexpr std::uint64_t kBlock = 4096;

bool owned_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & S_IWOTH) == 0;
}

// ROOT for an executable at ROOT/versions/<version>/bin/<name>, in folders the user owns.
Result<fs::path> layout(const fs::path& executable) {
  if (!executable.is_absolute()) return fail(kNotInstalled);
  fs::path program = executable.lexically_normal();
  fs::path bin = program.parent_path();
  fs::path tree = bin.parent_path();
  fs::path versions = tree.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions" ||
      !parse_version(tree.filename().string()))
    return fail(kNotInstalled);
  fs::path root = versions.parent_path();
  if (!owned_folder(root) || !owned_folder(versions) || !owned_folder(tree)) return fail(kNotInstalled);
  return root;
}

std::optional<std::string> current_version(const fs::path& root) {
  std::error_code error;
  fs::path target = fs::read_symlink(root / "current", error);
  if (error || target.parent_path() != "versions") return std::nullopt;
  return target.filename().string();
}

// Whether a process (of those this user may see) runs a program file that lies inside `tree`: such a tree
// stays, since the program may still read or start what lies beside it.
bool programs_from(const fs::path& tree) {
  auto folder = paths::canonical(tree);
  if (!folder) return false;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code unreadable;
    fs::path program = fs::read_symlink(it->path() / "exe", unreadable);
    if (!unreadable && paths::inside(program, *folder) && !paths::same(program, *folder)) return true;
  }
  return false;
}

fs::path running_executable(const Options& options) {
  if (options.executable) return *options.executable;
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : self;
}

Result<void> sync_folder(const fs::path& folder, bool whole_file_system) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("The update could not be written to disk.");
  int done = whole_file_system ? ::syncfs(fd.get()) : ::fsync(fd.get());
  if (done != 0) return fail("The update could not be written to disk.");
  return {};
}

// A name inside the archive's tree: relative, no "..", without a leading "./". Empty for the tree itself.
std::optional<fs::path> inside_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path path(name);
  fs::path clean;
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  return clean;
}

// Whether a link at `name` pointing at `target` stays inside the tree.
bool link_stays_inside(const fs::path& name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : name.parent_path()) {
    if (part != "." && !part.empty()) ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// What an entry takes of the unpack limit: its size in whole blocks, at least one.
std::uint64_t footprint(la_int64_t size) {
  const std::uint64_t bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  return std::max<std::uint64_t>(1, (bytes + kBlock - 1) / kBlock) * kBlock;
}

// Whether `name` is one of `links` or lies below one of them.
bool through_link(const fs::path& name, const std::set<fs::path>& links) {
  fs::path prefix;
  for (const auto& part : name) {
    prefix /= part;
    if (links.contains(prefix)) return true;
  }
  return false;
}

// Whether every link of the unpacked tree, followed through whatever links it reaches, ends inside the
// tree. Each link's own check is lexical and cannot see a chain such as `sub/up -> ..` with
// `esc -> sub/up/..`, in either order; this one resolves them on disk once all are there.
bool links_resolve_inside(const fs::path& staging) {
  std::error_code error;
  const fs::path root = fs::canonical(staging, error);
  if (error) return false;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_symlink(error) || error) continue;
    const fs::path target = fs::read_symlink(it->path(), error);
    if (error) return false;
    // A part that does not exist is resolved lexically after the real prefix; a loop is an error.
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, error);
    if (error) return false;
    const fs::path inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return false;
  }
  return !error;
}

// Takes group and other write from every folder and file below `staging`, whatever the archive gave them
// (or libarchive gave the folders it made on its own); links have no mode of their own. Every folder keeps or
// gets its owner's write and search, so the tree can always be removed again; its other bits stay.
bool settle_modes(const fs::path& staging) {
  std::error_code error;
  // A folder is met before anything in it, so it is opened up before the walk goes in.
  for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) continue;
    mode_t mode = (info.st_mode & 07777) & ~mode_t{S_IWGRP | S_IWOTH};
    if (S_ISDIR(info.st_mode)) mode |= S_IWUSR | S_IXUSR;
    if (mode != (info.st_mode & 07777) && ::chmod(it->path().c_str(), mode) != 0) return false;
  }
  return !error;
}

bool remove_entry(int parent, const char* name);

// Removes everything in the open folder `folder`.
bool remove_contents(int folder) {
  // Read whole first, so that one descriptor a level is open, however deep the tree.
  const auto names = files::names_in(folder);
  if (!names) return false;
  bool all = true;
  for (const auto& name : *names) all = remove_entry(folder, name.c_str()) && all;
  return all;
}

// Removes `name` in the open folder `parent` with everything below it, never following a link. A folder
// first gets its owner's full rights (other bits kept), so one that an archive made read-only does not stop
// the removal.
bool remove_entry(int parent, const char* name) {
  Fd at(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return errno == ENOENT;
  struct stat info {};
  if (::fstat(at.get(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  if ((info.st_mode & S_IRWXU) != S_IRWXU) {
    // Through the descriptor's own name in /proc: the folder just checked, even if its name changed since.
    const std::string self = "/proc/self/fd/" + std::to_string(at.get());
    (void)::chmod(self.c_str(), (info.st_mode & 07777) | S_IRWXU);
  }
  Fd folder(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  at.reset();
  const bool emptied = folder && remove_contents(folder.get());
  return (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
}

// Removes a tree (or a file or link) that an install made; what stays is named on standard error, since
// nothing else would ever tell of it.
bool remove_tree(const fs::path& path) {
  Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent && remove_entry(parent.get(), path.filename().c_str())) return true;
  log::line("", "Couldn't remove " + path.string());
  return false;
}

// The mode of the new versions/<version> folder: the archive's top entry's read and search bits, with the
// owner's full rights (so a later cleanup can remove it) and no one else's write (which the layout check
// refuses); 0755 without a top entry.
mode_t tree_mode(std::optional<mode_t> top) {
  if (!top) return 0755;
  return (*top & 0755) | 0700;
}

// libarchive, opened by the first install rather than at the program's start, which never needs it.
struct Archive {
  decltype(&::archive_read_new) archive_read_new = nullptr;
  decltype(&::archive_read_free) archive_read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
  decltype(&::archive_read_open_memory) archive_read_open_memory = nullptr;
  decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
  decltype(&::archive_read_data_block) archive_read_data_block = nullptr;
  decltype(&::archive_write_disk_new) archive_write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) archive_write_disk_set_options = nullptr;
  decltype(&::archive_write_header) archive_write_header = nullptr;
  decltype(&::archive_write_data_block) archive_write_data_block = nullptr;
  decltype(&::archive_write_finish_entry) archive_write_finish_entry = nullptr;
  decltype(&::archive_write_close) archive_write_close = nullptr;
  decltype(&::archive_write_free) archive_write_free = nullptr;
  decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
  decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
  decltype(&::archive_entry_mode) archive_entry_mode = nullptr;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
  decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
  decltype(&::archive_entry_size) archive_entry_size = nullptr;
  decltype(&::archive_entry_copy_hardlink) archive_entry_copy_hardlink = nullptr;
  decltype(&::archive_entry_copy_pathname) archive_entry_copy_pathname = nullptr;
};

// The loaded library, or nullptr when it cannot be loaded.
const Archive* archive_library() {
  return shared_library::table<Archive>("libarchive.so.13", [](const shared_library::Library& lib,
                                                               Archive& api) {
    return CORVINEX_BIND(lib, api, archive_read_new) && CORVINEX_BIND(lib, api, archive_read_free) &&
           CORVINEX_BIND(lib, api, archive_read_support_filter_gzip) &&
           CORVINEX_BIND(lib, api, archive_read_support_format_tar) &&
           CORVINEX_BIND(lib, api, archive_read_open_memory) &&
           CORVINEX_BIND(lib, api, archive_read_next_header) &&
           CORVINEX_BIND(lib, api, archive_read_data_block) &&
           CORVINEX_BIND(lib, api, archive_write_disk_new) &&
           CORVINEX_BIND(lib, api, archive_write_disk_set_options) &&
           CORVINEX_BIND(lib, api, archive_write_header) &&
           CORVINEX_BIND(lib, api, archive_write_data_block) &&
           CORVINEX_BIND(lib, api, archive_write_finish_entry) &&
           CORVINEX_BIND(lib, api, archive_write_close) && CORVINEX_BIND(lib, api, archive_write_free) &&
           CORVINEX_BIND(lib, api, archive_entry_pathname) &&
           CORVINEX_BIND(lib, api, archive_entry_filetype) && CORVINEX_BIND(lib, api, archive_entry_perm) &&
           CORVINEX_BIND(lib, api, archive_entry_mode) && CORVINEX_BIND(lib, api, archive_entry_hardlink) &&
           CORVINEX_BIND(lib, api, archive_entry_symlink) && CORVINEX_BIND(lib, api, archive_entry_size) &&
           CORVINEX_BIND(lib, api, archive_entry_copy_hardlink) &&
           CORVINEX_BIND(lib, api, archive_entry_copy_pathname);
  });
}

struct ReadFree {
  const Archive* api;
  void operator()(archive* a) const { api->archive_read_free(a); }
};
struct WriteFree {
  const Archive* api;
  void operator()(archive* a) const { api->archive_write_free(a); }
};

// Unpacks into `staging`; gives the mode the tree's folder should take.
Result<mode_t> extract(const std::string& bytes, const fs::path& staging, std::uint64_t limit) {
  const Archive* api = archive_library();
  if (!api) return fail(kUnpackFailed);
  std::unique_ptr<archive, ReadFree> reader(api->archive_read_new(), ReadFree{api});
  std::unique_ptr<archive, WriteFree> writer(api->archive_write_disk_new(), WriteFree{api});
  if (!reader || !writer) return fail(kUnpackFailed);
  api->archive_read_support_filter_gzip(reader.get());
  api->archive_read_support_format_tar(reader.get());
  // Names are checked here and then placed below the staging folder, so they arrive absolute; libarchive
  // still refuses ".." and any path that would pass through a link already on disk.
  api->archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                        ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                        ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (api->archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(kUnpackFailed);
  std::optional<mode_t> top;
  std::set<fs::path> links;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int next = api->archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return fail(kUnpackFailed);
    const char* raw_name = api->archive_entry_pathname(entry);
    auto name = inside_name(raw_name ? raw_name : "");
    if (!name) return fail(kUnsafeEntry);
    auto type = api->archive_entry_filetype(entry);
    if (name->empty()) {
      if (type != AE_IFDIR) return fail(kUnsafeEntry);
      top = api->archive_entry_perm(entry);
      continue;
    }
    if ((api->archive_entry_mode(entry) & (S_ISUID | S_ISGID)) != 0) return fail(kUnsafeEntry);
    if (const char* hard = api->archive_entry_hardlink(entry)) {
      auto target = inside_name(hard);
      // A hard link to a link would be a link in another place, where its target means something else; one
      // through a link would reach wherever that link leads.
      if (!target || target->empty() || through_link(*target, links)) return fail(kUnsafeEntry);
      api->archive_entry_copy_hardlink(entry, (staging / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = api->archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*name, target)) return fail(kUnsafeEntry);
      links.insert(*name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(kUnsafeEntry);
    }
    // Counted before anything of the entry is written, so the limit is never passed on disk.
    total += footprint(api->archive_entry_size(entry));
    if (total > limit) return fail(kTooBig);
    api->archive_entry_copy_pathname(entry, (staging / *name).c_str());
    if (api->archive_write_header(writer.get(), entry) != ARCHIVE_OK) return fail(kUnpackFailed);
    if (api->archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int read = api->archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return fail(kUnpackFailed);
        if (api->archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return fail(kUnpackFailed);
      }
    }
    if (api->archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return fail(kUnpackFailed);
  }
  if (api->archive_write_close(writer.get()) != ARCHIVE_OK) return fail(kUnpackFailed);
  if (!links_resolve_inside(staging)) return fail(kUnsafeEntry);
  if (!settle_modes(staging)) return fail(kUnpackFailed);
  return tree_mode(top);
}

std::vector<std::string> own_arguments() {
  auto text = files::read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!text) return args;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

Result<fs::path> install_root(const fs::path& executable) {
  auto root = layout(executable);
  if (!root) return root;
  fs::path tree = executable.lexically_normal().parent_path().parent_path();
  if (current_version(*root) != tree.filename().string()) return fail(kNotInstalled);
  return root;
}

Result<void> install(const Options& options, const Facility& facility, const Release& release,
                     const std::string& archive) {
  if (options.before_install) options.before_install();
  auto verified = facility.verify(release, archive);
  if (!verified) return verified;
  fs::path executable = running_executable(options);
  auto root = install_root(executable);
  if (!root) return fail(root.error());
  const fs::path versions = *root / "versions";
  const fs::path target = versions / release.version;

  std::error_code error;
  // A tree of this version that ROOT/current does not name is what an interrupted install left, or one that
  // ROOT/current named before a later install went back; a program may still run from the latter.
  if (fs::symlink_status(target, error).type() != fs::file_type::not_found) {
    if (programs_from(target))
      return fail("The update could not replace an earlier copy of " + release.version +
                  ": a program is running from it.");
    if (!remove_tree(target))
      return fail("The update could not replace an earlier copy of " + release.version + ".");
  }
  std::string pattern = (versions / ".staging-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return fail("The update could not be unpacked next to Corvinex.");
  const fs::path staging = pattern;
  auto discard = [&staging] { (void)remove_tree(staging); };

  auto mode = extract(archive, staging, options.unpack_limit);
  Result<void> unpacked = ok();
  if (!mode) unpacked = fail(mode.error());
  if (unpacked) {
    struct stat info {};
    fs::path program = staging / "bin" / executable.filename();
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
      unpacked = fail(kNoProgram);
  }
  // mkdtemp made the folder for the owner alone; the tree gets the mode its archive gives it.
  if (unpacked && ::chmod(staging.c_str(), *mode) != 0) unpacked = fail(kUnpackFailed);
  if (unpacked) unpacked = sync_folder(staging, true);
  if (!unpacked) {
    discard();
    return unpacked;
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    discard();
    return fail("The update could not be put in place.");
  }
  if (auto synced = sync_folder(versions, false); !synced) return synced;

  // The new link is made beside ROOT/current and renamed over it: the switch is one atomic step.
  const fs::path next_link = *root / (".current-" + std::to_string(::getpid()));
  fs::remove(next_link, error);
  fs::create_symlink(fs::path("versions") / release.version, next_link, error);
  if (error) return fail("The update could not be put in place.");
  if (::rename(next_link.c_str(), (*root / "current").c_str()) != 0) {
    fs::remove(next_link, error);
    return fail("The update could not be put in place.");
  }
  return sync_folder(*root, false);
}

void remove_stale(const fs::path& executable) {
  auto root = install_root(executable);
  if (!root) return;
  auto current = current_version(*root);
  std::string running = executable.lexically_normal().parent_path().parent_path().filename().string();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(*root / "versions", error)) {
    std::string name = entry.path().filename().string();
    if (name == current || name == running || programs_from(entry.path())) continue;
    (void)remove_tree(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(*root, error)) {
    if (entry.path().filename().string().starts_with(".current-")) (void)remove_tree(entry.path());
  }
}

Result<void> relaunch(shell::App& app, const Options& options) {
  fs::path executable = running_executable(options);
  if (executable.empty()) return fail("The running program could not be found.");
  auto root = layout(executable);
  if (!root) return fail(root.error());
  // The new instance starts what it starts through its own PATH, so that keeps off the folders agents write.
  auto writable = sandbox::writable_folders(app);
  if (!writable) return fail(writable.error());
  proc::Command command;
  command.program = (*root / "current" / "bin" / executable.filename()).string();
  command.args = options.arguments ? *options.arguments : own_arguments();
  command.env = connect::environment_outside(*writable);
  command.stdin_mode = proc::Stdio::Null;
  command.stdout_mode = proc::Stdio::Inherit;
  command.stderr_mode = proc::Stdio::Inherit;
  command.group = proc::Group::NewSession;
  // The new instance must find the lock free, or it hands its arguments to this exiting one and ends.
  app.release_instance();
  auto child = proc::spawn(command);
  if (!child) return fail(child.error());
  child->detach();
  return {};
}

}  // namespace corvinex::updater
