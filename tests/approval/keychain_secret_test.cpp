// The native keychain calls and the keychain items above them against a real gnome-keyring on a private bus
// (see keyring_session.cpp); what is stored is read back with secret-tool.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "approval/keychain.hpp"
#include "corvinex.h"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::keychain {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes stored_bytes(const AllowKey& key) {
  auto bytes = key.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  // environ ends with a null pointer. The copy carries the address of the private bus to child
  // processes.
  for (char** at = environ; *at; ++at) env.emplace_back(*at);
  return env;
}

// secret-tool with the item attributes of `service` and `group` ("" for none).
testing::ProcessResult secret_tool(const std::string& verb, const std::string& service, const std::string& group) {
  // An ungrouped item is looked up with an empty access_group, not without the attribute: leaving
  // it out would also match the grouped items of the service.
  return testing::run_process({"/usr/bin/secret-tool", verb, "service", service, "account", "api-key",
                               "access_group", group},
                              "", environment());
}

std::int32_t store(const char* service, const char* group, const std::string& bytes, const char* label = "Test") {
  // The size goes along with the pointer, so bytes after a NUL are stored too.
  return corvinex_keychain_set(service, group, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               label);
}

struct Read {
  std::int32_t status;
  std::string bytes;
};
Read fetch(const char* service, const char* group, ptrdiff_t capacity = 64) {
  // At least one byte is allocated, so data() is usable for a capacity of zero or less, while the
  // capacity itself is passed on unchanged.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity > 0 ? capacity : 1), 0xAA);
  // No successful read gives -7, so a length written by a failed call is noticed.
  ptrdiff_t length = -7;
  std::int32_t status = corvinex_keychain_get(service, group, buffer.data(), capacity, &length);
  if (status != 0) {
    EXPECT_EQ(length, -7) << "a failed read writes no length";
    return {status, {}};
  }
  return {status, std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length))};
}

TEST(Keyring, NulBytesRoundTripAndSecretToolSeesThem) {
  // The explicit 9 counts both NULs; without it the string would end after "sk".
  const std::string secret("sk\0ant\0\xFF\x01", 9);
  ASSERT_EQ(store("io.corvinex.test.nul", nullptr, secret), 0);
  auto read = fetch("io.corvinex.test.nul", nullptr);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.bytes, secret);
  auto tool = secret_tool("lookup", "io.corvinex.test.nul", "");
  EXPECT_EQ(tool.exit_code, 0) << tool.err;
  EXPECT_EQ(tool.out, secret);
}

TEST(Keyring, GroupedAndUngroupedItemsStayApart) {
  const char* service = "io.corvinex.test.groups";
  ASSERT_EQ(store(service, nullptr, "plain"), 0);
  ASSERT_EQ(store(service, "TEAM.io.corvinex", "grouped"), 0);
  EXPECT_EQ(fetch(service, nullptr).bytes, "plain");
  EXPECT_EQ(fetch(service, "TEAM.io.corvinex").bytes, "grouped");
  EXPECT_EQ(secret_tool("lookup", service, "").out, "plain");
  EXPECT_EQ(secret_tool("lookup", service, "TEAM.io.corvinex").out, "grouped");

  // Deleting without a group must take just the ungrouped item. The status -25300 is the answer
  // for an absent item, and an unknown group gets it too instead of falling back to an item stored
  // elsewhere.
  EXPECT_EQ(corvinex_keychain_delete(service, nullptr), 0);
  EXPECT_EQ(corvinex_keychain_exists(service, nullptr), -25300);
  EXPECT_EQ(corvinex_keychain_exists(service, "TEAM.io.corvinex"), 0);
  EXPECT_EQ(fetch(service, "TEAM.io.corvinex").bytes, "grouped");
  EXPECT_EQ(fetch(service, "OTHER").status, -25300);
}

