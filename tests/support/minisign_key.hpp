// A minisign key pair made by Debian's minisign in a temporary folder, for tests of update signatures: the
// shipped key has no private half, so each test signs with a pair of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvinex::testing {

class MinisignKey {
 public:
  // Makes a pair without a password under `folder` (files "<name>.pub" and "<name>.key").
  MinisignKey(const std::filesystem::path& folder, const std::string& name);

  // The manifest's "pubkey" setting for this key: base64 of the public-key file.
  std::string setting() const;
  const std::filesystem::path& public_file() const { return public_; }

  // Signs `file` with `extra` options ("-l", "-t", "version:1.2.3") and returns the signature text.
  std::string sign(const std::filesystem::path& file, const std::vector<std::string>& extra = {}) const;

  // Whether `minisign -V` with this key accepts `signature` for `file`.
  bool accepts(const std::filesystem::path& file, const std::string& signature) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path public_;
  std::filesystem::path secret_;
};

}  // namespace corvinex::testing
