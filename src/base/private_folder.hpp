// Folders of this user's alone, where no other account can make names first: each is checked on the
// descriptor that is then used, so that the check and the use see the same folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/fd.hpp"

namespace corvinex::private_folder {

// What a folder is to its user. One on the way to a private folder may be reached through a link (the user's
// own, in a folder no one else writes in) and others may read it, but not change its names; a private folder
// is never reached through a link, and no other account may enter it at all.
enum class Role { OnTheWay, Private };

// Why a folder was not taken.
struct Refusal {
  enum class Kind { Unmade, Unopened, Link, NotFolder, OtherOwner, OpenToOthers };
  Kind kind = Kind::Unopened;
  // A sentence that names the folder and says why: "/tmp/x is owned by another account".
  std::string text;
};

template <typename T>
using Checked = Expected<T, Refusal>;

// The folder `name` in the open folder `dir`, made 0700 when it is missing and `make` is set, when it is a
// folder the effective user owns that `role` allows. `shown` is its path as the refusal names it.
Checked<Fd> open_at(int dir, std::string_view name, Role role, bool make, const std::filesystem::path& shown);
// The same for an absolute path, whose folders on the way there are followed as the system finds them.
Checked<Fd> open(const std::filesystem::path& path, Role role, bool make);

// The path of an open folder with every link resolved, as the kernel has it, while that path still leads to
// the same folder.
std::optional<std::filesystem::path> path_of(int fd);

}  // namespace corvinex::private_folder
