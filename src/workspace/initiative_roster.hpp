// The agent roster: the user's agents as the service describes them, written into a scope's
// .tovra/agents.json for the session to read as data. Staged and swapped in through held descriptors, since
// agents write there.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "service/initiative_api.hpp"
#include "shell/shell.hpp"

namespace corvinex::initiative {

inline constexpr std::string_view kProfilesPath = "/api/suite/agents/profiles";
inline constexpr std::string_view kAgentPath = "/api/suite/agents/";
// Only this many profiles are considered, whether or not they are usable.
inline constexpr std::size_t kMaxAgents = 32;
inline constexpr std::string_view kCannotSaveAgents = "Cannot save agent customisations";
inline constexpr std::string_view kAgentsSwapped = "Agent customisations were swapped before they were saved";

// {"description", "id", "name", "persona"}: each text member of `record` cleaned (200, 2000 and 8000
// characters for name, description and persona), null when absent or not text.
json::Json agent_entry(std::string_view id, const json::Json& record);
// Writes `roster` as scope/.tovra/agents.json (pretty, sorted keys, no final line feed).
Result<void> save_agents(const std::filesystem::path& scope, const json::Json& roster);
// Fetches the profiles and each agent (one request after another) and saves the roster; a failed profiles
// request is recorded in the file's "error". Blocking: run it off the main thread. `limit` bounds each
// request.
Result<void> write_customisations(shell::App& app, const std::filesystem::path& scope,
                                  std::chrono::milliseconds limit = kRequestLimit);

}  // namespace corvinex::initiative
