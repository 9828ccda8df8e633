// Build-time generator: turns the manifest, the local pages and the window icon into one C++ header of
// constant data. The pages are stored brotli-compressed; the program decompresses them on demand.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes brotli(const Bytes& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  Bytes out(size ? size : 16, '\0');
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

Bytes base64(const Bytes& input) {
  Bytes out(4 * ((input.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes sha256(const Bytes& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  return Bytes(reinterpret_cast<char*>(digest), len);
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Reads the RGBA pixels of our own icon file. It is written 8-bit RGBA, not interlaced and with unfiltered
// rows; any other form stops the build rather than being decoded wrongly.
Bytes png_rgba(const Bytes& png, std::uint32_t want) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
    throw std::runtime_error("icon is no PNG");
  Bytes idat;
  std::uint32_t width = 0, height = 0;
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t len = be32(png, at);
    Bytes type = png.substr(at + 4, 4);
    Bytes data = png.substr(at + 8, len);
    if (type == "IHDR") {
      width = be32(data, 0);
      height = be32(data, 4);
      if (data[8] != 8 || data[9] != 6 || data[12] != 0) throw std::runtime_error("icon must be 8-bit RGBA");
    } else if (type == "IDAT") {
      idat += data;
    }
    at += 12 + len;
  }
  if (width != want || height != want) throw std::runtime_error("icon has the wrong size");
  std::size_t stride = 1 + std::size_t(width) * 4;
  Bytes raw(stride * height, '\0');
  uLongf raw_len = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      raw_len != raw.size())
    throw std::runtime_error("icon data is damaged");
  Bytes pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (raw[y * stride] != 0) throw std::runtime_error("icon rows must be unfiltered");
    pixels += raw.substr(y * stride + 1, stride - 1);
  }
  return pixels;
}

std::string cpp_string(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\')
      out << '\\' << c;
    else if (c >= 0x20 && c < 0x7f)
      out << c;
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
    }
  }
  out << '"';
  return out.str();
}

std::string byte_array(const std::string& name, const Bytes& bytes) {
  std::ostringstream out;
  out << "inline constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << unsigned(std::uint8_t(bytes[i])) << ',';
  }
  out << "\n};\n";
  return out.str();
}

// The minisign public-key text: two lines of 56 characters, the second the base64 of "Ed", key id and key.
void check_pubkey(const Bytes& text) {
  if (text.size() != 114 || text[56] != '\n' || text[113] != '\n' ||
      text.compare(0, 19, "untrusted comment: ") != 0 || text.compare(57, 2, "RW") != 0)
    throw std::runtime_error("the updater public key is not a minisign public key file");
}

std::string placeholder(std::string text, const std::string& name, const std::string& value) {
  for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

int run(int argc, char** argv) {
  // embed OUT MANIFEST ENDPOINT PUBKEY_FILE ICON PAGE...
  if (argc < 6) throw std::runtime_error("usage: embed OUT MANIFEST ENDPOINT PUBKEY_FILE ICON PAGE...");
  std::filesystem::path out_path = argv[1];
  Bytes pubkey = read_all(argv[4]);
  check_pubkey(pubkey);
  Bytes manifest_text = read_all(argv[2]);
  manifest_text = placeholder(manifest_text, "@UPDATER_ENDPOINT@", argv[3]);
  manifest_text = placeholder(manifest_text, "@UPDATER_PUBKEY@", base64(pubkey));
  // Parsed once here so that a broken manifest stops the build instead of the program.
  auto manifest = nlohmann::ordered_json::parse(manifest_text);
  std::string version = manifest.at("version").get<std::string>();
  unsigned major = 0, minor = 0, patch = 0;
  char rest = 0;
  if (std::sscanf(version.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &rest) != 3)
    throw std::runtime_error("version is not MAJOR.MINOR.PATCH");
  Bytes icon = png_rgba(read_all(argv[5]), 32);

  std::map<std::string, Bytes> pages;  // key order is the lookup order of the table
  for (int i = 6; i < argc; ++i) {
    std::filesystem::path page = argv[i];
    pages["/" + page.filename().string()] = read_all(page);
  }

  std::ostringstream out;
  out << "// Generated by config/embed.cpp from config/ and dist/; do not edit.\n#pragma once\n\n"
      << "#include <array>\n#include <string_view>\n\n#include \"shell/context.hpp\"\n\n"
      << "namespace corvinex::context::generated {\n\n"
      << "inline constexpr std::string_view manifest_json = " << cpp_string(manifest.dump()) << ";\n"
      << "inline constexpr unsigned version_major = " << major << ", version_minor = " << minor
      << ", version_patch = " << patch << ";\n\n"
      << byte_array("window_icon_rgba", icon) << "\n";
  int index = 0;
  for (auto& [key, bytes] : pages) out << byte_array("page_" + std::to_string(index++), brotli(bytes));
  out << "\ninline constexpr std::array<StoredPage, " << pages.size() << "> pages = {{\n";
  index = 0;
  for (auto& [key, bytes] : pages) out << "    {" << cpp_string(key) << ", page_" << index++ << "},\n";
  out << "}};\n\n";
  // The content-security-policy source of the Local Agent page's script.
  auto script = pages.find("/agent.js");
  bool has_script = script != pages.end();
  out << "inline constexpr std::array<std::string_view, " << (has_script ? 1 : 0) << "> script_hashes = {{\n";
  if (has_script) out << "    " << cpp_string("'sha256-" + base64(sha256(script->second)) + "'") << ",\n";
  out << "}};\n\n}  // namespace corvinex::context::generated\n";

  // Written only when it changed, so that an unchanged page set does not rebuild the core library.
  std::string text = out.str();
  std::error_code ec;
  if (std::filesystem::exists(out_path, ec) && read_all(out_path) == text) return 0;
  std::filesystem::create_directories(out_path.parent_path());
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + out_path.string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed: %s\n", e.what());
    return 1;
  }
}
