#include "connect/neighbours.hpp"

#include <string.h>

#include "shell/shell.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::connect {

void Secret::wipe() {
  // The bytes are overwritten in place, where the compiler cannot drop the write as dead.
  if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

Neighbours default_neighbours() {
  Neighbours out;
  out.configured_dir = tovra_install::configured_dir;
  out.follow_harness = tovra_install::follow;
  return out;
}

const Neighbours& neighbours(const shell::App& app) {
  static const Neighbours defaults = default_neighbours();
  const Neighbours* registered = app.try_state<Neighbours>();
  return registered ? *registered : defaults;
}

std::string api_key_service(Vendor vendor) {
  return "io.corvinex.pintel.agent-key." + std::string(json_name(vendor));
}

}  // namespace corvinex::connect
