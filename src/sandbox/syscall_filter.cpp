#include "sandbox/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "sandbox/syscall_numbers.hpp"

namespace corvinex::sandbox {

namespace {

namespace numbers = syscall_numbers;

// A call that takes a file mode: the argument that holds it and, for the opens, the argument of flags, since
// their mode counts only when they make a file.
struct ModeCall {
  const char* name;
  unsigned mode;
  int flags = -1;
};

constexpr ModeCall kModeCalls[] = {{"chmod", 1},     {"fchmod", 1},  {"fchmodat", 2},
                                   {"fchmodat2", 2}, {"creat", 1},   {"mknod", 1},
                                   {"mknodat", 2},   {"open", 2, 1}, {"openat", 3, 2}};
constexpr std::uint64_t kSetIdBits[] = {S_ISUID, S_ISGID};
constexpr std::uint64_t kMakesFile[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};

using numbers::Abi;
using numbers::ArgCheck;

// One refusal: `error` for the call when every check holds.
struct Rule {
  const char* name;
  int error;
  std::vector<ArgCheck> when;
};

ArgCheck holds_bits(unsigned arg, std::uint64_t bits) {
  return {ArgCheck::MaskedEqual, arg, bits, bits};
}

std::vector<Rule> rules() {
  std::vector<Rule> out;
  for (const auto& call : kModeCalls) {
    for (std::uint64_t bit : kSetIdBits) {
      if (call.flags < 0) {
        out.push_back({call.name, kSetIdRefusal, {holds_bits(call.mode, bit)}});
        continue;
      }
      for (std::uint64_t makes : kMakesFile)
        out.push_back({call.name,
                       kSetIdRefusal,
                       {holds_bits(static_cast<unsigned>(call.flags), makes), holds_bits(call.mode, bit)}});
    }
  }
  for (const char* name : {"openat2", "io_uring_setup"}) out.push_back({name, ENOSYS, {}});
  for (const char* name : {"add_key", "request_key"}) out.push_back({name, kKeyringRefusal, {}});
  out.push_back({"keyctl", kKeyringRefusal, {{ArgCheck::NotEqual, 0, 0, KEYCTL_JOIN_SESSION_KEYRING}}});
  out.push_back({"keyctl", kKeyringRefusal, {{ArgCheck::NotEqual, 1, 0, 0}}});
  return out;
}

class Filter {
 public:
  explicit Filter(CallNamer namer) : context_(seccomp_init(SCMP_ACT_ALLOW)), namer_(namer) {}
  ~Filter() {
    if (context_) seccomp_release(context_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool build() {
    if (!context_) return false;
    // A 64-bit process may still make 32-bit calls, which a filter of the native calls alone would not see.
    if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
      if (!add_arch(SCMP_ARCH_X86) || !add_arch(SCMP_ARCH_X32)) return false;
      abis_ = {Abi::X86_64, Abi::X86, Abi::X32};
    } else if (seccomp_arch_native() == SCMP_ARCH_AARCH64) {
      if (!add_arch(SCMP_ARCH_ARM)) return false;
      abis_ = {Abi::Aarch64, Abi::Arm};
    }
    for (const Rule& rule : rules())
      if (!add(rule)) return false;
    return true;
  }

  // The program: the refusals by number first, each going on to the library's program when it does not
  // apply.
  std::optional<std::string> program() const {
    Fd scratch(::memfd_create("corvinex-filter", MFD_CLOEXEC));
    if (!scratch || seccomp_export_bpf(context_, scratch.get()) != 0) return std::nullopt;
    struct stat st {};
    if (::fstat(scratch.get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size % sizeof(sock_filter) != 0 || size / sizeof(sock_filter) + by_number_.size() > BPF_MAXINSNS)
      return std::nullopt;
    std::string bytes(reinterpret_cast<const char*>(by_number_.data()),
                      by_number_.size() * sizeof(sock_filter));
    bytes.resize(bytes.size() + size);
    if (::pread(scratch.get(), bytes.data() + bytes.size() - size, size, 0) != static_cast<ssize_t>(size))
      return std::nullopt;
    return bytes;
  }

 private:
  bool add_arch(std::uint32_t arch) {
    const int added = seccomp_arch_add(context_, arch);
    return added == 0 || added == -EEXIST;
  }

  bool add(const Rule& rule) {
    const int number = namer_(rule.name);
    if (number != __NR_SCMP_ERROR) {
      std::vector<scmp_arg_cmp> when;
      for (const ArgCheck& check : rule.when)
        when.push_back(check.op == ArgCheck::MaskedEqual
                           ? SCMP_CMP(check.arg, SCMP_CMP_MASKED_EQ, check.mask, check.value)
                           : SCMP_CMP(check.arg, SCMP_CMP_NE, check.value));
      return seccomp_rule_add_array(context_, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(rule.error)), number,
                                    static_cast<unsigned>(when.size()), when.data()) == 0;
    }
    // A call the library has never heard of, refused by its number on every ABI of the filter; without the
    // numbers of this architecture it cannot be refused at all.
    if (abis_.empty()) return false;
    for (Abi abi : abis_) {
      const std::optional<int> called = numbers::number(rule.name, abi);
      if (!called) return false;
      if (*called == numbers::kAbsent) continue;
      if (!numbers::refuse_by_number(by_number_, numbers::kArchitecture[static_cast<int>(abi)],
                                     static_cast<std::uint32_t>(*called), rule.error, rule.when))
        return false;
    }
    return true;
  }

  scmp_filter_ctx context_;
  CallNamer namer_;
  std::vector<Abi> abis_;
  std::vector<sock_filter> by_number_;
};

int library_name(const char* name) {
  return seccomp_syscall_resolve_name(name);
}

// The library also keeps what it learns of the running kernel in globals of its own, set on first use.
std::mutex library;
std::optional<std::string> built;  // guarded by library
CallNamer namer = library_name;    // guarded by library

// The program the library exports. It depends only on the running kernel and the library, and building it
// is a noticeable share of a launch's assembly: it is built once, and built again only after a failure.
std::optional<std::string> program() {
  std::lock_guard lock(library);
  if (built) return built;
  Filter filter(namer);
  if (!filter.build()) return std::nullopt;
  built = filter.program();
  return built;
}

}  // namespace

Result<Fd> syscall_filter() {
  const Failure cannot = fail("Cannot start the sandbox");
  const auto bytes = program();
  if (!bytes) return cannot;
  Fd out(::memfd_create("corvinex-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out || !files::write_all(out.get(), *bytes)) return cannot;
  if (::fcntl(out.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(out.get(), 0, SEEK_SET) != 0)
    return cannot;
  return out;
}

void name_calls_with(CallNamer chosen) {
  std::lock_guard lock(library);
  namer = chosen ? chosen : library_name;
  built.reset();
}

}  // namespace corvinex::sandbox
