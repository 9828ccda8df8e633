// Preparing a scope's folder for an agent session (its fixed subfolders, the link that sends the Claude CLI's
// transcripts to the visible "transcripts" folder, and what the session may not see), and onboarding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "grants/isolation.hpp"
#include "service/scope.hpp"
#include "shell/shell.hpp"

namespace corvinex::approval {
struct Approvals;
}
namespace corvinex::dispatch {
class Dispatcher;
}
namespace corvinex::runtime {
class Runtime;
}

namespace corvinex::initiative {

inline constexpr std::string_view kChooseScope = "Choose an initiative or project";
inline constexpr std::string_view kNoHome = "No home folder";
inline constexpr std::string_view kCannotLink = "Cannot link the transcripts folder";
inline constexpr std::string_view kCannotResetLink = "Cannot reset the transcripts link";
inline constexpr std::string_view kHasHistory =
    "Claude already has history for this initiative's folder; move it aside first";

// A scope ready for a session: its name and what the sandbox needs.
struct Prepared {
  std::string name;
  sandbox::Scoped scoped;
};

// The name the Claude CLI gives a working folder's data folder: every character but an ASCII letter or digit
// becomes one "-" (invalid UTF-8 counts as one replacement character per bad sequence).
std::string claude_slug(const std::filesystem::path& path);

// Makes or verifies home/Corvinex (a grant of its own when new), its "Initiatives" and "Projects/scratch";
// gives the root's canonical path or the walk's detail text.
Result<std::filesystem::path> onboard_at(const std::filesystem::path& home,
                                         const std::vector<std::filesystem::path>& writable);
// The page command "onboard": the root's canonical path as text, with the root seeded as a read-write grant.
Result<json::Ordered> onboard(shell::Window& caller, shell::App& app, approval::Approvals& approvals);

// Makes or verifies the scope's folders and transcripts link and gives the session's Scoped record.
Result<sandbox::Scoped> prepare_at(const std::filesystem::path& home,
                                   const std::vector<std::filesystem::path>& writable, const Scope& scope);
// prepare_at for the running program, with the scope's name as the Initiatives record knows it. Blocking.
Result<Prepared> prepare(shell::App& app, const Scope& scope);

// Registers "onboard" (answered at once; needs the Approvals state).
Result<void> register_onboard(dispatch::Dispatcher& dispatcher);
// Registers the workspace's Local Agent commands: "onboard" and the initiative picker's "list_initiatives"
// and "create_initiative", which run on the runtime's blocking pool. `runtime` outlives the dispatcher.
// Start-up calls this once.
Result<void> register_commands(dispatch::Dispatcher& dispatcher, runtime::Runtime& runtime);

}  // namespace corvinex::initiative
