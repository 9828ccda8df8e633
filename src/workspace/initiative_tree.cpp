/*
 * Opens or makes a chain of folders below a base and returns the canonical path of the last one.
 * Walk moves one name at a time, keeping three things in step: the path as asked for, the
 * canonical path it should have, and a descriptor of the folder reached. A missing folder is made,
 * a link is accepted, replaced or refused depending on its place, and final_check then proves that
 * the path leads to the folder held. ensure_home_dir allows a linked root and reports a full
 * DirError; ensure_dir does neither.
 */
#include "workspace/initiative_tree.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"

namespace corvinex::initiative {
namespace fs = std::filesystem;
namespace nofollow = harness::nofollow;

namespace {

constexpr std::string_view kRootName = "Corvinex";

// The canonical form of a path (every link resolved), or the error number.
Expected<fs::path, int> resolve(const fs::path& path) {
  // The error_code form reports a missing path as a value; the other form would throw.
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return unexpected(error.value());
  return resolved;
}

// Lower case of a path read as UTF-8, invalid bytes replaced.
std::string folded(const fs::path& path) {
  return unicode::to_lower(std::string_view(path.native()));
}

bool plain_name(const fs::path& component) {
  const auto& text = component.native();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

// One run of the walk: P is the path as walked, E the canonical path expected, D the folder reached so far.
class Walk {
 public:
  // `names` and `writable` are not copied, so they must outlive the Walk; both callers build and
  // run it in one expression. A null `writable` means that a link at the first name is never
  // accepted.
  Walk(const fs::path& start, const std::vector<std::string>& names, const std::vector<fs::path>* writable)
      : start_(start), names_(names), writable_(writable), walked_(start) {}

  Expected<fs::path, DirError> run() {
    // The start itself may be a link, as O_NOFOLLOW is not used here. If /home/u leads to /data/u,
    // the walked path begins with the first and the expected path with the second.
    reached_.reset(::open(start_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reached_) return unexpected(unavailable(why_io(errno)));
    auto expected = resolve(start_);
    if (!expected) return unexpected(unavailable(why_io(expected.error())));
    expected_ = std::move(*expected);
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (auto step = enter(i); !step) return unexpected(std::move(step).error());
    }
    return final_check();
  }

 private:
  using Step = Expected<void, DirError>;

  Step enter(std::size_t i) {
    const std::string& name = names_[i];
    // Extended before the open, so that an error text names the folder that failed.
    walked_ /= name;
    auto child = nofollow::open(reached_.get(), name);
    if (child) return descend(name, std::move(*child));
    const nofollow::Error error = child.error();
    if (error.number == ENOENT) return create_and_enter(i);
    // The error number alone cannot tell: opening a link with O_DIRECTORY and O_NOFOLLOW can give
    // ENOTDIR, just as a plain file does. So the entry itself is looked at.
    auto link = nofollow::is_link(reached_.get(), name);
    const bool is_link = link && *link;
    // Only the first name, only when it is "Corvinex", and only with a writable list may be a
    // link. Any other link at index 0 goes to inspect and is refused.
    if (is_link && i == 0 && writable_ && name == kRootName) return linked_root();
    if (is_link && i >= 1) {
      // A link deeper in the tree is replaced by a real folder; its target is never touched.
      if (auto removed = nofollow::unlink(reached_.get(), name); !removed)
        return refuse(i + 1, plain_detail(), why_io(removed.error()));
      return create_and_enter(i);
    }
    return unexpected(inspect(i, error));
  }

  // Expected path and descriptor move together; a step that changed just one would make
  // final_check fail.
  Step descend(const std::string& name, Fd child) {
    expected_ /= name;
    reached_ = std::move(child);
    return {};
  }

  Step create_and_enter(std::size_t i) {
    const std::string& name = names_[i];
    // A `false` inside the result, meaning something already exists there, is not an error. It may
    // have appeared since the failed open, and the open below decides whether it is a usable
    // folder.
    if (auto made = nofollow::make_mode(reached_.get(), name, 0700); !made) {
      struct stat parent {};
      // When the parent belongs to someone else, the parent is blamed: with names Projects and x
      // at i = 1, refuse(1) shows "Projects" and refuse(2) shows "Projects/x". At i = 0 nothing is
      // shown, which points at the base.
      if (::fstat(reached_.get(), &parent) == 0 && parent.st_uid != ::geteuid())
        return refuse(i, "Cannot create " + walked_.string(), Why::OtherOwner);
      return refuse(i + 1, "Cannot create " + walked_.string(), why_io(made.error()));
    }
    auto child = nofollow::open(reached_.get(), name);
    if (!child) return unexpected(inspect(i, child.error()));
    return descend(name, std::move(*child));
  }

  // Explains why the name at index i could not be opened as a folder.
  DirError inspect(std::size_t i, const nofollow::Error& error) const {
    auto st = lstat_at(reached_.get(), names_[i]);
    Why why = why_io(error);
    if (st) {
      // Ownership is tested first, so another user's link is reported as theirs and not as a link.
      // If the entry cannot be read, the reason from the failed open stands.
      if (st->st_uid != ::geteuid()) {
        why = Why::OtherOwner;
      } else if (S_ISLNK(st->st_mode)) {
        why = Why::Link;
      } else if (!S_ISDIR(st->st_mode)) {
        why = Why::NotFolder;
      }
    }
    return make(i + 1, plain_detail(), why);
  }

  // "Corvinex" in the home folder is a link: accepted only when it is the user's own and leads to a folder
  // that nobody else controls, outside the home folder's ancestry and outside what agents may write.
  Step linked_root() {
    auto root_refusal = [this](Why why) { return refuse(1, plain_detail(), why); };
    // This is the owner of the link itself; the owner of the folder it leads to is checked at the
    // end of the walk below.
    auto link = lstat_at(reached_.get(), names_[0]);
    if (!link || link->st_uid != ::geteuid()) return root_refusal(Why::LinkOtherOwner);
    auto target = resolve(walked_);
    if (!target) return root_refusal(target.error() == ENOENT ? Why::LinkMissing : why_io(target.error()));
    auto home = resolve(start_);
    if (!home) return unexpected(unavailable(why_io(home.error())));
    // Refuses a target that is the home folder or contains it: with home /home/u, a link to /home
    // would put the whole home folder under the root.
    if (paths::inside(*home, *target)) return root_refusal(Why::LinkAboveHome);
    for (const auto& folder : *writable_) {
      // Entries that are the root itself are skipped, since onboarding grants it as writable and a
      // later run would otherwise refuse its own folder. With target /data/c, the entry /data/c is
      // skipped, while /data leads to a refusal.
      if (paths::same(folder, *target) || paths::same(folder, walked_) ||
          paths::same(folder, *home / kRootName))
        continue;
      if (paths::inside(*target, folder)) return root_refusal(Why::LinkIntoWritable);
    }

    // The resolved target is walked again from "/" through descriptors, so each check applies to
    // the folder actually held. A component that has become a link since then fails to open.
    auto current = nofollow::open_absolute("/");
    if (!current) return root_refusal(why_io(current.error()));
    Fd held = std::move(*current);
    const fs::path below_root = target->relative_path();
    const std::vector<fs::path> components(below_root.begin(), below_root.end());
    // Runs once more than there are components: for /data/c it checks "/", "/data" and "/data/c",
    // each before the next is opened.
    for (std::size_t k = 0;; ++k) {
      struct stat st {};
      if (::fstat(held.get(), &st) != 0) return root_refusal(why_io(errno));
      const bool at_target = k == components.size();
      // The target must be the user's own; the folders above it may also belong to root.
      if (at_target && st.st_uid != ::geteuid()) return root_refusal(Why::LinkOtherOwner);
      // 0022 is write permission for group or others. One such folder on the way is enough to
      // refuse, even with the sticky bit, as on a 1777 folder.
      if ((st.st_mode & 0022) != 0) return root_refusal(Why::LinkIntoShared);
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) return root_refusal(Why::LinkIntoShared);
      if (at_target) break;
      if (!plain_name(components[k])) return root_refusal(Why::Unavailable);
      auto next = nofollow::open(held.get(), components[k].native());
      if (!next) return root_refusal(why_io(next.error()));
      held = std::move(*next);
    }
    // The expected path restarts at the target while the walked path stays home/Corvinex.
    // final_check therefore resolves the link again and notices if it now leads elsewhere.
    expected_ = std::move(*target);
    reached_ = std::move(held);
    return {};
  }

  Expected<fs::path, DirError> final_check() {
    const std::size_t all = names_.size();
    auto now = resolve(walked_);
    if (!now) return unexpected(unavailable(why_io(now.error())));
    if (!paths::same(*now, expected_)) {
      // A difference beyond letter case means the path changed. A difference in case alone passes
      // only if the folder reached has the case-folding flag, as when "Projects" was asked for and
      // the disk says "projects".
      if (folded(*now) != folded(expected_)) return unexpected(make(all, plain_detail(), Why::Changed));
      if (!case_insensitive(*now)) return unexpected(make(all, plain_detail(), Why::CaseDiffers));
    }
    // The folder now at the path must be the very folder the walk holds.
    auto there = nofollow::open_absolute(*now);
    // Equal path text is not enough, because a folder can be swapped for another of the same name;
    // device and inode must match as well.
    auto held_id = nofollow::id_of(reached_.get());
    if (!there || !held_id) return unexpected(make(all, plain_detail(), Why::Changed));
    auto there_id = nofollow::id_of(there->get());
    if (!there_id || *there_id != *held_id) return unexpected(make(all, plain_detail(), Why::Changed));
    return std::move(*now);
  }

  std::string plain_detail() const { return walked_.string() + " must be a plain folder"; }

  // Joins the first `count` names with "/", stopping at the end of the list if `count` is larger.
  DirError make(std::size_t count, std::string detail, Why why) const {
    std::string shown;
    for (std::size_t k = 0; k < count && k < names_.size(); ++k) {
      if (k) shown += '/';
      shown += names_[k];
    }
    return DirError{std::move(shown), std::move(detail), why};
  }
  Unexpected<DirError> refuse(std::size_t count, std::string detail, Why why) const {
    return unexpected(make(count, std::move(detail), why));
  }
  // The empty name marks a failure of the base folder or of resolving a path, not of one name in
  // the chain.
  static DirError unavailable(Why why) { return DirError{"", "Folder unavailable", why}; }

  const fs::path start_;
  const std::vector<std::string>& names_;
  const std::vector<fs::path>* writable_;
  fs::path walked_;
  fs::path expected_;
  Fd reached_;
};

}  // namespace

std::string_view why_text(Why why) {
  // Indexed by the numeric value of Why, so the texts must stay in the order of its enumerators. A
  // value past the end gets the last text.
  static constexpr std::array<std::string_view, 15> kTexts{
      "is not a folder",
      "is a link",
      "links to a folder owned by another user",
      "links into a folder sessions can write",
      "links into a folder other users can write",
      "links to your home folder or above it",
      "links to a folder that does not exist",
      "belongs to another user",
      "is not writable by you",
      "name differs only in case",
      "is blocked by a file attribute or a security module",
      "is on a full disk",
      "is on a read-only disk",
      "changed while it was being made",
      "is unavailable",
  };
  const auto index = static_cast<std::size_t>(why);
  return index < kTexts.size() ? kTexts[index] : kTexts.back();
}

// With label "Home" and shown "Corvinex" the text starts "Home/Corvinex "; with nothing shown it
// starts "Home ".
std::string DirError::reason(std::string_view label) const {
  std::string out(label);
  if (!shown.empty()) out += "/" + shown;
  out += ' ';
  out += why_text(code);
  return out;
}

Why why_io(int error_number) {
  switch (error_number) {
    case EPERM:
      return Why::Blocked;
    case EACCES:
      return Why::NotWritable;
    case ENOTDIR:
      return Why::NotFolder;
    case ENOSPC:
      return Why::DiskFull;
    case EROFS:
      return Why::ReadOnly;
    case ELOOP:
      return Why::Link;
    case EDQUOT:
      return Why::DiskFull;
    default:
      return Why::Unavailable;
  }
}

Why why_io(const nofollow::Error& error) {
  return error.is_invalid_input() ? Why::Unavailable : why_io(error.number);
}

bool case_insensitive(const fs::path& path) {
  // c_str() would end at an embedded NUL, and the question would then be put to a different path.
  if (path.native().find('\0') != std::string::npos) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  int flags = 0;
  // A path that cannot be opened, or a file system without this call, counts as case-sensitive,
  // which is the stricter answer for final_check.
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (static_cast<unsigned>(flags) & FS_CASEFOLD_FL) != 0;
}

// A refused name and a failed call both give no value, so callers cannot tell them apart. The copy
// into a string supplies the ending NUL that a string_view may lack.
std::optional<struct stat> lstat_at(int dir, std::string_view name) {
  if (!nofollow::single_name(name)) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

Expected<fs::path, DirError> ensure_home_dir(const fs::path& home, const std::vector<std::string>& names,
                                             const std::vector<fs::path>& writable) {
  return Walk(home, names, &writable).run();
}

Result<fs::path> ensure_dir(const fs::path& base, const std::vector<std::string>& names) {
  auto walked = Walk(base, names, nullptr).run();
  // Only the detail text is passed on; the reason code and the shown names are dropped.
  if (!walked) return fail(std::move(walked).error().detail);
  return std::move(*walked);
}

}  // namespace corvinex::initiative
