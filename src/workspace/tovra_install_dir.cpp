// Where the user's Claude folder is: CLAUDE_CONFIG_DIR as the login shell sets it, read once per process,
// and the harness workers' environment that points at the copy there.
#include <cstdlib>
#include <mutex>

#include "base/unicode.hpp"
#include "cli/login_shell.hpp"
#include "grants/grants.hpp"
#include "workspace/harness.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::tovra_install {

namespace {

bool blank(std::string_view raw) {
  for (char32_t c : unicode::decode(raw))
    if (!unicode::is_white_space(c)) return false;
  return true;
}

}  // namespace

bool placed(std::string_view path) {
  std::string_view rest;
  if (path.size() > 6 && path.substr(0, 7) == "agents/") {
    rest = path.substr(7);
  } else if (path.size() > 8 && path.substr(0, 9) == "commands/") {
    rest = path.substr(9);
  } else {
    return false;
  }
  return rest.find('/') == std::string_view::npos && rest.size() >= 3 && path.ends_with(".md");
}

namespace configured {

const std::optional<std::string>& asked() {
  static std::once_flag once;
  static std::optional<std::string> value;
  std::call_once(once, [] {
    // The login shell is asked first because the program, started from the desktop, may not carry the
    // variables the user's shell profile sets. Asked once for the whole process, from places that have no
    // grant store at hand, it is kept off the Corvinex folder only.
    auto home = sandbox::home();
    const auto writable = home ? sandbox::writable_in({}, *home) : std::vector<std::filesystem::path>{};
    value = connect::login_shell_var("CLAUDE_CONFIG_DIR", writable);
    if (value && value->empty()) value.reset();
    if (!value) {
      if (const char* own = std::getenv("CLAUDE_CONFIG_DIR")) value = std::string(own);
    }
  });
  return value;
}

}  // namespace configured

Result<std::filesystem::path> resolve_dir(const std::filesystem::path& home,
                                          const std::optional<std::string>& value) {
  if (!value || blank(*value)) return home / ".claude";
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return fail(std::string(kRelativeDir));
  return path;
}

Result<std::filesystem::path> claude_dir(const std::filesystem::path& home) {
  return resolve_dir(home, configured::asked());
}

Result<std::optional<std::filesystem::path>> configured_dir(const std::filesystem::path& home) {
  const auto& value = configured::asked();
  if (!value || blank(*value)) return std::optional<std::filesystem::path>();
  auto dir = TRY(resolve_dir(home, value));
  return std::optional<std::filesystem::path>(std::move(dir));
}

std::mutex& run_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace corvinex::tovra_install

namespace corvinex::harness {

Result<std::vector<std::pair<std::string, std::string>>> worker_env(const std::filesystem::path& home) {
  auto claude = TRY(tovra_install::claude_dir(home));
  return std::vector<std::pair<std::string, std::string>>{
      {"TOVRA_ROOT", (claude / tovra_install::kRootName).string()},
      {"TOVRA_WORKER", "1"},
      {"TOVRA_NO_AUTOBOOT", "1"},
      {"TOVRA_NO_OFFICE_AUTO", "1"},
      {"TOVRA_OFFICE", "0"},
  };
}

}  // namespace corvinex::harness
