/*
 * Keeps two kinds of secrets in the system keychain: the terminal allow key, made of an HMAC key
 * and a device id, and one API key per vendor. load_allow_key holds the rules for finding,
 * upgrading, moving and creating the allow key, and reaches storage only through the AllowStore it
 * is given. Keychain is the store that forwards to the native wrappers, which turn names into C
 * strings and pass status numbers back. terminal_allow_key joins these under a process-wide lock,
 * so that two callers cannot each create a key.
 */
#include "approval/keychain.hpp"

#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace corvinex::keychain {

namespace {

std::string status_message(const char* what, std::int32_t status) {
  return std::string(what) + " (error " + std::to_string(status) + ")";
}

// The copy gives the C functions a terminated string, which a string_view does not promise. An
// embedded NUL would cut the name short and address a different item, so it stops the program.
std::string c_text(std::string_view text, const char* what) {
  if (text.find('\0') != std::string_view::npos) {
    // Names are the program's own constants; a NUL here is a fault of the program, not of its input.
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return std::string(text);
}

void note_stale_copy(AllowStore& store, std::int32_t status) {
  // The exchange makes the first caller alone write the log line. The flag also stops
  // load_allow_key from trying the cleanup again on later loads.
  if (store.delete_gave_up().exchange(true)) return;
  log::line("",
            "terminal allow key: left a stale copy in the file keychain after cleanup failed (OSStatus " +
                std::to_string(status) + ")");
}

std::mutex& load_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// ---- The allow key ----

std::string AllowKey::device_id() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < device.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 digits and 4 hyphens make
    // the 36 reserved. A byte 0xA7 becomes "a7".
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kDigits[device[i] >> 4];
    id += kDigits[device[i] & 0x0F];
  }
  return id;
}

// The stored layout: the HMAC key in bytes 0 to 31, the device in 32 to 47. decode_allow_key
// splits at the same place, so the two must change together.
std::array<std::uint8_t, 48> AllowKey::bytes() const {
  std::array<std::uint8_t, 48> out{};
  std::copy(hmac_key.begin(), hmac_key.end(), out.begin());
  std::copy(device.begin(), device.end(), out.begin() + 32);
  return out;
}

std::array<std::uint8_t, 16> new_device(Random& random) {
  std::array<std::uint8_t, 16> device{};
  random.fill(device);
  // Sets the version and variant bits of a random (version 4) UUID and leaves the other bits
  // random: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  device[6] = static_cast<std::uint8_t>((device[6] & 0x0F) | 0x40);
  device[8] = static_cast<std::uint8_t>((device[8] & 0x3F) | 0x80);
  return device;
}

Result<DecodedKey> decode_allow_key(std::span<const std::uint8_t> bytes, Random& random) {
  DecodedKey decoded;
  if (bytes.size() == 48) {
    std::copy(bytes.begin(), bytes.begin() + 32, decoded.key.hmac_key.begin());
    std::copy(bytes.begin() + 32, bytes.end(), decoded.key.device.begin());
    return decoded;
  }
  // A 32-byte item holds the HMAC key alone. It gets a new device here, and `rewrite` tells the
  // caller to save the result; otherwise each load would yield a different device id.
  if (bytes.size() == 32) {
    std::copy(bytes.begin(), bytes.end(), decoded.key.hmac_key.begin());
    decoded.key.device = new_device(random);
    decoded.rewrite = true;
    return decoded;
  }
  // Any other size is an error and not a missing key, so a damaged item is never quietly replaced
  // by a new one.
  return fail("The terminal allow key in the keychain has an unexpected size (" + std::to_string(bytes.size()) +
              " bytes)");
}

Result<std::optional<AllowKey>> load_allow_key(AllowStore& store, const std::optional<std::string>& group,
                                               bool create, Random& random) {
  const std::string_view service = kAllowKeyService;
  auto save = [&](const AllowKey& key) -> Result<void> {
    auto bytes = key.bytes();
    std::int32_t status = store.write(service, group, bytes, kAllowKeyLabel);
    if (status != 0) return fail(status_message("Could not save to the keychain", status));
    return ok();
  };

  // Three outcomes: a status is an error, bytes are the key, and not found goes on to the older
  // copy or to creation. A read error must not count as not found, or a new key could overwrite
  // one that exists.
  ReadAnswer found = store.read(service, group);
  if (auto* status = std::get_if<std::int32_t>(&found))
    return fail(status_message("Could not read the keychain", *status));
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&found)) {
    auto decoded = TRY(decode_allow_key(*bytes, random));
    // A failed save fails the load, so a device id that was not stored is never handed out.
    if (decoded.rewrite) TRY(save(decoded.key));
    // With the key already under the group, a copy in the file keychain is surplus. Removal is
    // tried at each load until one attempt fails; that failure is logged but does not cost the
    // caller the key.
    if (group && !store.delete_gave_up().load()) {
      std::int32_t status = store.delete_file_copy(service);
      if (status != 0) note_stale_copy(store, status);
    }
    return std::optional<AllowKey>(decoded.key);
  }

  if (group) {
    // An older copy may still sit in the file keychain: move it under the group.
    ReadAnswer older = store.read(service, std::nullopt);
    if (auto* status = std::get_if<std::int32_t>(&older))
      return fail(status_message("Could not read the keychain", *status));
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&older)) {
      auto decoded = TRY(decode_allow_key(*bytes, random));
      // Saved under the group before the old copy is deleted, so a failure between the two steps
      // leaves at least one copy.
      TRY(save(decoded.key));
      std::int32_t status = store.delete_file_copy(service);
      // Only these three statuses give up for good. After another failure the flag stays clear,
      // and the next load, which finds the key under the group, tries the removal again.
      if (status == kInteractionNotAllowed || status == kAuthFailed || status == kUserCanceled)
        note_stale_copy(store, status);
      return std::optional<AllowKey>(decoded.key);
    }
  }

  // Without `create`, a missing key is a successful empty answer and nothing is written.
  if (!create) return std::optional<AllowKey>();
  AllowKey key;
  random.fill(key.hmac_key);
  key.device = new_device(random);
  // The key is returned only once it is stored; one that was lost could not be matched by later
  // loads.
  TRY(save(key));
  return std::optional<AllowKey>(key);
}

