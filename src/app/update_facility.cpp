/*
 * Decides whether a downloaded archive may replace the running program, working on text and bytes
 * handed in by the caller. Facility::make checks the settings and parses the key and running
 * version; read_feed turns the feed into a Release; Facility::verify then joins that Release to
 * its archive through verify_signature and the version ordering. The small parsers answer with an
 * empty optional, which their callers turn into a failed Result with a message. Verifying only
 * reads the Facility, so calls to it leave no state behind.
 */
#include "app/update_facility.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "url/url.hpp"

namespace corvinex::updater {

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric identifier: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric(std::string_view text) {
  // The length test lets a lone "0" through while "01" is refused.
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551615 is the largest value accepted; one more makes from_chars report an error,
  // so a number too big is refused and never wraps.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty parts: "a..b" gives three parts, the middle one empty, and empty text gives one
// empty part. parse_version relies on this to refuse empty identifiers. The parts are views into
// `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Orders one pair of pre-release identifiers without converting digits to numbers. This holds only
// for identifiers that passed parse_version, which refuses leading zeros; otherwise "010" would
// rank above "9" and "11" alike by its length.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Numeric identifiers carry no leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, text order and numeric order agree, as for "19" and "21".
    return a.compare(b) <=> 0;
  }
  // Exactly one side is numeric here, so "7" ranks below "alpha" whatever the number.
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

const char* const kFeedInvalid = "The update feed is not valid.";
const char* const kSignatureInvalid = "The update signature is not valid.";
const char* const kSignatureOtherKey = "The update was signed with another key.";
const char* const kPublicKeyInvalid = "The updater public key is not valid.";
const char* const kEndpointInsecure = "The configured updater endpoint must use a secure protocol like `https`.";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Checks one Ed25519 signature over the whole message. verify_signature calls it twice, for the
// archive and for the trusted comment. A failure to build the key or context gives false, just as
// a bad signature does.
bool ed25519_verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // The digest argument stays null because Ed25519 hashes internally and OpenSSL takes the message
  // in one call, with no update steps.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative value on error, so a
  // plain truth test would accept errors.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The lines of a minisign text: "\n"-separated, one final line feed allowed, no carriage returns.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text, std::size_t count) {
  // Removes one line feed only: "a\nb\n" counts as two lines, while a second final line feed
  // leaves an extra empty line and fails the count.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.find('\r') != std::string_view::npos) return std::nullopt;
  auto lines = split(text, '\n');
  if (lines.size() != count) return std::nullopt;
  return lines;
}

}  // namespace

const char* const kUnsignedVersionMessage =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // Runs only when one side alone has a pre-release, so 2.0.0-rc.1 ranks below 2.0.0. The loop
  // below would find nothing to compare in that case.
  if (pre_release.empty() != other.pre_release.empty())
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i)
    if (auto c = compare_identifiers(pre_release[i], other.pre_release[i]); c != 0) return c;
  // Reached when the shared identifiers are equal: 1.0.0-alpha has one and 1.0.0-alpha.1 has two,
  // so the second is newer.
  return pre_release.size() <=> other.pre_release.size();
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

// Peels the text from the right: build metadata, then pre-release, then the three core numbers.
// Each step shortens `text`, so the order of the steps matters.
std::optional<SemVer> parse_version(std::string_view text) {
  SemVer version;
  // The plus is looked for before the dash because build metadata may hold dashes: in 1.0.0+a-b
  // the dash must not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto identifier : split(build, '.'))
      if (!identifier_chars(identifier)) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // The first dash ends the core numbers and later ones belong to identifiers: 1.0.0-x-y.1 gives
  // "x-y" and "1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto identifier : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(identifier)) return std::nullopt;
      // An identifier of digits alone must also be a proper number, so "01" is refused while "01a"
      // is allowed. compare_identifiers depends on this.
      if (all_digits(identifier) && !numeric(identifier)) return std::nullopt;
      version.pre_release.emplace_back(identifier);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]);
  auto minor = numeric(core[1]);
  auto patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

Result<bool> is_newer(std::string_view candidate, std::string_view running) {
  auto a = parse_version(candidate);
  if (!a) return fail("The update's version \"" + std::string(candidate) + "\" is not a valid version.");
  auto b = parse_version(running);
  if (!b) return fail("The running version \"" + std::string(running) + "\" is not a valid version.");
  // Build metadata takes no part, so 1.2.0+b is not newer than 1.2.0+a.
  return *a > *b;
}

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update feed key for this architecture"
#endif
}

Result<std::optional<Release>> read_feed(std::string_view body, std::string_view platform) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return fail(kFeedInvalid);
  const auto& feed = *parsed;
  auto version = feed.find("version");
  // The version is checked before the platform is looked up, so a feed with an unreadable version
  // fails even when it has no entry for this platform.
  if (version == feed.end() || !version->is_string() || !parse_version(version->get<std::string>()))
    return fail(kFeedInvalid);
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return fail(kFeedInvalid);
  auto entry = platforms->find(std::string(platform));
  // A success holding an empty optional, which callers must tell apart from a failure: the feed is
  // sound but offers nothing here.
  if (entry == platforms->end()) return std::optional<Release>{};
  if (!entry->is_object()) return fail(kFeedInvalid);
  auto url = entry->find("url");
  auto size = entry->find("size");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || size == entry->end() || signature == entry->end() ||
      !signature->is_string())
    return fail(kFeedInvalid);
  auto bytes = json::as_uint(*size);
  auto address = url::Url::parse(url->get<std::string>());
  // A size of zero is refused along with a missing one, so a Release from this function has a
  // positive size and an https address.
  if (!bytes || *bytes == 0 || !address || address->scheme() != "https") return fail(kFeedInvalid);
  // The address is stored as the parser writes it back, so later steps use the form whose scheme
  // was checked.
  return std::optional<Release>{
      Release{version->get<std::string>(), address->href(), *bytes, signature->get<std::string>()}};
}

