// The folder grant store "folder-grants.json": the folders each vendor's agents may use, validated on every
// save and read; plus the home folder, the secret folders and the quoting of paths for sandbox profiles.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex {

enum class GrantMode { Read, ReadWrite };

// "read" / "readwrite".
constexpr std::string_view json_name(GrantMode mode) {
  return mode == GrantMode::Read ? "read" : "readwrite";
}

// One folder granted to one vendor.
struct FolderGrant {
  std::filesystem::path path;
  GrantMode mode = GrantMode::Read;
  bool operator==(const FolderGrant&) const = default;
};

}  // namespace corvinex

namespace corvinex::shell {
class App;
}

namespace corvinex::sandbox {

// Vendor to its grants in saved order; an absent vendor was never granted, an empty list was revoked.
using GrantStore = std::map<Vendor, std::vector<FolderGrant>>;

inline constexpr std::string_view kGrantStoreFile = "folder-grants.json";

// The home folder from HOME, unchecked; "No home folder" when HOME is unset.
Result<std::filesystem::path> home();
// The application data folder the shell resolves (not created here); "No app data folder" when it cannot.
Result<std::filesystem::path> root(const shell::App& app);
// The path as a sandbox profile string literal; "Invalid folder path" unless absolute UTF-8 without controls.
Result<std::string> quote(const std::filesystem::path& path);
// The secret folders for a home folder, then the canonical form of each that exists; duplicates kept.
std::vector<std::filesystem::path> secrets(const std::filesystem::path& home);
// The grant with its canonical path, or why it cannot be granted.
Result<FolderGrant> normalize(const FolderGrant& grant, const std::filesystem::path& home);
// `normalize` for a grant made canonical when it was first checked: one that now leads elsewhere (a folder
// replaced by a link since) is refused, "Cannot grant this folder", rather than followed.
Result<FolderGrant> revalidate(const FolderGrant& grant, const std::filesystem::path& home);

// The store is root/"folder-grants.json" in the application data folder. Each operation comes in two forms:
// one given the data folder, and one given the application, which resolves it first with root(app). Changes
// are made under the grant-store lock of the approvals state, which the callers hold.

Result<GrantStore> read_store(const std::filesystem::path& root);
// Replaces one vendor's list atomically, keeping the other vendor's entry as read.
Result<void> save_store(const std::filesystem::path& root, Vendor vendor,
                        const std::vector<FolderGrant>& grants, const std::filesystem::path& home);
// save_store with the home folder from home().
Result<void> save(const std::filesystem::path& root, Vendor vendor, const std::vector<FolderGrant>& grants);
// The vendor's grants, each validated again; "Agent has no folder grants" when none.
Result<std::vector<FolderGrant>> grants(const std::filesystem::path& root, Vendor vendor);
// The working folder as a "readwrite" grant, then the vendor's grants.
Result<std::vector<FolderGrant>> session_grants(const std::filesystem::path& root, Vendor vendor,
                                                const std::filesystem::path& working_folder);
// Gives each vendor that has no entry yet a first "readwrite" grant of `folder`.
Result<void> seed_home_grant(const std::filesystem::path& root, const std::filesystem::path& folder);
// Every folder some agent may write: home/"Corvinex" and the "readwrite" grants, canonical form first.
Result<std::vector<std::filesystem::path>> writable_folders(const std::filesystem::path& root);

Result<void> save(const shell::App& app, Vendor vendor, const std::vector<FolderGrant>& grants);
Result<std::vector<FolderGrant>> grants(const shell::App& app, Vendor vendor);
Result<std::vector<FolderGrant>> session_grants(const shell::App& app, Vendor vendor,
                                                const std::filesystem::path& working_folder);
Result<void> seed_home_grant(const shell::App& app, const std::filesystem::path& folder);
Result<std::vector<std::filesystem::path>> writable_folders(const shell::App& app);

std::vector<std::filesystem::path> writable_in(const GrantStore& store, const std::filesystem::path& home);

}  // namespace corvinex::sandbox
