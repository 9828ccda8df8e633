// The Claude CLI's own sign-in token, read from the credential file the CLI keeps in its folder and handed
// to a sandboxed Claude launch only while it stays valid for more than a minute.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "connect/neighbours.hpp"

namespace corvinex::sandbox {

// The token's bytes are overwritten with zeros when it is released.
using OAuthToken = connect::Secret;

inline constexpr std::string_view kNotSignedIn =
    "Claude is not signed in on this computer (or the sign-in has expired). Sign in from Connect.";
// The file the Claude CLI keeps its sign-in in, inside its configuration folder.
inline constexpr std::string_view kCredentialFile = ".credentials.json";
// More than any sign-in record the CLI writes; a larger file is not read.
inline constexpr std::size_t kCredentialLimit = 64 * 1024;

// The token of the credential file in the user's Claude folder (CLAUDE_CONFIG_DIR, else ~/.claude): none
// when there is no such file, `kNotSignedIn` for every other failure. Never blocks on what is at the path.
Result<std::optional<OAuthToken>> claude_credential();
// The same for the credential file inside `claude_folder`, judged against `clock`.
Result<std::optional<OAuthToken>> claude_credential(const std::filesystem::path& claude_folder,
                                                    const Clock& clock = system_clock());

}  // namespace corvinex::sandbox
