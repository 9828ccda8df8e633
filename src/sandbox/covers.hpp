// Files of secret names covered inside a started sandbox, after bubblewrap's own mounts. bubblewrap reads the
// whole mount table again for every mount it makes, so a file covered as one of its mounts costs more the
// more mounts came before it; a grant with thousands of such files would take seconds to start. Instead the
// sandbox's first program (corvinex-cover) hands its mount namespace to the program, which joins it from a
// process of its own, binds the empty cover read-only over each file and lets the first program go on to the
// relay. Nothing of the sandbox runs before the covers are in place, and nothing inside can remove them: they
// belong to a namespace whose owner the sandbox's processes have no capability in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::sandbox {

// Where the first program and the cover file appear inside the sandbox.
inline constexpr std::string_view kCoverInside = "/run/corvinex/cover";
inline constexpr std::string_view kCoverFileInside = "/run/corvinex/empty";

// Starts serving the cover requests of the sandboxes started from one command, each covering `files`. Answers
// the sandbox's end of the channel, which the command keeps open into bubblewrap and the first program takes
// as its argument; serving ends once every copy of that end has been closed. "Cannot start the sandbox" when
// the channel or its thread cannot be made.
Result<Fd> serve_covers(std::vector<std::string> files);

// The first program installed next to the running program, else the one of the build tree.
std::filesystem::path cover_program();

}  // namespace corvinex::sandbox
