/*
 * Builds a JSON list of agents from the service's answers and puts it in place as one complete
 * file. write_customisations asks for the profile list, then for each usable agent, and reduces
 * every record to the same four members before handing the result to save_agents. That function
 * checks .tovra, obtains a stage with held folder descriptors, and lets swap_roster write, rename
 * and verify the file. Trouble with the service still produces a roster; only trouble with saving
 * it is returned as a failure.
 */
#include "workspace/initiative_roster.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "cli/transcript.hpp"
#include "service/initiative_api.hpp"
#include "service/initiative_list.hpp"
#include "workspace/harness.hpp"

namespace corvinex::initiative {

namespace nofollow = harness::nofollow;

namespace {

constexpr std::string_view kRosterName = "agents.json";

// A record that is not an object, such as the null passed for an answer without an agent, also
// gives null, so each entry keeps all its members.
json::Json cleaned(const json::Json& record, const char* key, std::size_t max) {
  if (!record.is_object()) return nullptr;
  auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return nullptr;
  return transcript::clean(found->get_ref<const std::string&>(), max);
}

// Writes the staged file and renames it from the held .staging folder into the held .tovra folder, then
// checks that the name now holds the very file written.
Result<void> swap_roster(const harness::Stage& stage, const std::string& text) {
  auto file = nofollow::create(stage.staging.get(), stage.name);
  if (!file || !files::write_all(file->get(), text)) return fail(std::string(kCannotSaveAgents));
  // The identity is taken from the open descriptor, not from the name, so it is that of the file
  // actually written. A rename keeps device and inode, which makes the comparison below possible.
  auto written = nofollow::id_of(file->get());
  if (!written) return fail(std::string(kCannotSaveAgents));
  // The rename acts on whatever holds the staged name at that moment. It replaces an old roster in
  // one step, so a reader finds the old file or the new one, not a half-written one.
  if (!nofollow::rename(stage.staging.get(), stage.name, stage.folder.get(), kRosterName))
    return fail(std::string(kCannotSaveAgents));
  auto placed = nofollow::id(stage.folder.get(), kRosterName);
  if (!placed) return fail(std::string(kCannotSaveAgents));
  // If inode 50 was written but agents.json now shows inode 77, another file took the name; it is
  // removed and the save fails.
  if (!(*placed == *written)) {
    (void)nofollow::unlink(stage.folder.get(), kRosterName);
    return fail(std::string(kAgentsSwapped));
  }
  return {};
}

// One GET to the service, each with its own cookies and the caller's time limit.
Result<json::Json> get(shell::App& app, const std::string& path, std::chrono::milliseconds limit) {
  auto session = TRY(ApiSession::create(app, path, limit));
  return session.request(http::Method::Get, path);
}

}  // namespace

json::Json agent_entry(std::string_view id, const json::Json& record) {
  json::Json entry = json::Json::object();
  entry["id"] = std::string(id);
  entry["name"] = cleaned(record, "name", 200);
  entry["description"] = cleaned(record, "description", 2000);
  entry["persona"] = cleaned(record, "persona", 8000);
  return entry;
}

Result<void> save_agents(const std::filesystem::path& scope, const json::Json& roster) {
  const auto tovra = scope / ".tovra";
  struct stat st {};
  // The harness installation made .tovra; a link there, wherever it points, is refused.
  if (::lstat(tovra.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(std::string(harness::kTovraNotPlain));
  auto stage = TRY(harness::stage(tovra, "agents-"));
  // Without the replace handler, dump would throw on invalid UTF-8; with it, bad bytes become the
  // replacement character. Other non-ASCII text is written as it is.
  const std::string text = roster.dump(2, ' ', false, json::Json::error_handler_t::replace);
  // The result is kept so that the staged file is removed after a failure too. After a successful
  // rename the name is normally gone, and the failed unlink is ignored.
  auto saved = swap_roster(stage, text);
  (void)nofollow::unlink(stage.staging.get(), stage.name);
  return saved;
}

Result<void> write_customisations(shell::App& app, const std::filesystem::path& scope,
                                  std::chrono::milliseconds limit) {
  json::Json roster = json::Json::object();
  auto profiles = get(app, std::string(kProfilesPath), limit);
  // A failed list request is not returned as a failure: the file gets an empty list and the error
  // text, and the caller sees only whether saving worked.
  if (!profiles) {
    roster["agents"] = json::Json::array();
    roster["error"] = profiles.error();
    return save_agents(scope, roster);
  }
  json::Json entries = json::Json::array();
  // Stays null when the answer has another shape, which gives an empty list without an "error"
  // member.
  const json::Json* list = nullptr;
  if (profiles->is_object()) {
    auto found = profiles->find("profiles");
    if (found != profiles->end() && found->is_array()) list = &*found;
  }
  if (list) {
    std::size_t considered = 0;
    for (const auto& element : *list) {
      // The count rises before the checks below, so skipped elements use it up too: with 40
      // profiles, the 33rd ends the loop.
      if (considered++ == kMaxAgents) break;
      const json::Json* id = element.is_object() && element.contains("id") ? &element["id"] : nullptr;
      // The id is appended to the request path, so an element whose id is not valid is skipped
      // before any request is made.
      if (!id || !id->is_string() || !valid_id(false, id->get_ref<const std::string&>())) continue;
      const std::string& agent_id = id->get_ref<const std::string&>();
      auto agent = get(app, std::string(kAgentPath) + agent_id, limit);
      // A failed request falls back on the element from the list. An answer that came but holds no
      // "agent" gives a null record, so the entry has its id and three nulls.
      json::Json record = element;
      if (agent) {
        record = nullptr;
        if (agent->is_object())
          if (auto found = agent->find("agent"); found != agent->end()) record = *found;
      }
      entries.push_back(agent_entry(agent_id, record));
    }
  }
  roster["agents"] = std::move(entries);
  return save_agents(scope, roster);
}

}  // namespace corvinex::initiative
