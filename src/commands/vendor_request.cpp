/*
 * Turns the JSON argument of the vendor commands into typed records, or fails when its shape or
 * vendor does not fit.
 */
#include "commands/vendor_request.hpp"

namespace corvinex::connect {

Result<VendorRequest> read_vendor_request(const json::Json& value) {
  auto fields = json::record(value, {"vendor"});
  if (!fields) return fail("invalid request");
  Vendor vendor = TRY(read_vendor(*(*fields)[0]));
  return VendorRequest{vendor};
}

Result<KeyRequest> read_key_request(const json::Json& value) {
  auto fields = json::record(value, {"vendor", "key"});
  // The key's type is tested before it is read as a string below; an empty string passes.
  if (!fields || !(*fields)[1]->is_string()) return fail("invalid request");
  Vendor vendor = TRY(read_vendor(*(*fields)[0]));
  return KeyRequest{vendor, (*fields)[1]->get<std::string>()};
}

}  // namespace corvinex::connect
