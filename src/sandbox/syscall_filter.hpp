// The seccomp filter every launch's sandbox runs under, for what no mount can refuse: making set-user-ID or
// set-group-ID files inside a writable grant, and reaching the kernel's keyrings.
//
// Refused, everything else allowed, for the native calls and the other ABIs the processor runs:
//   chmod, fchmod, fchmodat, fchmodat2,  EPERM when the mode holds S_ISUID or S_ISGID
//   creat, mknod, mknodat
//   open, openat                         the same when they make a file (O_CREAT, O_TMPFILE), the only
//                                        time their mode counts
//   openat2                              ENOSYS: its mode lies behind a pointer that a filter cannot read;
//                                        callers fall back to openat
//   io_uring_setup                       ENOSYS: the opens of a ring pass no filter
//   add_key, request_key, keyctl         ENOSYS, as a kernel without keyrings answers, so callers take the
//                                        way they have for that; only keyctl(KEYCTL_JOIN_SESSION_KEYRING,
//                                        NULL) passes, which gives a fresh, empty keyring and which the
//                                        relay needs before the CLI starts (the relay then refuses it too)
//
// A call the seccomp library cannot name (one newer than the library) is refused by its number for each ABI
// (sandbox/syscall_numbers.hpp); a rule that can be added neither way fails the launch.
#pragma once

#include <cerrno>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace corvinex::sandbox {

inline constexpr int kSetIdRefusal = EPERM;
inline constexpr int kKeyringRefusal = ENOSYS;

// The filter as bubblewrap's "--seccomp" reads it: a sealed memory file, positioned at its start.
// "Cannot start the sandbox" when it cannot be made.
Result<Fd> syscall_filter();

// How the filter learns a call's native number from its name, __NR_SCMP_ERROR for a name it does not know:
// the seccomp library's own table, unless a test puts another in its place (null: the library's again). The
// filter is built anew at the next launch.
using CallNamer = int (*)(const char* name);
void name_calls_with(CallNamer namer);

}  // namespace corvinex::sandbox
