// The application manifest: identity, bundle and shell settings, the deep-link and updater settings and the
// table of local pages, all fixed when the program is built (config/ and dist/) and held for the whole run.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace corvinex::context {

// One page as stored in the program image: its key ("/agent.html") and a complete brotli stream of its bytes.
struct StoredPage {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

// A page answered to a request of the local origin.
struct ServedPage {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// The local page table: exact-key lookup over constant data that is referenced, never copied.
class Pages {
 public:
  Pages(std::span<const StoredPage> pages, std::span<const std::string_view> script_hashes)
      : pages_(pages), script_hashes_(script_hashes) {}

  // The table compiled from dist/.
  static Pages compiled();

  // The page's decoded bytes (decompressed afresh on every call), nothing when no entry has exactly this key,
  // or a failure when the stored stream does not decompress.
  Result<std::optional<std::string>> get(std::string_view key) const;

  // The serving rule for a request path of the local origin: one trailing "/" removed, percent-decoded, then
  // "/path", "/path.html", "/path/index.html" and "/index.html" tried in that order. Fails with "not found"
  // only when none of them is in the table.
  Result<ServedPage> serve(std::string_view request_path) const;

  std::vector<std::string> keys() const;
  // Content-security-policy sources ("'sha256-...'") of the page scripts.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  std::span<const StoredPage> pages_;
  std::span<const std::string_view> script_hashes_;
};

// The content type answered for a page key, by its extension.
std::string content_type_for(std::string_view key);

struct Version {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string text() const;
};

struct Package {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
};

// A square RGBA image stored in the program image (four bytes a pixel).
struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public-key text
  bool require_signed_version = true;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application's own folders
  std::string pages_folder;
  std::vector<std::string> icons;
  json::Ordered security;    // the shell security settings, every one of them off or empty
  json::Ordered facilities;  // "deep-link" then "updater", keys exactly as the facilities read them

  std::vector<std::string> deep_link_schemes() const;
  UpdaterSettings updater() const;
};

struct AppContext {
  Config config;
  Package package;
  std::optional<Icon> app_icon;  // none
  Icon default_window_icon;
  std::optional<Icon> tray_icon;  // none
  Pages pages;
};

// Builds the whole record; its one input is the page table. Cannot fail on the compiled-in data.
AppContext inner(Pages pages);

// The record as JSON, for tests and diagnostics (the page table appears as its keys and script hashes).
json::Ordered to_json(const AppContext& context);

}  // namespace corvinex::context
