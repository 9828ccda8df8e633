/*
 * Lays out probe programs along a search path and works out in advance what a script calling them
 * should log. For each case a planted program goes in the case's own folder and a real one of the
 * same name in a later folder, so the log tells whether that entry was still searched. The script
 * calls them in the order the expected text was built and writes the PATH line last.
 */
#include "support/planted_path.hpp"

#include <vector>

#include "support/temp_dir.hpp"

namespace corvinex::testing {
namespace {

namespace fs = std::filesystem;

// Starts the script's last line and so doubles as the sign that it has ended; the programs' notes
// do not contain it.
constexpr const char* kDone = "PATH=";

struct Case {
  std::string name;
  std::string entry;  // as the PATH holds it
  fs::path folder;    // where it leads from the child's working folder
  bool kept;
};

std::vector<Case> cases(const fs::path& root, const fs::path& child_folder, const fs::path& writable) {
  return {
      {"probe-relative", fs::relative(root / "relative", child_folder).string(), root / "relative", false},
      {"probe-empty", "", child_folder, false},
      {"probe-writable", (writable / "bin").string(), writable / "bin", false},
      {"probe-outside", (root / "outside").string(), root / "outside", true},
  };
}

// Runnable by anyone, so that a child started as another user finds it as it would be found.
void program(const fs::path& file, const std::string& note, const fs::path& runs) {
  // The paths stand in single quotes in the shell text, so they must not contain one.
  write_text(file, "#!/bin/sh\necho '" + note + "' >> '" + runs.string() + "'\n");
  fs::permissions(file, fs::perms(0755));
}

}  // namespace

PlantedPath::PlantedPath(const fs::path& root, const fs::path& child_folder, const fs::path& writable)
    : runs_(root / "runs") {
  const fs::path real = root / "real";
  std::string kept;
  for (const auto& c : cases(root, child_folder, writable)) {
    if (c.folder != "/") program(c.folder / c.name, "planted " + c.name, runs_);
    program(real / c.name, "real " + c.name, runs_);
    names_.push_back(c.name);
    // The empty entry adds only its colon, which leaves two colons in a row in the path.
    path_ += c.entry + ":";
    if (c.kept) kept += c.entry + ":";
    expected_ += (c.kept ? "planted " : "real ") + c.name + "\n";
  }
  write_text(runs_, "");
  // Set explicitly because the umask limits a new file's mode, and a child under another user has
  // to append here.
  fs::permissions(runs_, fs::perms(0666));
  const std::string rest = real.string() + ":/usr/bin:/bin";
  path_ += rest;
  // For example, the log should have "real probe-empty" but "planted probe-outside", then PATH=
  // with the outside folder, the real one, /usr/bin and /bin.
  expected_ += kDone + kept + rest + "\n";
}

std::string PlantedPath::script() const {
  std::string out = "#!/bin/sh\n";
  for (const auto& name : names_) out += name + "\n";
  return out + "printf '" + kDone + "%s\\n' \"$PATH\" >> '" + runs_.string() + "'\n";
}

std::optional<std::string> PlantedPath::runs() const {
  std::string text = read_text(runs_);
  if (text.find(kDone) == std::string::npos) return std::nullopt;
  return text;
}

std::string PlantedPath::expected() const {
  return expected_;
}

// The working folder belongs to the whole process, so other threads see the change too.
InFolder::InFolder(const fs::path& folder) : saved_(fs::current_path()) {
  fs::current_path(folder);
}

InFolder::~InFolder() {
  std::error_code ignored;
  // The form with an error code does not throw, as an exception leaving a destructor would end the
  // program.
  fs::current_path(saved_, ignored);
}

}  // namespace corvinex::testing
