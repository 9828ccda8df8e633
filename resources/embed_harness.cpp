// Build-time generator: the shipped harness's tree digest, the 40-digit identifier derived from it, and the
// harness description, as one header of constants. The build fails when the description's "include" list
// and the files of the tree disagree, so the sandbox never grants more or less than what ships.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string digest_hex(const EVP_MD* kind, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), out, &size, kind, nullptr))
    throw std::runtime_error("digest failed");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

// Plain files only, sorted by their "/"-separated relative path byte by byte, as the program's digest walks.
std::vector<std::pair<std::string, fs::path>> harness_files(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) throw std::runtime_error("not a plain file: " + it->path().string());
    found.emplace_back(fs::relative(it->path(), root).generic_string(), it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A C++ raw string literal that no text of the harness description can end early.
std::string literal(const std::string& text) {
  return "R\"tovra(" + text + ")tovra\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT DESCRIPTION HARNESS\n", argv[0]);
    return 2;
  }
  try {
    const auto files = harness_files(argv[3]);
    std::string listing;
    std::set<std::string> paths;
    for (const auto& [path, full] : files) {
      listing += path;
      listing.push_back('\0');
      listing += digest_hex(EVP_sha256(), read_all(full));
      listing.push_back('\n');
      paths.insert(path);
    }
    const std::string digest = digest_hex(EVP_sha256(), listing);
    // The harness has no repository of its own, so its identifier is derived from what it contains.
    const std::string sha = digest_hex(EVP_sha1(), "tovra " + digest);

    const auto description = nlohmann::json::parse(read_all(argv[2]));
    for (const char* key : {"repo", "ref"})
      if (!description.at(key).is_string()) throw std::runtime_error(std::string(key) + " must be text");
    std::set<std::string> included;
    for (const auto& entry : description.at("include")) included.insert(entry.get<std::string>());
    for (const auto& entry : description.at("exclude"))
      if (paths.count(entry.get<std::string>()))
        throw std::runtime_error("excluded file is shipped: " + entry.get<std::string>());
    if (included != paths) {
      std::string message = "the harness description's \"include\" does not match the harness:";
      for (const auto& path : paths)
        if (!included.count(path)) message += "\n  not included: " + path;
      for (const auto& path : included)
        if (!paths.count(path)) message += "\n  not shipped: " + path;
      throw std::runtime_error(message);
    }

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Generated from resources/tovra at build time; do not edit.\n#pragma once\n\n"
        << "#include <string_view>\n\nnamespace corvinex::harness::built {\n\n"
        << "inline constexpr std::string_view kDigest = \"" << digest << "\";\n"
        << "inline constexpr std::string_view kTovraSha = \"" << sha << "\";\n"
        << "inline constexpr std::string_view kDescription = " << literal(description.dump()) << ";\n\n"
        << "}  // namespace corvinex::harness::built\n";
    if (!out) throw std::runtime_error("cannot write the output");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "embed_harness: %s\n", error.what());
    return 1;
  }
  return 0;
}
