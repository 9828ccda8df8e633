/*
 * Turns the service's JSON about initiatives and projects into checked rows, keeps a record of
 * their names, and hands the rows on as ordered JSON. Both page commands take the same course: the
 * guard on the calling window, one service call, parsing, remember, then to_json. A failure
 * returns at once, so a failed call leaves the record as it was. Listing replaces the record and
 * creating adds to it; known reads it to accept or refuse a scope.
 */
#include "service/initiative_list.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "service/initiative_api.hpp"
#include "shell/agent_caller.hpp"

namespace corvinex::initiative {

namespace {

constexpr std::string_view kBadName = "Give the initiative a name (up to 200 characters)";

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `limit` characters (Unicode scalar values) of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation_byte(text[i])) continue;
    // The cut lands on a character's first byte, so none is split: with limit 2, "aéb" (61 C3 A9
    // 62) counts 61 and C3, skips A9 and stops at 62, giving the first three bytes.
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// value[key] when value is an object holding it as a string.
const json::Json* string_member(const json::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return nullptr;
  return &*found;
}

std::optional<ProjectRow> parse_project(const json::Json& value) {
  const auto* id = string_member(value, "id");
  const auto* name = string_member(value, "name");
  // Passing false refuses the id "scratch", which stays reserved for the picker's own row.
  if (!id || !name || !valid_id(false, id->get_ref<const std::string&>())) return std::nullopt;
  return ProjectRow{id->get<std::string>(), first_chars(name->get_ref<const std::string&>(), kMaxNameChars)};
}

}  // namespace

json::Ordered to_json(const ProjectRow& row) {
  json::Ordered out = json::Ordered::object();
  out["id"] = row.id;
  out["name"] = row.name;
  return out;
}

json::Ordered to_json(const InitiativeRow& row) {
  json::Ordered out = json::Ordered::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["projects"] = json::Ordered::array();
  for (const auto& project : row.projects) out["projects"].push_back(to_json(project));
  return out;
}

json::Ordered to_json(const Picker& picker) {
  json::Ordered out = json::Ordered::object();
  out["initiatives"] = json::Ordered::array();
  for (const auto& row : picker.initiatives) out["initiatives"].push_back(to_json(row));
  out["can_create"] = picker.can_create;
  out["scratch"] = to_json(picker.scratch);
  return out;
}

Result<CreateRequest> read_create_request(const json::Json& value) {
  auto fields = json::record(value, {"name"});
  if (!fields) return fail("invalid request record");
  if (!(*fields)[0]->is_string()) return fail("invalid type for `name`, expected a string");
  return CreateRequest{(*fields)[0]->get<std::string>()};
}

bool valid_id(bool scratch_allowed, std::string_view id) {
  // Must come before the length test, which "scratch" would fail.
  if (scratch_allowed && id == kScratchId) return true;
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // The groups put dashes at 8, 13, 18 and 23 of 36 characters. Upper-case digits are refused,
    // so an id has one spelling as a key of the record.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> valid_name(std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  // Decoded so that the limit counts characters: 200 letters "é" take 400 bytes and still pass.
  // Trimming came first, so text of white space alone is empty here and refused.
  std::u32string chars = unicode::decode(trimmed);
  if (chars.empty() || chars.size() > kMaxNameChars ||
      std::any_of(chars.begin(), chars.end(), [](char32_t c) { return unicode::is_control(c); }))
    return fail(std::string(kBadName));
  return std::string(trimmed);
}

Result<std::string> known(const Names& names, const Scope& scope) {
  if (!valid_id(scope.kind == ScopeKind::Project, scope.id)) return fail("Choose an initiative or project");
  // Answered without the record, which gets no such project from the service because parse_project
  // refuses the id.
  if (scope.kind == ScopeKind::Project && scope.id == kScratchId) return std::string("Scratch");
  auto found = names.find({scope.kind, scope.id});
  if (found == names.end()) return fail("Choose an initiative or project from the list");
  return found->second;
}

Result<void> remember(Initiatives& initiatives, const std::vector<InitiativeRow>& rows, bool replace) {
  auto names = TRY(initiatives.names.lock());
  // Drops names the new list no longer holds; known then refuses those scopes.
  if (replace) names->clear();
  // The kind is part of the key, so an initiative and a project with equal ids keep separate
  // names.
  for (const auto& row : rows) {
    (*names)[{ScopeKind::Initiative, row.id}] = row.name;
    for (const auto& project : row.projects) (*names)[{ScopeKind::Project, project.id}] = project.name;
  }
  return ok();
}

Picker parse_picker(const json::Json& answer) {
  Picker picker;
  if (!answer.is_object()) return picker;
  if (auto list = answer.find("initiatives"); list != answer.end() && list->is_array()) {
    for (const auto& element : *list) {
      if (auto row = parse_initiative(element)) picker.initiatives.push_back(std::move(*row));
    }
  }
  // Creation stays off unless the answer has "can" with "manage" set to the boolean true.
  if (auto can = answer.find("can"); can != answer.end() && can->is_object()) {
    if (auto manage = can->find("manage"); manage != can->end() && manage->is_boolean())
      picker.can_create = manage->get<bool>();
  }
  return picker;
}

std::optional<InitiativeRow> parse_initiative(const json::Json& value) {
  const auto* id = string_member(value, "id");
  if (!id || !valid_id(false, id->get_ref<const std::string&>())) return std::nullopt;
  const auto* name = string_member(value, "name");
  if (!name) return std::nullopt;
  InitiativeRow row{
      id->get<std::string>(), first_chars(name->get_ref<const std::string&>(), kMaxNameChars), {}};
  // A missing or unusable list leaves the initiative without projects; one bad project is dropped
  // alone.
  if (auto projects = value.find("projects"); projects != value.end() && projects->is_array()) {
    for (const auto& element : *projects) {
      if (auto project = parse_project(element)) row.projects.push_back(std::move(*project));
    }
  }
  return row;
}

Result<json::Ordered> list_initiatives(shell::Window& caller, shell::App& app, Initiatives& initiatives) {
  TRY(agent::guard(caller));
  auto answer = TRY(api(app, kInitiativesPath));
  Picker picker = parse_picker(answer);
  // The list is taken as complete, so an answer without usable rows leaves only "scratch" known.
  TRY(remember(initiatives, picker.initiatives, true));
  return to_json(picker);
}

Result<json::Ordered> create_initiative(shell::Window& caller, shell::App& app, Initiatives& initiatives,
                                        const CreateRequest& request) {
  TRY(agent::guard(caller));
  std::string name = TRY(valid_name(request.name));
  json::Json body = json::Json::object();
  body["name"] = name;
  auto answer = TRY(api(app, kInitiativesPath, body));
  auto row = parse_initiative(answer);
  if (!row) return fail(std::string(kUnexpected));
  // Adds to the names already held. The recorded name is the one the service answered with, not
  // the one sent.
  TRY(remember(initiatives, {*row}, false));
  return to_json(*row);
}

}  // namespace corvinex::initiative
