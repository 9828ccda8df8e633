// The desktop's link to the program: its desktop entry in the user's applications folder, naming the running
// program, its icon in the user's icon theme, and the default handler of its deep-link scheme when none usable
// is set.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "desktop_entry_text.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace corvinex::shell::gtk {

namespace {

// The handler `type` has now, when its desktop file still exists.
bool handled(const char* type) {
  // GLib hands over a reference here, so every path past the null check must reach the unref
  // below.
  GAppInfo* current = g_app_info_get_default_for_type(type, FALSE);
  if (!current) return false;
  bool usable = false;
  if (G_IS_DESKTOP_APP_INFO(current)) {
    const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(current));
    std::error_code ec;
    // The file can be null for an entry that was not loaded from one; that counts as not usable,
    // as does a failed existence check.
    usable = file && std::filesystem::exists(file, ec);
  }
  g_object_unref(current);
  return usable;
}

}  // namespace

std::filesystem::path entry_program(const std::filesystem::path& program) {
  const auto bin = program.parent_path();
  const auto tree = bin.parent_path();
  const auto versions = tree.parent_path();
  // For /opt/app/versions/2/bin/app, the tree is /opt/app/versions/2 and the result can be
  // /opt/app/current/bin/app. Any other layout keeps the program's own path.
  if (bin.filename() != "bin" || versions.filename() != "versions") return program;
  const auto current = versions.parent_path() / "current";
  std::error_code ec;
  // symlink_status looks at the link itself, so a real folder named current is turned down.
  // equivalent follows the link, so relative and absolute targets both match; a dangling link, or
  // one naming another version, falls back to the program's own path.
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec)) ||
      !std::filesystem::equivalent(current, tree, ec) || ec)
    return program;
  return current / "bin" / program.filename();
}

std::string exec_quoted(const std::string& path) {
  // Inside double quotes, the four characters "`$\ are escaped.
  std::string quoted = "\"";
  for (char c : path) {
    // The backslash goes before the character, so a path /a$b comes out as "/a\$b" with its
    // quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string desktop_entry(std::string_view entry, const std::filesystem::path& program) {
  std::string out;
  std::size_t start = 0;
  while (start < entry.size()) {
    std::size_t end = entry.find('\n', start);
    std::string_view line = entry.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Every line starting with Exec= is replaced, in whichever group it stands; a TryExec= line
    // does not match and is copied.
    out += line.starts_with("Exec=") ? "Exec=" + exec_quoted(program.string()) + " %u" : std::string(line);
    out += '\n';
    // A last line without a newline has gained one by now. A text that already ends in one leaves
    // the loop through its condition, so no empty line is added.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

void register_scheme_handler(std::string_view entry, const std::string& identifier, const std::string& scheme,
                             const std::filesystem::path& program, const std::filesystem::path& applications) {
  const auto file = applications / (identifier + ".desktop");
  const std::string wanted = desktop_entry(entry, program);
  std::error_code ec;
  std::filesystem::create_directories(applications, ec);
  // A missing or unreadable file reads as empty and so differs from the wanted text; an entry that
  // already matches is not rewritten.
  if (files::read_file(file, 64 * 1024).value_or("") != wanted) {
    if (auto written = files::atomic_replace(file, wanted, {.mode = 0644, .sync = false}); !written) {
      log::diag("the desktop entry could not be written: " + written.error());
      // Without a current entry on disk the handler is not registered, since the steps below load
      // it from that file.
      return;
    }
  }
  const std::string type = "x-scheme-handler/" + scheme;
  // A handler whose desktop file still exists is kept, even when it belongs to another program.
  if (handled(type.c_str())) return;
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) {
    log::diag("the desktop entry could not be read back");
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
    log::diag(std::string("the link handler could not be set: ") + (error ? error->message : "unknown error"));
    // The message belongs to the error, so it is freed only after logging.
    g_clear_error(&error);
  }
  g_object_unref(info);
}

void install_icons(const std::string& identifier, const std::filesystem::path& icons) {
  bool changed = false;
  for (const auto& icon : kDesktopIcons) {
    const auto size = std::to_string(icon.size);
    const auto folder = icons / "hicolor" / (size + "x" + size) / "apps";
    const auto file = folder / (identifier + ".png");
    // The bytes are compared, so a changed icon of the same size is replaced too.
    if (files::read_file(file, 1024 * 1024).value_or("") == icon.png) continue;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (auto written = files::atomic_replace(file, icon.png, {.mode = 0644, .sync = false}); !written) {
      log::diag("the icon could not be written: " + written.error());
      // One size that fails does not stop the others, and it does not count as a change that calls
      // for a rescan.
      continue;
    }
    changed = true;
  }
  // A theme already read by this process would not see the new files otherwise.
  if (changed) gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
}

}  // namespace corvinex::shell::gtk
