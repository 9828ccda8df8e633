/*
 * Reads the log line by line and parses each line strictly on its own, so a broken line becomes
 * one "unreadable" entry and the entries after it keep their places.
 */
#include "support/audit_log.hpp"

#include <fstream>

#include "base/json.hpp"

namespace corvinex::testing {

std::vector<std::string> audit_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse_strict(line);
    // The checks run left to right, so a member is looked up only once the entry is known to be an
    // object containing it.
    const bool readable = entry && entry->is_object() && entry->contains("decision") &&
                          (*entry)["decision"].is_string() && entry->contains("class") &&
                          (*entry)["class"].is_string() && entry->contains("command") &&
                          (*entry)["command"].is_string();
    out.push_back(readable
                      ? (*entry)["decision"].get<std::string>() + " " + (*entry)["class"].get<std::string>() +
                            " " + (*entry)["command"].get<std::string>()
                      : "unreadable");
  }
  return out;
}

}  // namespace corvinex::testing
