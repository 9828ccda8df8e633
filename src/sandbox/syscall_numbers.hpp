// The kernel's numbers of the calls the sandbox's seccomp filters name, for each ABI through which a process
// of this machine can call the kernel, and filter code that refuses a call by its number.
//
// The seccomp library names calls from a table of its own version: a call newer than the library (fchmodat2
// on an older one) has no name there, while the running kernel may well have it, and a number the library
// cannot name it refuses to take. A call's number never changes once a kernel has it, so a rule for such a
// call is written here by number. The relay, a small static program without the library, refuses the keyring
// calls the same way.
//
// Header only, for the relay.
#pragma once

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvinex::sandbox::syscall_numbers {

// An ABI as a filter sees it: the architecture word of the call and the call's number. x32 shares x86-64's
// word; its numbers carry the x32 bit.
enum class Abi { X86_64, X86, X32, Aarch64, Arm };
inline constexpr int kAbiCount = 5;
inline constexpr std::uint32_t kArchitecture[kAbiCount] = {
    AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, AUDIT_ARCH_X86_64, AUDIT_ARCH_AARCH64, AUDIT_ARCH_ARM};

inline constexpr int kAbsent = -1;  // the ABI has no such call (the newer ABIs have only the "at" forms)
inline constexpr int kX32 = 0x40000000;

struct Call {
  const char* name;
  int number[kAbiCount];  // in the order of Abi
};

// Every call a filter of the sandbox names.
inline constexpr Call kCalls[] = {
    {"chmod", {90, 15, kX32 | 90, kAbsent, 15}},
    {"fchmod", {91, 94, kX32 | 91, 52, 94}},
    {"fchmodat", {268, 306, kX32 | 268, 53, 333}},
    {"fchmodat2", {452, 452, kX32 | 452, 452, 452}},
    {"creat", {85, 8, kX32 | 85, kAbsent, 8}},
    {"mknod", {133, 14, kX32 | 133, kAbsent, 14}},
    {"mknodat", {259, 297, kX32 | 259, 33, 324}},
    {"open", {2, 5, kX32 | 2, kAbsent, 5}},
    {"openat", {257, 295, kX32 | 257, 56, 322}},
    {"openat2", {437, 437, kX32 | 437, 437, 437}},
    {"io_uring_setup", {425, 425, kX32 | 425, 425, 425}},
    {"add_key", {248, 286, kX32 | 248, 217, 309}},
    {"request_key", {249, 287, kX32 | 249, 218, 310}},
    {"keyctl", {250, 288, kX32 | 250, 219, 311}},
};

// The calls through which a process reaches the kernel's keyrings.
inline constexpr const char* kKeyringCalls[] = {"add_key", "request_key", "keyctl"};

// The call's number for the ABI, kAbsent when the ABI has no such call; nothing for a call not listed.
inline std::optional<int> number(const char* name, Abi abi) {
  for (const Call& call : kCalls)
    if (strcmp(call.name, name) == 0) return call.number[static_cast<int>(abi)];
  return std::nullopt;
}

// The ABIs a process of the architecture this was built for can call through, its own first; none for an
// architecture not listed here, so that whatever needs them fails.
inline std::vector<Abi> built_for() {
#if defined(__x86_64__)
  return {Abi::X86_64, Abi::X86, Abi::X32};
#elif defined(__aarch64__)
  return {Abi::Aarch64, Abi::Arm};
#else
  return {};
#endif
}

// One test of a call's argument, as the library's comparison of the same name means it, made on all 64 bits.
// A 32-bit ABI's upper half is whatever its caller left there: the sandbox's rules test it only where that
// can refuse more (a not-equal test) or changes nothing (a mask without upper bits).
struct ArgCheck {
  enum Op { MaskedEqual, NotEqual } op;
  unsigned arg;
  std::uint64_t mask;  // MaskedEqual only: (argument & mask) == value
  std::uint64_t value;
};

// Appends code that answers `error` to call `number` of the ABI whose architecture word is `architecture`
// when every check holds, and otherwise goes on after it. False when the code would not fit a jump.
inline bool refuse_by_number(std::vector<sock_filter>& code, std::uint32_t architecture, std::uint32_t number,
                             int error, const std::vector<ArgCheck>& when) {
  std::vector<sock_filter> block;
  std::vector<std::size_t> to_end;  // jumps taken when the rule does not apply, on their false branch
  std::vector<std::size_t> to_end_if_equal;
  auto load = [&](std::uint32_t offset) { block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
  auto unless_equal_end = [&](std::uint32_t value) {
    to_end.push_back(block.size());
    block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  load(offsetof(seccomp_data, arch));
  unless_equal_end(architecture);
  load(offsetof(seccomp_data, nr));
  unless_equal_end(number);
  for (const ArgCheck& check : when) {
    if (check.arg > 5) return false;
    const std::uint32_t at = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * check.arg);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const std::uint32_t low = at, high = at + 4;
#else
    const std::uint32_t low = at + 4, high = at;
#endif
    const auto high_value = static_cast<std::uint32_t>(check.value >> 32);
    const auto low_value = static_cast<std::uint32_t>(check.value);
    if (check.op == ArgCheck::MaskedEqual) {
      load(high);
      block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<std::uint32_t>(check.mask >> 32)));
      unless_equal_end(high_value);
      load(low);
      block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<std::uint32_t>(check.mask)));
      unless_equal_end(low_value);
    } else {
      // Holds when either half differs: a differing upper half skips the test of the lower one.
      load(high);
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high_value, 0, 2));
      load(low);
      to_end_if_equal.push_back(block.size());
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low_value, 0, 0));
    }
  }
  block.push_back(
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  // A jump counts from the instruction after it; the end is the first instruction after the block.
  for (std::size_t at : to_end) {
    const std::size_t distance = block.size() - at - 1;
    if (distance > 255) return false;
    block[at].jf = static_cast<std::uint8_t>(distance);
  }
  for (std::size_t at : to_end_if_equal) {
    const std::size_t distance = block.size() - at - 1;
    if (distance > 255) return false;
    block[at].jt = static_cast<std::uint8_t>(distance);
  }
  code.insert(code.end(), block.begin(), block.end());
  return true;
}

// A whole filter that answers every keyring call with ENOSYS, as a kernel without keyrings does, and lets
// everything else through; empty when this architecture's numbers are unknown.
inline std::vector<sock_filter> keyring_refusals() {
  std::vector<sock_filter> code;
  const std::vector<Abi> abis = built_for();
  if (abis.empty()) return code;
  for (Abi abi : abis) {
    for (const char* name : kKeyringCalls) {
      const int called = *number(name, abi);
      if (called == kAbsent) continue;
      if (!refuse_by_number(code, kArchitecture[static_cast<int>(abi)], static_cast<std::uint32_t>(called),
                            ENOSYS, {}))
        return {};
    }
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return code;
}

// Puts this process and everything it starts from now on under keyring_refusals(). 0, or the errno that
// kept the filter out.
inline int shut_keyrings() {
  std::vector<sock_filter> code = keyring_refusals();
  if (code.empty()) return ENOSYS;
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  // A filter is taken only from a process that can gain no privileges (bubblewrap has set that already).
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  return 0;
}

}  // namespace corvinex::sandbox::syscall_numbers
