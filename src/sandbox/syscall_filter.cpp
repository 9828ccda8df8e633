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

#include "base/files.hpp"

namespace corvinex::sandbox {

namespace {

// A call that takes a file mode: the argument that holds it and, for the opens, the argument of flags, since
// their mode counts only when they make a file.
struct ModeCall {
  const char* name;
  unsigned mode;
  int flags = -1;
};

// Looked up by name, not by the kernel headers' numbers: fchmodat2 is newer than the headers of this system,
// while the kernel may well have it, and the library knows it.
constexpr ModeCall kModeCalls[] = {{"chmod", 1},     {"fchmod", 1},  {"fchmodat", 2},
                                   {"fchmodat2", 2}, {"creat", 1},   {"mknod", 1},
                                   {"mknodat", 2},   {"open", 2, 1}, {"openat", 3, 2}};
constexpr scmp_datum_t kSetIdBits[] = {S_ISUID, S_ISGID};
constexpr scmp_datum_t kMakesFile[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};

class Filter {
 public:
  Filter() : context_(seccomp_init(SCMP_ACT_ALLOW)) {}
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
    } else if (seccomp_arch_native() == SCMP_ARCH_AARCH64) {
      if (!add_arch(SCMP_ARCH_ARM)) return false;
    }
    for (const auto& call : kModeCalls) {
      const int number = seccomp_syscall_resolve_name(call.name);
      if (number == __NR_SCMP_ERROR) continue;  // a call this library has never heard of
      for (scmp_datum_t bit : kSetIdBits) {
        const scmp_arg_cmp mode = SCMP_CMP(call.mode, SCMP_CMP_MASKED_EQ, bit, bit);
        if (call.flags < 0) {
          if (!refuse(kSetIdRefusal, number, {mode})) return false;
          continue;
        }
        for (scmp_datum_t makes : kMakesFile) {
          const scmp_arg_cmp flags =
              SCMP_CMP(static_cast<unsigned>(call.flags), SCMP_CMP_MASKED_EQ, makes, makes);
          if (!refuse(kSetIdRefusal, number, {flags, mode})) return false;
        }
      }
    }
    for (const char* name : {"openat2", "io_uring_setup"})
      if (!refuse(ENOSYS, seccomp_syscall_resolve_name(name), {})) return false;
    for (const char* name : {"add_key", "request_key"})
      if (!refuse(kKeyringRefusal, seccomp_syscall_resolve_name(name), {})) return false;
    const int keyctl = seccomp_syscall_resolve_name("keyctl");
    return refuse(kKeyringRefusal, keyctl, {SCMP_A0(SCMP_CMP_NE, KEYCTL_JOIN_SESSION_KEYRING)}) &&
           refuse(kKeyringRefusal, keyctl, {SCMP_A1(SCMP_CMP_NE, 0)});
  }

  bool write_to(int fd) const { return seccomp_export_bpf(context_, fd) == 0; }

 private:
  bool add_arch(std::uint32_t arch) {
    const int added = seccomp_arch_add(context_, arch);
    return added == 0 || added == -EEXIST;
  }

  bool refuse(int error, int number, std::initializer_list<scmp_arg_cmp> when) {
    if (number == __NR_SCMP_ERROR) return true;
    return seccomp_rule_add_array(context_, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), number,
                                  static_cast<unsigned>(when.size()), when.begin()) == 0;
  }

  scmp_filter_ctx context_;
};

// The program the library exports. It depends only on the running kernel and the library, and building it
// is a noticeable share of a launch's assembly: it is built once, and built again only after a failure.
std::optional<std::string> program() {
  // The library also keeps what it learns of the running kernel in globals of its own, set on first use.
  static std::mutex library;
  static std::optional<std::string> built;
  std::lock_guard lock(library);
  if (built) return built;
  Fd scratch(::memfd_create("corvinex-filter", MFD_CLOEXEC));
  Filter filter;
  if (!scratch || !filter.build() || !filter.write_to(scratch.get())) return std::nullopt;
  struct stat st {};
  if (::fstat(scratch.get(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (::pread(scratch.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  built = std::move(bytes);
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

}  // namespace corvinex::sandbox
