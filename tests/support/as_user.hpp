// Runs a piece of a test as the unprivileged user "nobody" in a forked child, so that permission refusals
// are real even when the tests run as root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace corvinex::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Forks; the child runs `body` and sends back its text, so that whatever the body changes in the process
// (user, limits, signals) stays in the child. Gives the text, or "child failed: ..." when the child could not
// run it.
std::string run_in_child(const std::function<std::string()>& body);
// The same, with the child dropped to nobody first (when running as root).
std::string run_as_nobody(const std::function<std::string()>& body);

// Changes the owner of a path (without following a link) to nobody; false when that is not allowed.
bool chown_nobody(const std::string& path);

// A new folder of exactly `mode`, or a new link to `target`, owned by `owner` (root or nobody, with that
// account's group); only root can give one to another account. False when it cannot be made so.
bool make_folder_of(const std::string& path, mode_t mode, uid_t owner);
bool make_link_of(const std::string& path, const std::string& target, uid_t owner);

}  // namespace corvinex::testing
