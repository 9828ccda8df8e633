// The approval audit log as the tests read it back: one short line per entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvinex::testing {

// The entries of the audit log `file` as "decision class command", in order ("unreadable" for a line that is
// not an entry); none when there is no file.
std::vector<std::string> audit_lines(const std::filesystem::path& file);

}  // namespace corvinex::testing
