// The Linux enforcement of a launch's rule list: the same rules that give the profile text become a
// bubblewrap command, so one model yields both the text and what actually fences the CLI in.
//
// The CLI runs in new user, mount, process, network, IPC and host-name namespaces with every capability
// dropped and no way to make further user namespaces. Its file system starts empty; each path the rules
// name, and each entry of an allowed tree that the rules judge differently from its folder, is mounted at
// its own path: read-write, read-only, or covered (an empty read-only folder or file). The last matching
// rule decides each path, as in the profile, and a deeper mount overrides a shallower one, so later rules
// win here too. Only paths that exist at launch are mounted: a mount point missing inside a writable tree
// would otherwise be created on the host. Where a path the rules keep from the CLI is missing (or a link,
// which no mount holds in place) inside a writable folder, that folder is mounted read-only and each of its
// entries as the rules say: nothing new can be made in it, so what the rules deny holds whether or not it
// exists.
//
// Each mount binds the very file or folder the launch judged: the walk opens it from its folder's descriptor,
// without following a link, checks it is what the folder listed, and bubblewrap binds that descriptor, never
// a path looked up again (another launch's agent may rename, swap or link anything in its grant at any
// moment). A rule that allows is never widened to where a link on its path leads. And a launch starts only
// from trees that held still while they were judged (sandbox/snapshot.hpp): a tree that changed while it was
// walked is walked again, up to a few times, then the launch is refused naming the folder that kept
// changing; once every mount and cover is in place, the folders are found unchanged before anything of the
// sandbox runs.
//
// What the rules say that has no Linux form, and what stands in for it:
//   mach-lookup, sysctl-read, system-info   nothing; the namespaces hide the host's services and processes
//   signal (target self), process-fork       the process namespace: only the sandbox's own processes exist
//   file-read-metadata everywhere            paths outside the mounts do not exist
//   process-exec* apart from reading         a readable file is executable; a readable-but-not-executable
//                                            grant and an executable-but-unreadable file cannot be told apart
//   a folder that may be listed but whose    not mounted; the folder exists (empty) only as the way to a
//   content is hidden (a literal folder)     deeper mount
//   a folder that may not be made directly   the whole folder read-only: a new entry's kind is unknown, so
//   in a folder (vnode-type DIRECTORY)       the stricter answer holds for every new entry
//   network-outbound to localhost:PORT       the approval proxy is reached through the relay inside the
//                                            sandbox on 127.0.0.1:PORT; nothing else is reachable
//   network* (remote unix-socket)            abstract sockets stay behind the network namespace; live
//                                            sockets inside an allowed tree are covered
//   name patterns (secret names, memory      cover only the entries that exist at launch, found by a walk of
//   folders, connection scripts, launchable  the allowed trees that follows no link and enters every file
//   files, project entries)                  system they hold; a file of such a name made later is not
//                                            covered. The fixed system folders are not walked. The walk fails
//                                            closed: a folder whose content it cannot wholly judge (it cannot
//                                            be opened, listed or an entry looked at, for want of permission,
//                                            descriptors or memory, or it lies too deep) is covered whole. It
//                                            holds a folder open only while it walks below it, so its open
//                                            descriptors stay bounded whatever the tree's shape. What it
//                                            covers is covered after bubblewrap's mounts
//                                            (sandbox/covers.hpp), on the very file or folder it found, so
//                                            that their number does not slow each of bubblewrap's mounts and
//                                            a rename meanwhile fails the launch. A folder the rules
//                                            themselves hide is covered by bubblewrap, before what they name
//                                            below it is mounted on it.
//   the login agents folder                  its Linux counterparts, fenced the same way in every launch:
//   (Library/LaunchAgents)                   ~/.config/autostart, ~/.config/systemd (the user units and the
//                                            user manager's settings), ~/.local/share/systemd/user and
//                                            ~/.config/environment.d, and the same below XDG_CONFIG_HOME and
//                                            XDG_DATA_HOME, whose content runs at the next login outside any
//                                            sandbox. Each is mounted read-only whatever a grant allows, and
//                                            each folder above it inside a writable tree gets a mount of its
//                                            own, so it cannot be moved aside; a missing one that the sandbox
//                                            could make is made, empty, before the launch, since a missing
//                                            path cannot be mounted. One that is a link is not mounted over
//                                            (its target is fenced), so the link itself can be replaced.
//   (none: the program's own files)          fenced the same way in every launch: the program's install root
//                                            (CORVINEX_ROOT, "corvinex-desktop" in the data folder, and the
//                                            tree the running program was installed in), and in the data
//                                            folder (also below XDG_DATA_HOME) applications/ with its desktop
//                                            entry, icons/ with its icons, and dbus-1/services/, whose
//                                            entries the desktop and D-Bus start outside any sandbox.
//
// What no mount can refuse, a seccomp filter does (sandbox/syscall_filter.hpp): set-user-ID and set-group-ID
// modes, and the kernel's keyrings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/proc.hpp"
#include "base/result.hpp"
#include "sandbox/covers.hpp"
#include "sandbox/rules.hpp"
#include "sandbox/snapshot.hpp"
#include "sandbox/task_limit.hpp"

