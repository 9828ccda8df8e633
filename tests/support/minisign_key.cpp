/*
 * Drives the minisign command-line tool to make a key pair, sign files and check signatures.
 * Signatures pass to and from the tool through files in the key's folder, which are read or
 * written around one run and then removed. Their names are fixed, so calls that share a folder
 * must not run at the same time.
 */
#include "support/minisign_key.hpp"

#include <stdexcept>

#include "base/encoding.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::testing {
namespace {

// HOME points at the key's folder, so the tool does not look in the user's own home for keys.
ProcessResult minisign(const std::filesystem::path& home, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/usr/bin/minisign");
  return run_process(arguments, "", {"PATH=/usr/bin:/bin", "HOME=" + home.string()});
}

}  // namespace

MinisignKey::MinisignKey(const std::filesystem::path& folder, const std::string& name)
    : folder_(folder), public_(folder / (name + ".pub")), secret_(folder / (name + ".key")) {
  std::filesystem::create_directories(folder);
  // -W makes a key without a password, so signing later asks for nothing; -f replaces a pair of
  // the same name.
  auto made = minisign(folder_, {"-G", "-W", "-f", "-p", public_.string(), "-s", secret_.string()});
  if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

std::string MinisignKey::setting() const { return encoding::base64(read_text(public_)); }

std::string MinisignKey::sign(const std::filesystem::path& file, const std::vector<std::string>& extra) const {
  auto signature = folder_ / "signature.minisig";
  std::vector<std::string> arguments = {"-S", "-s", secret_.string(), "-m", file.string(), "-x", signature.string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto signed_ = minisign(folder_, arguments);
  if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
  auto text = read_text(signature);
  std::filesystem::remove(signature);
  return text;
}

bool MinisignKey::accepts(const std::filesystem::path& file, const std::string& signature) const {
  auto signature_file = folder_ / "check.minisig";
  write_text(signature_file, signature);
  auto checked = minisign(folder_, {"-V", "-q", "-p", public_.string(), "-m", file.string(), "-x",
                                    signature_file.string()});
  std::filesystem::remove(signature_file);
  // Every other exit counts as a refusal, a file minisign cannot read included.
  return checked.exit_code == 0;
}

}  // namespace corvinex::testing
