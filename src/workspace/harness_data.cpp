// The shipped harness's build-time constants.
#include "corvinex_harness_data.hpp"
#include "workspace/harness.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::harness {

std::string_view description() {
  return built::kDescription;
}
std::string_view expected_digest() {
  return built::kDigest;
}

}  // namespace corvinex::harness

namespace corvinex::tovra_install {

std::string_view tovra_sha() {
  return harness::built::kTovraSha;
}

}  // namespace corvinex::tovra_install
