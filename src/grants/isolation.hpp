// What one agent session may not reach (the other scopes, the user's own vendor state) and the private
// vendor folder it gets instead; the workspace fills it when it prepares a scope, the launch consumes it.
#pragma once

#include <filesystem>
#include <vector>

namespace corvinex::sandbox {

// All paths are absolute; the lists keep their order, which the profile text reproduces.
struct Isolation {
  // Neither readable nor writable, except below a visible path.
  std::vector<std::filesystem::path> hidden;
  // Inside hidden paths yet reachable: the session's scope folder.
  std::vector<std::filesystem::path> visible;
  // Readable but not writable: the scope's ".tovra" "harness", "agents.json" and ".staging".
  std::vector<std::filesystem::path> read_only;
  // The scope's ".tovra"/"claude": the CLI's configuration folder, exempt from the private-state denials.
  std::filesystem::path private_dir;

  bool operator==(const Isolation&) const = default;
};

// What the agent sessions hand to the sandboxed launch: the session's working folder and its isolation.
struct Scoped {
  std::filesystem::path working_folder;
  Isolation isolation;

  bool operator==(const Scoped&) const = default;
};

}  // namespace corvinex::sandbox
