// The terminal allow key's loading rules over an in-memory store: where an item is found, moved, rewritten
// and created, what fails, and the one-time clean-up report.
#include "approval/keychain.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace corvinex::keychain {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes stored_bytes(const AllowKey& key) {
  auto bytes = key.bytes();
  return Bytes(bytes.begin(), bytes.end());
}
using Place = std::optional<std::string>;  // an access group, or none for the file keychain

// Counts up from a seed, so drawn keys are known to the test.
class CountingRandom final : public Random {
 public:
  explicit CountingRandom(std::uint8_t seed) : next_(seed) {}
  // The counter runs on from call to call and wraps to 0 after 255, so two draws in a row differ.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = next_++;
  }

 private:
  std::uint8_t next_;
};

// Keeps items by place. The status fields force failures, and the counters include failed
// attempts, because the tests must tell a call that was refused from one that was not made.
class MemoryStore final : public AllowStore {
 public:
  std::map<Place, Bytes> items;
  // A place listed here answers with its status even if it also holds an item.
  std::map<Place, std::int32_t> read_status;
  std::int32_t write_status = 0;
  std::int32_t delete_status = 0;
  int writes = 0;
  int deletes = 0;
  // Handed out by reference, so what the loading code sets here lasts from one load to the next,
  // and each new store starts afresh.
  std::atomic<bool> gave_up{false};

  ReadAnswer read(std::string_view service, const Place& group) override {
    EXPECT_EQ(service, kAllowKeyService);
    if (auto status = read_status.find(group); status != read_status.end()) return status->second;
    auto found = items.find(group);
    if (found == items.end()) return NotFound{};
    return found->second;
  }
  std::int32_t write(std::string_view service, const Place& group, std::span<const std::uint8_t> bytes,
                     std::string_view label) override {
    EXPECT_EQ(service, kAllowKeyService);
    EXPECT_EQ(label, "Corvinex terminal allow key");
    ++writes;
    if (write_status != 0) return write_status;
    items[group] = Bytes(bytes.begin(), bytes.end());
    return 0;
  }
  std::int32_t delete_file_copy(std::string_view service) override {
    EXPECT_EQ(service, kAllowKeyService);
    ++deletes;
    if (delete_status != 0) return delete_status;
    items.erase(std::nullopt);
    return 0;
  }
  std::atomic<bool>& delete_gave_up() override { return gave_up; }
};

Bytes filled(std::size_t size, std::uint8_t from) {
  Bytes bytes(size);
  for (auto& byte : bytes) byte = from++;
  return bytes;
}

const Place kGroup = std::string("TEAM.io.corvinex.pintel");

