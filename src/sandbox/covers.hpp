// What a launch's walk found to cover (files and folders of secret names, folders it could not read) covered
// inside the started sandbox, after bubblewrap's own mounts.
// bubblewrap reads the whole mount table again for every mount it makes, so a cover made as one of its mounts
// costs more the more mounts came before it; a grant with thousands of such files would take seconds to
// start. Instead the sandbox's first program (corvinex-cover) hands its mount namespace to the program, which
// joins it from a process of its own, puts a cover over each file and folder and lets the first program go on
// to the relay. Nothing of the sandbox runs before the covers are in place, and nothing inside can remove
// them: they belong to a namespace whose owner the sandbox's processes have no capability in.
//
// Each cover is put on what the walk of the launch found, not on whatever its path leads to by then: the path
// is opened without following a link, what it opens must be the file the walk found there (its device and
// inode), and the cover is bound onto that open file. Another launch with the same grant may have renamed a
// folder meanwhile; a cover that cannot be put in place so fails the launch rather than leave the file bare.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "sandbox/snapshot.hpp"

namespace corvinex::sandbox {

// Where the first program and the cover file appear inside the sandbox.
inline constexpr std::string_view kCoverInside = "/run/corvinex/cover";
inline constexpr std::string_view kCoverFileInside = "/run/corvinex/empty";

// One thing to cover: a file (covered by the empty, unreadable cover file) or a folder (covered by an empty,
// read-only file system), at its path as the walk found it.
struct Cover {
  enum class Kind : std::uint8_t { File, Folder };
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  Kind kind = Kind::File;
};

// Starts serving the cover requests of the sandboxes started from one command, each covering `covers` and
// then finding every folder of `listed` as the walk found it (sandbox/snapshot.hpp). Answers the sandbox's
// end of the channel, which the command keeps open into bubblewrap and the first program takes as its
// argument; serving ends once every copy of that end has been closed. A request that cannot be met is
// answered with the path and the reason, which the first program reports before it fails the launch. "Cannot
// start the sandbox" when the channel or its thread cannot be made.
Result<Fd> serve_covers(std::vector<Cover> covers, std::vector<ListedFolder> listed);

// The first program installed next to the running program, else the one of the build tree.
std::filesystem::path cover_program();

}  // namespace corvinex::sandbox
