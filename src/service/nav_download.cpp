// The URL and file-name rules of chat attachment downloads.
#include <algorithm>

#include "base/unicode.hpp"
#include "http/client.hpp"
#include "service/nav.hpp"
#include "url/encode.hpp"

namespace corvinex::nav {

namespace {

// Counted in bytes of UTF-8, not in characters, and the extension is included.
constexpr std::size_t kMaxName = 200;
constexpr std::size_t kMaxExtension = 33;  // dot included

using http::ascii_iequal;

std::string_view trim_white(std::string_view text) {
  return unicode::trim(text);
}

// Empty pieces are kept: "/a/" gives "", "a" and "", and an empty text gives one empty piece. The
// pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(at, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// Splits a disposition at the ";" outside quoted runs. A last piece with an open quote is dropped.
std::vector<std::string> disposition_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  bool escaped = false;
  for (char c : text) {
    // The character after a backslash is taken as it is, so \" inside a quoted run does not end
    // the run. The quotes and backslashes themselves are not copied: filename="a;b.txt" comes out
    // as the single piece filename=a;b.txt.
    if (escaped) {
      current += c;
      escaped = false;
    } else if (quoted) {
      if (c == '"')
        quoted = false;
      else if (c == '\\')
        escaped = true;
      else
        current += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!quoted) pieces.push_back(std::move(current));
  return pieces;
}

// Format characters (the bidirectional controls among them) would let a name show other than it is:
// "invoice" U+202E "txt.exe" reads as a text file.
bool unsafe_in_name(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || unicode::is_format(c) || c == U'"' || c == U'*' ||
         c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' || c == U'\\' || c == U'|';
}

// The longest prefix of valid UTF-8 `text` of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte to be cut off. While it is a continuation byte the cut lies
  // inside a character, so it moves back to that character's lead byte. For "aé" (3 bytes) and a
  // limit of 2 it moves from 2 to 1 and leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

bool is_chat_download(const Origin& origin, const url::Url& url) {
  if (!is_app_url(origin, url) || !url.username().empty() || !url.password().empty()) return false;
  // `pieces` holds views into this string, so it needs a name that lives to the end of the
  // function.
  const std::string path = url.pathname();
  const auto pieces = split(path, '/');
  // The leading slash makes the first piece empty, so /api/suite/chat/messages/M/files/F/download
  // gives nine pieces. A trailing slash would make ten and is refused.
  return pieces.size() == 9 && pieces[0].empty() && pieces[1] == "api" && pieces[2] == "suite" &&
         pieces[3] == "chat" && pieces[4] == "messages" && !pieces[5].empty() && pieces[6] == "files" &&
         !pieces[7].empty() && pieces[8] == "download";
}

bool is_download_redirect(const Origin& origin, const url::Url& url) {
  if (!url.username().empty() || !url.password().empty()) return false;
  // The app's own URLs are accepted before the https and public-host rules, which apply to other
  // origins.
  if (is_app_url(origin, url)) return true;
  return url.scheme() == "https" && is_public_host(url);
}

std::optional<std::string> decode_filename(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '%') {
      out += bytes[i];
      continue;
    }
    // Both digits must lie inside the text, so a name ending in "%4" fails as a whole. "%41" gives
    // 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= bytes.size() || !url::is_ascii_hex(bytes[i + 1]) || !url::is_ascii_hex(bytes[i + 2]))
      return std::nullopt;
    out += static_cast<char>(url::hex_value(bytes[i + 1]) * 16 + url::hex_value(bytes[i + 2]));
    i += 2;
  }
  // Checked after all escapes are decoded, since one character may be spread over several of them.
  if (!unicode::valid_utf8(out)) return std::nullopt;
  return out;
}

