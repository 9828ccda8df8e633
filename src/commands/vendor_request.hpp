// The request records of the page commands that name a vendor: Connect's card commands and the approval
// commands that act for one vendor.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex::connect {

// The record of connect_agent, open_sign_in, cancel_connect and clear_api_key: {"vendor"} or [vendor].
struct VendorRequest {
  Vendor vendor = Vendor::Claude;
};
// The record of set_api_key: {"vendor", "key"} or [vendor, key].
struct KeyRequest {
  Vendor vendor = Vendor::Claude;
  std::string key;
};
Result<VendorRequest> read_vendor_request(const json::Json& value);
Result<KeyRequest> read_key_request(const json::Json& value);

}  // namespace corvinex::connect
