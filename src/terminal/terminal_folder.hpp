// The folder a terminal's CLI starts in: a granted folder away from the application's own workspace folders,
// or the vendor's private scratch folder below ~/Corvinex/Terminals, proven unchanged and pinned as a handle.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/result.hpp"
#include "base/vendor.hpp"

namespace corvinex::terminal {

// The reserved folders of the workspace root, in this order.
inline constexpr std::array<std::string_view, 4> kReservedFolders{"Initiatives", "Projects", "TerminalState",
                                                                  "Terminals"};

// True when `folder` (as given and in canonical form) neither holds nor lies inside a reserved folder.
bool cwd_allowed(const std::filesystem::path& home, const std::filesystem::path& folder);

// The granted folder when it is allowed, else the vendor's scratch folder, made or verified through the
// guarded walk, tightened when others could write it and cleared of what they may have put there.
// `writable` lists the folders agents may write.
Result<std::filesystem::path> terminal_folder(const std::filesystem::path& home, Vendor vendor,
                                              const std::optional<std::filesystem::path>& grant,
                                              const std::vector<std::filesystem::path>& writable,
                                              const Clock& clock = system_clock());

// Makes an owned folder private (mode 0700); true when it had been writable by group or others.
bool owner_only(const std::filesystem::path& path);

// Sets aside, under quarantine names, the stray entries of the terminal folder (loose_parent) and the
// scratch folder itself, which is then made anew (loose_self). The terminal folder is made private only
// once its stray entries are set aside; a clean-up that fails leaves it open to others as it was, so the
// next open clears it again. Nothing set aside is ever deleted.
Result<void> quarantine(const std::filesystem::path& terminal_folder, Vendor vendor, bool loose_parent,
                        bool loose_self, const Clock& clock = system_clock());

// The approved folder when `folder` still resolves to it.
Result<std::filesystem::path> launch_folder(const std::filesystem::path& approved,
                                            const std::filesystem::path& folder);

// A handle of the folder at `path`, proven to be that very folder; the caller closes it after the start.
Result<Fd> pin_folder(const std::filesystem::path& path);

}  // namespace corvinex::terminal
