/*
 * Each change to a variable first records its old value, or that it had none, and the destructor
 * replays the records. TempHome builds on this to point HOME and the XDG variables into temporary
 * folders. Its ScopedEnv is declared after those folders and so is destroyed before them, which
 * puts the variables back first.
 */
#include "support/scoped_env.hpp"

#include <stdlib.h>

#include <utility>

namespace corvinex::testing {

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable changed twice ends with its value from before the test.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::save(const std::string& name) {
  // The setenv or unsetenv that follows may invalidate this pointer, hence the copy. A variable
  // set to an empty string is saved as a value, not as unset.
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

TempHome::TempHome() {
  env_.set("HOME", dir_.path().string());
  const std::pair<const char*, const char*> xdg[] = {{"XDG_CONFIG_HOME", ".config"},
                                                     {"XDG_DATA_HOME", ".local/share"},
                                                     {"XDG_CACHE_HOME", ".cache"},
                                                     {"XDG_STATE_HOME", ".local/state"}};
  for (const auto& [name, folder] : xdg) {
    std::filesystem::create_directories(dir_ / folder);
    env_.set(name, (dir_ / folder).string());
  }
  env_.set("XDG_RUNTIME_DIR", runtime_.path().string());
}

}  // namespace corvinex::testing