TEST(AllowKey, DeviceIdIsALowerCaseVersion4Uuid) {
  // The drawn bytes change over the forty rounds, so the version and variant digits have to be set
  // by new_device and cannot come out right by chance.
  CountingRandom random(0xF0);
  for (int i = 0; i < 40; ++i) {
    AllowKey key;
    key.device = new_device(random);
    std::string id = key.device_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
  }
  AllowKey known;
  // Bytes 6 and 8 already carry the version and variant digits, so the id is simply the bytes in
  // order: 46 77 gives "4677" and 88 99 gives "8899".
  known.device = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(known.device_id(), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(AllowKey, DecodeBySize) {
  CountingRandom random(1);
  // 48 bytes are the 32-byte HMAC key followed by the 16 bytes of the device id.
  auto full = decode_allow_key(filled(48, 100), random);
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(full->rewrite);
  EXPECT_EQ(stored_bytes(full->key), filled(48, 100));

  // 32 bytes hold the HMAC key alone. The device id is drawn, and rewrite tells the caller to
  // store the full 48 bytes; otherwise the next load would draw another id.
  auto older = decode_allow_key(filled(32, 7), random);
  ASSERT_TRUE(older.ok());
  EXPECT_TRUE(older->rewrite);
  EXPECT_EQ(Bytes(older->key.hmac_key.begin(), older->key.hmac_key.end()), filled(32, 7));
  // Index 14 comes after 8 digits, a hyphen, 4 digits and a hyphen, which makes it the version
  // digit.
  EXPECT_EQ(older->key.device_id()[14], '4');

  // Sizes next to 32 and 48, one between them, and empty. An odd size is an error and not "no
  // key", so an item that cannot be understood is not replaced by a new one.
  for (std::size_t size : {0u, 31u, 33u, 40u, 47u, 49u}) {
    auto odd = decode_allow_key(filled(size, 0), random);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(),
              "The terminal allow key in the keychain has an unexpected size (" + std::to_string(size) + " bytes)");
  }
}

TEST(AllowKey, LoadTable) {
  struct Case {
    std::string name;
    Place group;
    std::map<Place, Bytes> items;
    bool create = false;
    std::map<Place, std::int32_t> read_status = {};
    std::int32_t write_status = 0;
    // What the load gives: an error, none, or a key whose HMAC key starts with this byte.
    std::optional<std::string> error;
    // 50 is the seed of the random source and so marks a newly drawn key, whose HMAC part is drawn
    // first. 9 marks a stored key, and 70 is the stale copy that must lose to the group item.
    std::optional<std::uint8_t> hmac_first;
    std::map<Place, std::size_t> sizes_after;  // every item left, by place, with its size
  };
  // With create set, an unreadable or odd-sized item still gives an error: a new key made there
  // could replace one that exists. A failed save leaves the old item where it was, as the last two
  // rows show with 32 and 48 bytes.
  const Case cases[] = {
      {"nothing, no create", std::nullopt, {}, false, {}, 0, std::nullopt, std::nullopt, {}},
      {"nothing, create", std::nullopt, {}, true, {}, 0, std::nullopt, 50, {{std::nullopt, 48}}},
      {"nothing, create in group", kGroup, {}, true, {}, 0, std::nullopt, 50, {{kGroup, 48}}},
      {"48 bytes", std::nullopt, {{std::nullopt, filled(48, 9)}}, false, {}, 0, std::nullopt, 9,
       {{std::nullopt, 48}}},
      {"32 bytes rewritten", std::nullopt, {{std::nullopt, filled(32, 9)}}, false, {}, 0, std::nullopt, 9,
       {{std::nullopt, 48}}},
      {"40 bytes left alone", std::nullopt, {{std::nullopt, filled(40, 9)}}, true, {}, 0,
       "The terminal allow key in the keychain has an unexpected size (40 bytes)", std::nullopt,
       {{std::nullopt, 40}}},
      {"too large for the buffer", std::nullopt, {}, true, {{std::nullopt, -50}}, 0,
       "Could not read the keychain (error -50)", std::nullopt, {}},
      {"file copy moved into the group", kGroup, {{std::nullopt, filled(48, 9)}}, false, {}, 0, std::nullopt, 9,
       {{kGroup, 48}}},
      {"older file copy moved into the group", kGroup, {{std::nullopt, filled(32, 9)}}, false, {}, 0,
       std::nullopt, 9, {{kGroup, 48}}},
      {"group item wins, stale file copy removed", kGroup,
       {{kGroup, filled(48, 9)}, {std::nullopt, filled(48, 70)}}, false, {}, 0, std::nullopt, 9,
       {{kGroup, 48}}},
      {"file keychain unreadable", kGroup, {}, true, {{std::nullopt, -25293}}, 0,
       "Could not read the keychain (error -25293)", std::nullopt, {}},
      {"create cannot save", std::nullopt, {}, true, {}, -61, "Could not save to the keychain (error -61)",
       std::nullopt, {}},
      {"rewrite cannot save", std::nullopt, {{std::nullopt, filled(32, 9)}}, false, {}, -61,
       "Could not save to the keychain (error -61)", std::nullopt, {{std::nullopt, 32}}},
      {"move cannot save", kGroup, {{std::nullopt, filled(48, 9)}}, false, {}, -61,
       "Could not save to the keychain (error -61)", std::nullopt, {{std::nullopt, 48}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.items = c.items;
    store.read_status = c.read_status;
    store.write_status = c.write_status;
    CountingRandom random(50);
    auto loaded = load_allow_key(store, c.group, c.create, random);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), *c.error);
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      ASSERT_EQ(loaded->has_value(), c.hmac_first.has_value());
      if (c.hmac_first) {
        EXPECT_EQ((**loaded).hmac_key[0], *c.hmac_first);
      }
    }
    // Compared after failed loads as well, so a lost source or a file copy left behind shows up.
    std::map<Place, std::size_t> sizes;
    for (const auto& [place, bytes] : store.items) sizes[place] = bytes.size();
    EXPECT_EQ(sizes, c.sizes_after);
    if (!c.error && c.hmac_first) {
      // What is stored is what was returned, and a second load returns the same key without writing.
      auto stored = store.items.at(c.group);
      EXPECT_EQ(stored_bytes(**loaded), stored);
      int writes = store.writes;
      // An item that was created, rewritten or moved by the first load must now be found complete
      // in its place, so create is off and the write count must stand still.
      auto again = load_allow_key(store, c.group, false, random);
      ASSERT_TRUE(again.ok() && again->has_value());
      EXPECT_EQ(**again, **loaded);
      EXPECT_EQ(store.writes, writes);
    }
  }
}

TEST(AllowKey, FailedCleanUpIsReportedOnceAndNotTriedAgain) {
  struct Case {
    std::string name;
    std::map<Place, Bytes> items;
    std::int32_t delete_status;
    int deletes;  // attempts over three loads
  };
  // In the -34 move, the first load copies the item into the group and fails to delete the file
  // copy, the second tries again beside the group item and gives up, and the third does not try: 2
  // attempts. After -128 the first load already gives up, so 1. The last row has no file copy, yet
  // the clean-up is tried once.
  const Case cases[] = {
      // Moving a file copy: only a refusal that needs the user counts as giving up.
      {"move refused by the user", {{std::nullopt, filled(48, 9)}}, -128, 1},
      {"move not allowed", {{std::nullopt, filled(48, 9)}}, -25308, 1},
      {"move authorisation failed", {{std::nullopt, filled(48, 9)}}, -25293, 1},
      // Any other failure is left to the next load, whose clean-up beside the group item gives up on it.
      {"move other failure retried later", {{std::nullopt, filled(48, 9)}}, -34, 2},
      {"clean-up failure", {{kGroup, filled(48, 9)}}, -34, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.items = c.items;
    store.delete_status = c.delete_status;
    CountingRandom random(50);
    ::testing::internal::CaptureStderr();
    // A failed clean-up must not fail the load, since the key itself is there to be used.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(load_allow_key(store, kGroup, false, random).ok());
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.gave_up.load());
    std::string line = "terminal allow key: left a stale copy in the file keychain after cleanup failed (OSStatus " +
                       std::to_string(c.delete_status) + ")\n";
    // Comparing all the text captured over three loads proves that the line was written once.
    EXPECT_EQ(said, line);
    EXPECT_EQ(store.deletes, c.deletes);
    // The key in the group is complete, whatever became of the file copy.
    EXPECT_EQ(store.items.at(kGroup).size(), 48u);
  }
}

}  // namespace
}  // namespace corvinex::keychain