// The setting is encoded twice: the outer base64 gives the two text lines, and the second line is
// base64 again. `lines` points into `text`, which therefore has to stay alive until the inner
// decoding is done.
Result<PublicKey> read_public_key(std::string_view setting) {
  auto text = encoding::from_base64(setting);
  if (!text) return fail(kPublicKeyInvalid);
  auto lines = lines_of(*text, 2);
  if (!lines || !(*lines)[0].starts_with("untrusted comment: ")) return fail(kPublicKeyInvalid);
  auto raw = encoding::from_base64((*lines)[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the copies below use the same offsets,
  // 2 to 10 and 10 to the end, so the length must be checked first.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail(kPublicKeyInvalid);
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<void> verify_signature(const PublicKey& key, std::string_view archive, std::string_view signature,
                              std::string_view version, bool require_version) {
  auto lines = lines_of(signature, 4);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines || !(*lines)[0].starts_with("untrusted comment: ") || !(*lines)[2].starts_with(kTrusted))
    return fail(kSignatureInvalid);
  auto raw = encoding::from_base64((*lines)[1]);
  auto global = encoding::from_base64((*lines)[3]);
  // The signature line is 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all. The
  // views below cut at 0, 2 and 10 and rely on this check.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(kSignatureInvalid);
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  std::string_view key_id = std::string_view(*raw).substr(2, 8);
  std::string_view detached = std::string_view(*raw).substr(10, 64);
  if (algorithm != "ED" && algorithm != "Ed") return fail(kSignatureInvalid);
  // Compared before any signature work so that a different key gets its own message instead of the
  // general one.
  if (key_id != std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size()))
    return fail(kSignatureOtherKey);

  // Declared outside the branch because the verification below takes a view of the digest.
  std::optional<std::string> hashed;
  if (algorithm == "ED") {
    hashed = blake2b512(archive);
    if (!hashed) return fail(kSignatureInvalid);
  }
  if (!ed25519_verify(key, hashed ? std::string_view(*hashed) : archive, detached)) return fail(kSignatureInvalid);

  std::string_view comment = (*lines)[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // That binds the comment to this archive's signature, so a version claim can't be moved over
  // from another release.
  std::string signed_comment(detached);
  signed_comment.append(comment);
  if (!ed25519_verify(key, signed_comment, *global)) return fail(kSignatureInvalid);

  // The version tokens are read only after the global signature has passed, because until then the
  // comment is unproven text.
  if (!require_version) return {};
  std::optional<std::string_view> signed_version;
  for (auto token : split(comment, ' ')) {
    if (!token.starts_with("version:")) continue;
    if (signed_version) return fail(kSignatureInvalid);  // two version claims: neither can be trusted
    // 8 is the length of "version:", so "version:1.4.0" leaves "1.4.0". An empty claim still
    // counts as a claim and fails the comparison below unless the version is empty too.
    signed_version = token.substr(8);
  }
  if (!signed_version) return fail(kUnsignedVersionMessage);
  // Compared as exact text, not by precedence: 1.4.0+a and 1.4.0 rank equal but do not match here.
  if (*signed_version != version)
    return fail("The update signature was made for version " + std::string(*signed_version) + ", not " +
                std::string(version) + ".");
  return {};
}

// Every endpoint must be https, though only the first is kept, so one bad entry further down the
// list also fails.
Result<Facility> Facility::make(const context::UpdaterSettings& settings, std::string_view running_version) {
  if (settings.endpoints.empty()) return fail(kEndpointInsecure);
  for (const auto& endpoint : settings.endpoints) {
    auto address = url::Url::parse(endpoint);
    if (!address || address->scheme() != "https") return fail(kEndpointInsecure);
  }
  auto key = read_public_key(settings.pubkey);
  if (!key) return fail(key.error());
  auto running = parse_version(running_version);
  if (!running) return fail("The running version \"" + std::string(running_version) + "\" is not a valid version.");
  return Facility(settings.endpoints.front(), *key, std::move(*running), settings.require_signed_version);
}

Result<void> Facility::verify(const Release& release, std::string_view archive) const {
  auto signed_ok = verify_signature(key_, archive, release.signature, release.version, require_version_);
  if (!signed_ok) return signed_ok;
  // Release is a plain struct that a caller can fill without read_feed, so its version is parsed
  // again here.
  auto version = parse_version(release.version);
  if (!version) return fail(kFeedInvalid);
  // Equal precedence is refused too: with 1.4.0 running, neither 1.4.0 nor 1.4.0+2 passes.
  if (!(*version > running_))
    return fail("The update " + release.version + " is not newer than the running version " + running_.text() +
                ".");
  return {};
}

}  // namespace corvinex::updater
