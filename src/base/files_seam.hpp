// The call behind files::sync, for tests that must see which files and folders are synced and in which order,
// or make one sync fail. The program itself never replaces it.
#pragma once

namespace corvinex::files::seam {

using Sync = int (*)(int fd);

// Puts `sync` in the place of fsync (nullptr puts fsync back); gives the one it replaced.
Sync replace_sync(Sync sync);

}  // namespace corvinex::files::seam
