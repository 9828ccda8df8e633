// Environment variables changed for one test and put back when it ends, and a temporary home folder that
// HOME and the XDG folders point into, so that nothing a test starts reads or writes the real home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvinex::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// HOME, and XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME at their usual places inside
// it, in a fresh temporary folder; XDG_RUNTIME_DIR in a private folder of its own beside it.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& runtime() const { return runtime_.path(); }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  TempDir runtime_;
  ScopedEnv env_;
};

}  // namespace corvinex::testing