// ---- The keychain store ----

ReadAnswer Keychain::read(std::string_view service, const std::optional<std::string>& group) {
  return native::read(service, group);
}

std::int32_t Keychain::write(std::string_view service, const std::optional<std::string>& group,
                             std::span<const std::uint8_t> bytes, std::string_view label) {
  return native::set(service, group, bytes, label);
}

std::int32_t Keychain::delete_file_copy(std::string_view service) {
  // No group selects the file keychain, so this cannot remove the item kept under the access
  // group.
  return native::remove(service, std::nullopt);
}

std::atomic<bool>& Keychain::delete_gave_up() {
  // Static because terminal_allow_key makes a new Keychain at each call; a member would forget
  // that the cleanup had given up.
  static std::atomic<bool> gave_up{false};
  return gave_up;
}

const std::optional<std::string>& allow_group() {
  // Asked once per process, and an answer of no group is kept as well.
  static const std::optional<std::string> group = native::access_group();
  return group;
}

Result<std::optional<AllowKey>> terminal_allow_key(bool create) {
  // Held over the whole read, move and create sequence, not just the write, since the decision to
  // create rests on the read.
  std::lock_guard lock(load_lock());
  Keychain keychain;
  return load_allow_key(keychain, allow_group(), create);
}

// ---- API keys ----

std::string api_key_service(Vendor vendor) {
  return "io.corvinex.pintel.agent-key." + std::string(json_name(vendor));
}

Result<void> set_api_key(Vendor vendor, std::string key) {
  std::int32_t status =
      native::set(api_key_service(vendor), std::nullopt,
                  std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), kApiKeyLabel);
  // Wipes this function's copy before the status is looked at, so a failed save clears it too.
  // explicit_bzero is used because a plain memset of a dying string may be optimized away.
  if (!key.empty()) ::explicit_bzero(key.data(), key.size());
  if (status != 0) return fail(status_message("Could not save the key to the keychain", status));
  return ok();
}

Result<void> delete_api_key(Vendor vendor) {
  std::int32_t status = native::remove(api_key_service(vendor), std::nullopt);
  if (status != 0) return fail(status_message("Could not remove the key from the keychain", status));
  return ok();
}

// ---- Native wrappers ----

namespace native {

namespace {

// Owns the strings whose pointers go to the C functions, so it must outlive the call. A null group
// pointer stands for no access group.
struct Names {
  std::string service;
  std::optional<std::string> group;
  const char* group_or_null() const { return group ? group->c_str() : nullptr; }
};

Names names(std::string_view service, const std::optional<std::string>& group) {
  Names out{c_text(service, "service name has no NUL"), std::nullopt};
  if (group) out.group = c_text(*group, "access group has no NUL");
  return out;
}

}  // namespace

ReadAnswer read(std::string_view service, const std::optional<std::string>& group) {
  Names n = names(service, group);
  // 48 bytes is the longest form decode_allow_key accepts. The resize below trims to the reported
  // length, so a 32-byte item arrives as 32 bytes and is recognized by its size.
  std::vector<std::uint8_t> buffer(48);
  std::ptrdiff_t length = 0;
  std::int32_t status = corvinex_keychain_get(n.service.c_str(), n.group_or_null(), buffer.data(),
                                              static_cast<std::ptrdiff_t>(buffer.size()), &length);
  if (status == kNotFound) return NotFound{};
  if (status != 0) return status;
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::int32_t set(std::string_view service, const std::optional<std::string>& group,
                 std::span<const std::uint8_t> bytes, std::string_view label) {
  Names n = names(service, group);
  std::string label_text(label);
  return corvinex_keychain_set(n.service.c_str(), n.group_or_null(), bytes.data(), bytes.size(),
                               label_text.c_str());
}

std::int32_t remove(std::string_view service, const std::optional<std::string>& group) {
  Names n = names(service, group);
  return corvinex_keychain_delete(n.service.c_str(), n.group_or_null());
}

bool exists(std::string_view service, const std::optional<std::string>& group) {
  Names n = names(service, group);
  // True only for status 0; every other status, not just not found, answers false.
  return corvinex_keychain_exists(n.service.c_str(), n.group_or_null()) == 0;
}

std::optional<std::string> access_group() {
  char buffer[256];
  std::ptrdiff_t length = corvinex_keychain_access_group(buffer, static_cast<std::ptrdiff_t>(sizeof buffer));
  // A length equal to the buffer size is refused along with larger ones, so 255 bytes is the
  // longest group accepted. Zero, negative or badly encoded answers also mean no group, and
  // load_allow_key then works without one.
  if (length <= 0 || length >= static_cast<std::ptrdiff_t>(sizeof buffer)) return std::nullopt;
  std::string group(buffer, static_cast<std::size_t>(length));
  if (!unicode::valid_utf8(group)) return std::nullopt;
  return group;
}

}  // namespace native

}  // namespace corvinex::keychain