// The sources rank: a usable "filename*", then "filename", then the decoded last path segment.
// Whatever is chosen still goes through `download_name`, which makes it fit for a file name and
// has its own fallbacks.
std::string attachment_name(std::optional<std::string_view> disposition, const url::Url& url) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  if (disposition) {
    for (const auto& piece : disposition_pieces(*disposition)) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string::npos) continue;
      const std::string_view name = trim_white(std::string_view(piece).substr(0, eq));
      const std::string_view value = trim_white(std::string_view(piece).substr(eq + 1));
      if (ascii_iequal(name, "filename")) {
        plain = std::string(value);
      } else if (ascii_iequal(name, "filename*")) {
        // The value has the form charset'language'text, as in UTF-8'en'a%20b.txt, where the part
        // after the second quote decodes to "a b.txt". A charset other than UTF-8 is passed over.
        const std::size_t first = value.find('\'');
        if (first == std::string_view::npos || !ascii_iequal(value.substr(0, first), "utf-8")) continue;
        const std::size_t second = value.find('\'', first + 1);
        // A later UTF-8 "filename*" replaces an earlier one even if it turns out to be broken;
        // then the plain name is used.
        extended.reset();
        if (second == std::string_view::npos) continue;
        if (auto decoded = decode_filename(value.substr(second + 1)); decoded && !decoded->empty())
          extended = std::move(decoded);
      }
    }
  }
  std::optional<std::string> choice = extended ? extended : plain;
  if (!choice && !url.path_segments().empty()) choice = decode_filename(url.path_segments().back());
  return download_name(choice ? std::optional<std::string_view>(*choice) : std::nullopt, url);
}

std::string download_name(std::optional<std::string_view> name, const url::Url& url) {
  std::string source = "download";
  if (name && !name->empty())
    source = std::string(*name);
  else if (!url.path_segments().empty() && !url.path_segments().back().empty())
    source = url.path_segments().back();

  std::string mapped;
  for (char32_t c : unicode::decode(source)) {
    if (unsafe_in_name(c))
      mapped += '_';
    else
      unicode::append_utf8(mapped, c);
  }
  // Leading dots and white space would hide the file or make its name hard to see.
  std::u32string chars = unicode::decode(mapped);
  // Runs after the mapping, so an unsafe character in front has become "_" and ends the search. "
  // ..a/b.txt " is mapped to " ..a_b.txt " and ends up as "a_b.txt".
  auto start = std::find_if(chars.begin(), chars.end(),
                            [](char32_t c) { return c != U'.' && !unicode::is_white_space(c); });
  std::string cleaned = std::string(trim_white(unicode::encode(std::u32string(start, chars.end()))));
  if (cleaned.empty()) return "download";

  std::string_view stem = cleaned;
  std::string_view extension;
  // An ending longer than 33 bytes is not treated as an extension and may be cut with the rest of
  // the name.
  if (const std::size_t dot = cleaned.rfind('.');
      dot != std::string::npos && cleaned.size() - dot <= kMaxExtension) {
    stem = std::string_view(cleaned).substr(0, dot);
    extension = std::string_view(cleaned).substr(dot);
  }
  // The stem is shortened and the extension kept: 250 ASCII letters plus ".pdf" become 196 letters
  // plus ".pdf". The extension has at most 33 bytes, so the subtraction cannot wrap around.
  return std::string(utf8_prefix(stem, kMaxName - extension.size())) + std::string(extension);
}

std::filesystem::path download_path(const std::filesystem::path& path, std::uint64_t n) {
  // Zero stands for the unnumbered path. With 2, "report.pdf" becomes "report (2).pdf" and
  // "archive.tar.gz" becomes "archive.tar (2).gz".
  if (n == 0) return path;
  const std::string file = path.filename().string();
  std::string stem = file;
  std::string extension;
  // A dot in first place does not start an extension, so ".profile" with 1 becomes ".profile (1)".
  if (const std::size_t dot = file.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = file.substr(0, dot);
    extension = file.substr(dot);
  }
  if (!unicode::valid_utf8(stem)) stem = "download";
  if (!unicode::valid_utf8(extension)) extension.clear();
  return path.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
}

}  // namespace corvinex::nav
