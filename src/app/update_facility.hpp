// The update facility's checked parts: release versions ordered by SemVer 2.0.0 precedence, the strict reader
// of the release feed ("latest.json"), minisign signatures checked with OpenSSL, and the facility made from
// the manifest's updater settings. Code from the network replaces the program only through these checks.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/context.hpp"

namespace corvinex::updater {

// A SemVer 2.0.0 version. Build metadata is kept for display and ignored by the ordering.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;

  // Precedence: numbers compared numerically, a pre-release below its release, numeric identifiers below
  // alphanumeric ones, a longer list of identifiers above its prefix; build metadata ignored.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
  std::string text() const;
};

// Reads the whole text as a version, or nothing when it is not SemVer 2.0.0 (leading zeros, empty
// identifiers, a leading "v", a number beyond 64 bits, other characters).
std::optional<SemVer> parse_version(std::string_view text);

// True only when `candidate` is strictly newer than `running`; an unparsable side is a failure.
Result<bool> is_newer(std::string_view candidate, std::string_view running);

// The feed key of the architecture the program was built for ("linux-x86_64", "linux-aarch64").
std::string_view platform_key();

// One platform's release as the feed describes it.
struct Release {
  std::string version;
  std::string url;  // an https URL
  std::uint64_t size = 0;
  std::string signature;  // the minisign signature text
};

// Reads the feed strictly: {"version": semver, "platforms": {key: {"url", "size", "signature"}}}, other members
// ignored. No entry for `platform` means no release for this platform; any other departure fails.
Result<std::optional<Release>> read_feed(std::string_view body, std::string_view platform);

// A minisign Ed25519 public key.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Reads the manifest's "pubkey" setting: base64 of the two-line minisign public-key text.
Result<PublicKey> read_public_key(std::string_view setting);

extern const char* const kUnsignedVersionMessage;

// Checks `archive` against the minisign `signature` text made with `key`: the key id, the signature over the
// archive ("ED": its BLAKE2b-512, "Ed": the bytes themselves) and the global signature over the trusted
// comment. With `require_version`, the trusted comment must hold exactly one token "version:{version}" with
// the release's version.
Result<void> verify_signature(const PublicKey& key, std::string_view archive, std::string_view signature,
                              std::string_view version, bool require_version);

// The facility made from the manifest's updater settings and the running version.
class Facility {
 public:
  // Fails when the endpoint is missing or not https, the public key does not read, or the running version is
  // not SemVer.
  static Result<Facility> make(const context::UpdaterSettings& settings, std::string_view running_version);

  const std::string& endpoint() const { return endpoint_; }
  const PublicKey& key() const { return key_; }
  const SemVer& running() const { return running_; }

  // Verifies a downloaded archive against its release's signature and version. A signed release not strictly
  // newer than the running version is refused as well, so an old signed archive can never be installed again.
  Result<void> verify(const Release& release, std::string_view archive) const;

 private:
  Facility(std::string endpoint, PublicKey key, SemVer running, bool require_version)
      : endpoint_(std::move(endpoint)), key_(key), running_(std::move(running)),
        require_version_(require_version) {}

  std::string endpoint_;
  PublicKey key_;
  SemVer running_;
  bool require_version_ = true;
};

}  // namespace corvinex::updater