namespace corvinex::sandbox {

inline constexpr std::string_view kBubblewrap = "/usr/bin/bwrap";
// Where the relay and the proxy's socket appear inside the sandbox.
inline constexpr std::string_view kRelayInside = "/run/corvinex/relay";
inline constexpr std::string_view kSocketInside = "/run/corvinex/proxy.sock";

// What a mount gives to the content of a path.
enum class Access { None, Read, ReadWrite };

struct EnforceRequest {
  Rules rules;  // the launch's rules in profile order
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_folder;
  std::vector<std::string> env;  // the complete environment of the CLI
  std::uint16_t port = 0;        // the approval proxy's port, on which the relay listens inside
  // A host folder of the launch that the sandbox never sees: it holds the proxy's unix socket ("proxy.sock")
  // and the empty file that covers files ("empty"), made and reached only through `private_fd`, the folder
  // held open.
  std::filesystem::path private_folder;
  int private_fd = -1;
  // Folders hidden whole wherever an allowed tree holds them (the application data folder, the folder of the
  // launches' own folders).
  std::vector<std::filesystem::path> hidden;
  // The launch's own folder, shown read-write inside the hidden folder that holds it.
  std::optional<std::filesystem::path> launch_folder;
  // Folders kept read-only and in place whatever a grant allows (`login_folders`, `program_folders`).
  std::vector<std::filesystem::path> fenced;
  // The relay program; by default the one installed next to this program.
  std::optional<std::filesystem::path> relay;
  // The most tasks (processes and threads) the sandbox may hold, enforced by the relay.
  std::uint64_t tasks = launch_tasks();
};

// The bubblewrap command and the sealed file of mount arguments it reads; keep `arguments` (and `covers`, the
// channel through which the sandbox's files are covered, when there are any) open until the command has been
// started.
struct Enforced {
  proc::Command command;
  Fd arguments;
  std::vector<Fd> bound;            // the files and folders the mounts bind; kept open like `arguments`
  Fd filter;                        // the seccomp filter the command names; kept open like `arguments`
  Fd covers;                        // the channel of the files covered after the mounts; kept open too
  std::vector<std::string> mounts;  // the mount arguments, as written to `arguments`
};

// Makes an enforced command's relay take the CLI's standard output from the unix socket `channel` (kept open
// into the sandbox at the same number) rather than passing its own on. False when it is not such a command.
bool relay_output(proc::Command& command, int channel);

// The folders whose content the desktop session starts or reads at login: below `home` (canonical), and below
// XDG_CONFIG_HOME and XDG_DATA_HOME where they name other absolute folders.
std::vector<std::filesystem::path> login_folders(const std::filesystem::path& home);
// The program's own files and the folders whose entries the desktop and D-Bus start: the install roots, and
// below each data folder as `login_folders` takes them, the applications, icons and D-Bus services folders.
std::vector<std::filesystem::path> program_folders(const std::filesystem::path& home);

// "Cannot start the sandbox" when the relay, the argument file, the filter or the cover file cannot be made,
// or the walk of the allowed trees is cut short.
Result<Enforced> enforce(const EnforceRequest& request);

// What a launch mounts: bubblewrap's mount arguments (without the proxy's socket and the relay), and the
// files covered once those are mounted.
struct MountPlan {
  std::vector<std::string> mounts;
  std::vector<Cover> covers;
  std::vector<Fd> bound;             // what the mounts bind, by number
  std::vector<ListedFolder> listed;  // the folders the walk listed, parents first
};
MountPlan mount_plan(const Rules& rules, const std::vector<std::filesystem::path>& hidden);

// What the rules give to `path` itself (`directory`: whether it is a folder) and, for a folder, to an entry
// inside it that no rule names.
Access access_of(const Rules& rules, const std::filesystem::path& path, bool directory);
Access content_of(const Rules& rules, const std::filesystem::path& folder);

// For tests: `hook` hears the path of each folder the walk has listed, right after the listing and before its
// entries are judged, on whichever thread walks it; an empty one (the default) ends that.
void on_listed(std::function<void(const std::string& folder)> hook);

// The relay installed next to the running program, else the one of the build tree.
std::filesystem::path relay_program();

}  // namespace corvinex::sandbox
