/*
 * Derives the permissions and the standing grants from the command table, so a command's row
 * there, with its caller rule, decides what exists here. permissions() turns each row into
 * identifiers; authority() joins that list to the grants of the Local Agent commands.
 */
#include <algorithm>

#include "commands/dispatch.hpp"

namespace corvinex::dispatch {

namespace {

// "allow-terminal-open" for terminal_open.
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

bool local_agent(const Command& command) { return command.rule == Rule::LocalAgent; }

}  // namespace

std::vector<shell::acl::Permission> permissions() {
  std::vector<shell::acl::Permission> list;
  for (const Command& command : commands()) {
    list.push_back({permission_name("allow-", command.name), {std::string(command.name)}, {}});
    // The name goes into the second list here and the first above: denied and allowed commands.
    // Only a Local Agent command gets both entries.
    if (local_agent(command)) list.push_back({permission_name("deny-", command.name), {}, {std::string(command.name)}});
  }
  // Sorted by identifier, every "allow-" entry stands before every "deny-" one, whatever the
  // table's order.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
  return list;
}

std::shared_ptr<shell::acl::Authority> authority() {
  // The static grant of the Local Agent window: the label "agent" exactly, on the program's own pages only.
  std::vector<std::pair<std::string, shell::acl::Grant>> grants;
  for (const Command& command : commands())
    if (local_agent(command)) grants.push_back({std::string(command.name), shell::acl::Grant{{"agent"}, {}, true, {}}});
  std::sort(grants.begin(), grants.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return std::make_shared<shell::acl::Authority>(permissions(), std::move(grants));
}

}  // namespace corvinex::dispatch