TEST(Keyring, ASecondSetReplacesOnlyTheSecret) {
  const char* service = "io.corvinex.test.label";
  ASSERT_EQ(store(service, nullptr, "first", "Corvinex agent API key"), 0);
  ASSERT_EQ(store(service, nullptr, "second", "Another label"), 0);
  EXPECT_EQ(fetch(service, nullptr).bytes, "second");
  auto found = secret_tool("search", service, "");
  EXPECT_EQ(found.exit_code, 0) << found.err;
  // The two streams are joined so that it does not matter which of them carries the label.
  std::string listing = found.out + found.err;
  EXPECT_NE(listing.find("label = Corvinex agent API key"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Another label"), std::string::npos) << listing;
  // Still one item.
  EXPECT_EQ(listing.find("label = "), listing.rfind("label = ")) << listing;
}

// A negative capacity must be refused as too small. Compared as unsigned, -1 would turn into the
// largest size and let the ten bytes through. The empty item fits into a capacity of 0 but is
// still refused for -1.
TEST(Keyring, CapacityIsComparedSigned) {
  ASSERT_EQ(store("io.corvinex.test.ten", nullptr, "0123456789"), 0);
  ASSERT_EQ(store("io.corvinex.test.empty", nullptr, ""), 0);
  struct Case {
    const char* service;
    ptrdiff_t capacity;
    std::int32_t status;
    std::string bytes;
  };
  const Case cases[] = {
      {"io.corvinex.test.ten", 9, -50, ""},
      {"io.corvinex.test.ten", 10, 0, "0123456789"},
      {"io.corvinex.test.ten", 11, 0, "0123456789"},
      {"io.corvinex.test.ten", -1, -50, ""},
      {"io.corvinex.test.ten", PTRDIFF_MIN, -50, ""},
      {"io.corvinex.test.empty", 0, 0, ""},
      {"io.corvinex.test.empty", 5, 0, ""},
      {"io.corvinex.test.empty", -1, -50, ""},
      {"io.corvinex.test.absent", 0, -25300, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.capacity));
    std::uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    ptrdiff_t length = -7;
    std::int32_t status =
        corvinex_keychain_get(c.service, nullptr, buffer, c.capacity, &length);
    EXPECT_EQ(status, c.status);
    if (status == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(length)), c.bytes);
    } else {
      EXPECT_EQ(length, -7);
      EXPECT_EQ(buffer[0], 0xAA);  // nothing written
    }
  }
}

TEST(Keyring, AbsentItems) {
  EXPECT_EQ(fetch("io.corvinex.test.never", nullptr).status, -25300);
  EXPECT_EQ(corvinex_keychain_exists("io.corvinex.test.never", nullptr), -25300);
  // Deleting what is absent succeeds, unlike reading it or asking for it, so a caller can delete
  // without checking first.
  EXPECT_EQ(corvinex_keychain_delete("io.corvinex.test.never", nullptr), 0);
  EXPECT_EQ(corvinex_keychain_delete("io.corvinex.test.never", "G"), 0);
  char group[256];
  EXPECT_EQ(corvinex_keychain_access_group(group, sizeof group), -1);
}

TEST(Keyring, AllowKeyAndApiKeysOverTheKeyring) {
  // Expects a keyring without an allow key, so no test that runs earlier on it may create one.
  auto none = terminal_allow_key(false);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  auto made = terminal_allow_key(true);
  ASSERT_TRUE(made.ok() && made->has_value()) << (made.ok() ? "none" : made.error());
  // Loading without create must give back the stored key; a freshly drawn one would differ from
  // `made`.
  auto again = terminal_allow_key(false);
  ASSERT_TRUE(again.ok() && again->has_value());
  EXPECT_EQ(**again, **made);
  auto stored = secret_tool("lookup", std::string(kAllowKeyService), "").out;
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), stored_bytes(**made));

  std::string service = api_key_service(Vendor::Codex);
  EXPECT_EQ(service, "io.corvinex.pintel.agent-key.codex");
  EXPECT_FALSE(native::exists(service, std::nullopt));
  ASSERT_TRUE(set_api_key(Vendor::Codex, "sk-test-123").ok());
  EXPECT_TRUE(native::exists(service, std::nullopt));
  EXPECT_FALSE(native::exists(service, std::string("TEAM")));
  EXPECT_EQ(secret_tool("lookup", service, "").out, "sk-test-123");
  ASSERT_TRUE(delete_api_key(Vendor::Codex).ok());
  EXPECT_FALSE(native::exists(service, std::nullopt));
  EXPECT_TRUE(delete_api_key(Vendor::Codex).ok());  // absent counts as deleted
}

TEST(Keyring, WithoutASecretServiceEveryCallFailsAndNothingIsWritten) {
  testing::TempDir home;
  std::vector<std::string> env;
  for (const auto& entry : environment()) {
    // Inherited entries are dropped before the new ones are added, since with two of the same name
    // the old one could win. XDG_ goes as a whole, so that no runtime folder leads back to the
    // live bus.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.path().string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  // Nothing listens on this path, so connecting fails. With no address at all, the client could
  // look for a bus by itself.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  // The child is this same binary. The variable makes it do the four keychain calls and print
  // their statuses instead of running the tests.
  env.push_back("CORVINEX_KEYCHAIN_PROBE=1");
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto probe = testing::run_process({self}, "", env);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  // Delete has to fail here as well, although it succeeds for an absent item when the service is
  // there: "absent" and "cannot tell" must stay apart.
  EXPECT_EQ(probe.out, "set -25291\nget -25291\nexists -25291\ndelete -25291\n") << probe.err;
  // Home, data and config all lie in this folder, so a fallback file written to one of them would
  // show.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace corvinex::keychain
