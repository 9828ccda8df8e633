// Initiatives and projects: the picker rows the Local Agent page lists and creates through the service, and
// the run's record of the names the service gave, which decides the scopes a session may start in.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "service/scope.hpp"
#include "shell/shell.hpp"

namespace corvinex::initiative {

inline constexpr std::string_view kInitiativesPath = "/api/suite/task/initiatives";
inline constexpr std::string_view kScratchId = "scratch";
// Names are cut to, and new names limited to, this many characters.
inline constexpr std::size_t kMaxNameChars = 200;

struct ProjectRow {
  std::string id;
  std::string name;
  bool operator==(const ProjectRow&) const = default;
};

struct InitiativeRow {
  std::string id;
  std::string name;
  std::vector<ProjectRow> projects;
  bool operator==(const InitiativeRow&) const = default;
};

struct Picker {
  std::vector<InitiativeRow> initiatives;
  bool can_create = false;
  ProjectRow scratch{"scratch", "Scratch"};
};

struct CreateRequest {
  std::string name;
};

// {"id", "name"}, {"id", "name", "projects"} and {"initiatives", "can_create", "scratch"}, keys in this
// order.
json::Ordered to_json(const ProjectRow& row);
json::Ordered to_json(const InitiativeRow& row);
json::Ordered to_json(const Picker& picker);

// An object with exactly the key "name" (a string), or a one-element array.
Result<CreateRequest> read_create_request(const json::Json& value);

// The names of the initiatives and projects the service listed or created during this run.
using Names = std::map<std::pair<ScopeKind, std::string>, std::string>;

// Managed state: the one record of names; it starts empty in every run.
struct Initiatives {
  Guarded<Names> names{"Initiatives unavailable"};
};

// An id of the form 8-4-4-4-12 in lower-case hexadecimal, or "scratch" when that is allowed.
bool valid_id(bool scratch_allowed, std::string_view id);
// The name without Unicode white space at its ends, when 1 to 200 characters without control characters.
Result<std::string> valid_name(std::string_view text);
// The name of a scope: "Scratch" for the project "scratch", otherwise what the record holds.
Result<std::string> known(const Names& names, const Scope& scope);
// Records the rows and their projects; `replace` empties the record first.
Result<void> remember(Initiatives& initiatives, const std::vector<InitiativeRow>& rows, bool replace);

// The service's list answer as the page's picker; answers it cannot use are dropped, never refused.
Picker parse_picker(const json::Json& answer);
// One initiative object of the service, or nothing when its id or name is unusable.
std::optional<InitiativeRow> parse_initiative(const json::Json& value);

// Page commands of the Local Agent window. Blocking (they make service calls): run them as tasks.
Result<json::Ordered> list_initiatives(shell::Window& caller, shell::App& app, Initiatives& initiatives);
Result<json::Ordered> create_initiative(shell::Window& caller, shell::App& app, Initiatives& initiatives,
                                        const CreateRequest& request);

}  // namespace corvinex::initiative
