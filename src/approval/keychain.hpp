// The application's keychain items: the terminal allow key that signs saved terminal allows, and one agent API
// key per vendor CLI; names, places and byte layouts, over the native layer's Secret Service items.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"
#include "corvinex.h"

namespace corvinex::keychain {

inline constexpr std::string_view kAllowKeyService = "io.corvinex.pintel.terminal-allow-key";
inline constexpr std::string_view kAllowKeyLabel = "Corvinex terminal allow key";
inline constexpr std::string_view kApiKeyLabel = "Corvinex agent API key";

// Keychain statuses.
inline constexpr std::int32_t kNotFound = -25300;
inline constexpr std::int32_t kBadParameter = -50;
inline constexpr std::int32_t kUserCanceled = -128;
inline constexpr std::int32_t kInteractionNotAllowed = -25308;
inline constexpr std::int32_t kAuthFailed = -25293;
inline constexpr std::int32_t kNoSecretService = CORVINEX_KEYCHAIN_UNAVAILABLE;

// The terminal allow key: stored as these 48 bytes, `hmac_key` first.
struct AllowKey {
  std::array<std::uint8_t, 32> hmac_key{};
  std::array<std::uint8_t, 16> device{};

  // The device bytes as a lower-case UUID text (8-4-4-4-12), as the service knows this device.
  std::string device_id() const;
  std::array<std::uint8_t, 48> bytes() const;
  bool operator==(const AllowKey&) const = default;
};

// 16 random device bytes with the version-4 UUID bits set.
std::array<std::uint8_t, 16> new_device(Random& random = system_random());

struct DecodedKey {
  AllowKey key;
  bool rewrite = false;  // an older 32-byte item: write the 48-byte form back
};
// 48 bytes give the key; 32 bytes give that HMAC key with new device bytes and rewrite set; any other length
// fails with "The terminal allow key in the keychain has an unexpected size ({} bytes)".
Result<DecodedKey> decode_allow_key(std::span<const std::uint8_t> bytes, Random& random = system_random());

struct NotFound {
  bool operator==(const NotFound&) const = default;
};
// A read: nothing stored, the bytes, or a failure status.
using ReadAnswer = std::variant<NotFound, std::vector<std::uint8_t>, std::int32_t>;

// Where the allow key is kept; the keychain is the one real store, tests use one in memory.
class AllowStore {
 public:
  virtual ~AllowStore() = default;
  virtual ReadAnswer read(std::string_view service, const std::optional<std::string>& group) = 0;
  virtual std::int32_t write(std::string_view service, const std::optional<std::string>& group,
                             std::span<const std::uint8_t> bytes, std::string_view label) = 0;
  // Deletes the item from the file keychain (no group); an absent item answers 0.
  virtual std::int32_t delete_file_copy(std::string_view service) = 0;
  // Set once the clean-up of an older file-keychain copy failed; it is then not tried again.
  virtual std::atomic<bool>& delete_gave_up() = 0;
};

// The keychain through the native layer; its give-up flag is the process's.
class Keychain final : public AllowStore {
 public:
  ReadAnswer read(std::string_view service, const std::optional<std::string>& group) override;
  std::int32_t write(std::string_view service, const std::optional<std::string>& group,
                     std::span<const std::uint8_t> bytes, std::string_view label) override;
  std::int32_t delete_file_copy(std::string_view service) override;
  std::atomic<bool>& delete_gave_up() override;
};

// Loads the allow key from `store` under `group` (moving an older file-keychain copy into the group); with
// `create`, makes and stores one when none exists. None without create when nothing is stored.
Result<std::optional<AllowKey>> load_allow_key(AllowStore& store, const std::optional<std::string>& group,
                                               bool create, Random& random = system_random());
// The process's access group, asked once; none when the process has none.
const std::optional<std::string>& allow_group();
// load_allow_key over the keychain with allow_group(), one load at a time in the process.
Result<std::optional<AllowKey>> terminal_allow_key(bool create);

// "io.corvinex.pintel.agent-key." and the vendor's lower-case name.
std::string api_key_service(Vendor vendor);
// Stores the key text as the vendor's API-key item in the file keychain (replacing the data of an existing
// item); the text is wiped afterwards.
Result<void> set_api_key(Vendor vendor, std::string key);
// Deletes the vendor's API-key item; an absent item counts as deleted.
Result<void> delete_api_key(Vendor vendor);

// Thin wrappers over the native layer. A NUL inside a service or group is a programming error that ends the
// program.
namespace native {
// Up to 48 bytes; a larger item answers status -50.
ReadAnswer read(std::string_view service, const std::optional<std::string>& group);
std::int32_t set(std::string_view service, const std::optional<std::string>& group,
                 std::span<const std::uint8_t> bytes, std::string_view label);
// An absent item answers 0.
std::int32_t remove(std::string_view service, const std::optional<std::string>& group);
// True only when the item is there; absence and every failure give false.
bool exists(std::string_view service, const std::optional<std::string>& group);
std::optional<std::string> access_group();
}  // namespace native

}  // namespace corvinex::keychain
