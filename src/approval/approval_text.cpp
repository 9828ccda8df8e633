/*
 * Splits text into words at white space, and paths into component lists that can be joined again
 * or compared for ancestry, purely by their characters: the file system is not consulted and ".."
 * stays a name.
 */
#include "approval/approval_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvinex::approval::text {

bool is_white_space(int code_point) {
  return code_point >= 0 && u_isUWhiteSpace(code_point);
}

// The views point into `text`, so its storage must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  for_each_code_point(text, [&](int c, std::string_view bytes) {
    if (is_white_space(c)) {
      // In "a  bc" the first blank pushes "a" and clears `start`, so the second pushes nothing;
      // "b" then sets it to 3.
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += bytes.size();
  });
  // A word that runs to the end has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

Components Components::of(const std::filesystem::path& path) {
  Components out;
  std::string_view rest = path.native();
  out.absolute = !rest.empty() && rest.front() == '/';
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (!part.empty() && part != ".") out.names.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::filesystem::path Components::path() const {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The root marker already supplies the first slash.
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

bool Components::under(const Components& root) const {
  // The size check also keeps `names[i]` in range below; equal paths pass.
  if (absolute != root.absolute || root.names.size() > names.size()) return false;
  for (std::size_t i = 0; i < root.names.size(); ++i)
    if (names[i] != root.names[i]) return false;
  return true;
}

}  // namespace corvinex::approval::text
