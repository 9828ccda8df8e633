#include "connect/neighbours.hpp"

#include <string.h>

#include "shell/shell.hpp"

namespace corvinex::connect {

void Secret::wipe() {
  // The bytes are overwritten in place, where the compiler cannot drop the write as dead.
  if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

const Neighbours& neighbours(const shell::App& app) {
  static const Neighbours none;
  const Neighbours* registered = app.try_state<Neighbours>();
  return registered ? *registered : none;
}

std::string api_key_service(Vendor vendor) {
  return "io.corvinex.pintel.agent-key." + std::string(json_name(vendor));
}

}  // namespace corvinex::connect
