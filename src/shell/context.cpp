// The manifest record, built from the data that config/embed.cpp compiled in.
#include "shell/context.hpp"

#include "corvinex_manifest_data.hpp"

namespace corvinex::context {

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// `at` throws when a key is missing, so this needs the "deep-link" entry that `inner` files under
// `facilities`. The same holds for `updater` and its entry.
std::vector<std::string> Config::deep_link_schemes() const {
  return facilities.at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
}

UpdaterSettings Config::updater() const {
  const auto& updater = facilities.at("updater");
  // The values are placed by position, so their order must follow the fields of UpdaterSettings.
  return {updater.at("endpoints").get<std::vector<std::string>>(), updater.at("pubkey").get<std::string>(),
          updater.at("requireSignedVersion").get<bool>()};
}

AppContext inner(Pages pages) {
  // The text was parsed and checked when the program was built, so parsing it again cannot fail.
  auto manifest = json::Ordered::parse(generated::manifest_json);
  // The values are copied out of `manifest`, which is gone when the function returns. Designated
  // initialisers must keep the order in which Config declares its fields.
  Config config{
      .product_name = manifest.at("productName").get<std::string>(),
      .version = manifest.at("version").get<std::string>(),
      .identifier = manifest.at("identifier").get<std::string>(),
      .pages_folder = manifest.at("pagesFolder").get<std::string>(),
      .icons = manifest.at("icons").get<std::vector<std::string>>(),
      .security = manifest.at("security"),
      .facilities = json::Ordered::object(),
  };
  // Filed in this order: deep links first, then the updater.
  config.facilities["deep-link"] = manifest.at("facilities").at("deep-link");
  // Facilities are copied one by one, so another one in the manifest reaches the config only if a
  // line for it is added here. The ordered JSON type keeps the insertion order, which `to_json`
  // then shows.
  config.facilities["updater"] = manifest.at("facilities").at("updater");
  const auto& package = manifest.at("package");
  // The package version is put together from generated numbers, while `config.version` is the
  // manifest's text; `to_json` writes both.
  return AppContext{
      .config = std::move(config),
      .package = {package.at("name").get<std::string>(),
                  {generated::version_major, generated::version_minor, generated::version_patch},
                  package.at("authors").get<std::string>(),
                  package.at("description").get<std::string>()},
      .app_icon = std::nullopt,
      .default_window_icon = {32, 32, generated::window_icon_rgba},
      .tray_icon = std::nullopt,
      .pages = pages,
  };
}

json::Ordered to_json(const AppContext& context) {
  const auto& c = context.config;
  // Starts as an explicit array, so a context without script hashes gives [] and not null.
  json::Ordered hashes = json::Ordered::array();
  for (auto hash : context.pages.script_hashes()) hashes.push_back(std::string(hash));
  // The JSON library turns a braced list into an object when each element is a pair that starts
  // with a string, so every entry must keep that form. The window icon is described by its size
  // and byte count, without the pixels. The app and tray icons are written as null, in line with
  // the empty values that `inner` sets.
  return {
      {"config",
       {{"productName", c.product_name},
        {"version", c.version},
        {"identifier", c.identifier},
        {"pagesFolder", c.pages_folder},
        {"icons", c.icons},
        {"security", c.security},
        {"facilities", c.facilities}}},
      {"package",
       {{"name", context.package.name},
        {"version", context.package.version.text()},
        {"authors", context.package.authors},
        {"description", context.package.description}}},
      {"appIcon", nullptr},
      {"defaultWindowIcon",
       {{"width", context.default_window_icon.width},
        {"height", context.default_window_icon.height},
        {"bytes", context.default_window_icon.rgba.size()}}},
      {"trayIcon", nullptr},
      {"pages", {{"keys", context.pages.keys()}, {"scriptHashes", hashes}}},
  };
}

}  // namespace corvinex::context
