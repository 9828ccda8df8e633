// The sandbox's seccomp filter and the relay's keyring filter, each put on a forked child that then makes the
// calls they name, through the native ABI and (on x86-64) the 32-bit ones. The filter answers the same
// whether the library names its calls or it refuses them by their numbers, as it does for a call newer than
// the library; and the numbers are the library's and the kernel's.
#include "sandbox/syscall_filter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "sandbox/syscall_numbers.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

namespace numbers = syscall_numbers;
using numbers::Abi;

// The library's name of each ABI of the table.
constexpr std::uint32_t kLibraryArch[numbers::kAbiCount] = {SCMP_ARCH_X86_64, SCMP_ARCH_X86, SCMP_ARCH_X32,
                                                            SCMP_ARCH_AARCH64, SCMP_ARCH_ARM};

TEST(SyscallNumbers, AreTheLibrarysAndTheKernelHeaders) {
  for (const auto& call : numbers::kCalls) {
    for (int abi = 0; abi < numbers::kAbiCount; ++abi) {
      const int known = seccomp_syscall_resolve_name_arch(kLibraryArch[abi], call.name);
      if (known == __NR_SCMP_ERROR) {
        std::cout << "the library cannot name " << call.name << " on ABI " << abi << "\n";
        continue;
      }
      // The library's numbers below -1 stand for a call the ABI does not have.
      EXPECT_EQ(call.number[abi], known < 0 ? numbers::kAbsent : known) << call.name << " on ABI " << abi;
    }
  }
#if defined(__x86_64__)
  const std::pair<const char*, int> native[] = {
      {"chmod", SYS_chmod},
      {"fchmod", SYS_fchmod},
      {"fchmodat", SYS_fchmodat},
      {"creat", SYS_creat},
      {"mknod", SYS_mknod},
      {"mknodat", SYS_mknodat},
      {"open", SYS_open},
      {"openat", SYS_openat},
      {"openat2", SYS_openat2},
      {"add_key", SYS_add_key},
      {"keyctl", SYS_keyctl},
      {"request_key", SYS_request_key},
      {"io_uring_setup", SYS_io_uring_setup},
#ifdef SYS_fchmodat2
      {"fchmodat2", SYS_fchmodat2},
#endif
  };
  for (const auto& [name, number] : native) EXPECT_EQ(numbers::number(name, Abi::X86_64), number) << name;
#endif
  EXPECT_FALSE(numbers::number("no_such_call", numbers::built_for().front()));
}

// 0, or the errno of a call made through the C library.
int answer(long made) {
  return made < 0 ? errno : 0;
}

// 0, or the errno of a call made straight to the kernel, which answers -errno.
int raw_answer(long made) {
  return made < 0 && made > -4096 ? static_cast<int>(-made) : 0;
}

#if defined(__x86_64__)
// A call through the 32-bit ABI of x86-64; pointers must lie below 4 GiB.
long call32(long number, long a = 0, long b = 0, long c = 0) {
  long made = number;
  asm volatile("int $0x80" : "+a"(made) : "b"(a), "c"(b), "d"(c) : "memory");
  return made;
}

// Whether this machine runs 32-bit calls at all: where it does not, the call faults.
bool has_32_bit_calls() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(call32(20) == ::getpid() ? 0 : 1);  // getpid
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

// Fresh files for one run of the calls.
struct Files {
  testing::TempDir dir;
  std::string plain = (dir / "plain").native();
  char* low = nullptr;  // a copy of `plain` below 4 GiB, for the 32-bit calls
  int fd = -1;

  Files() {
    testing::write_text(dir / "plain", "x");
    ::chmod(plain.c_str(), 0644);
    fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
#if defined(__x86_64__)
    void* page =
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (page != MAP_FAILED) {
      low = static_cast<char*>(page);
      std::strncpy(low, plain.c_str(), 4095);
    }
#endif
  }
  ~Files() {
    ::close(fd);
    if (low) ::munmap(low, 4096);
  }
  std::string made(const char* name) const {
    return (dir / name).native();
  }
};

struct Case {
  const char* what;
  std::function<int(const Files&)> call;
  int filter;   // the launch filter's errno, 0 when it allows the call
  int keyring;  // the relay's keyring filter's errno, likewise
};

std::vector<Case> cases() {
  const long named = reinterpret_cast<long>("corvinex-named");
  std::vector<Case> out = {
      {"fchmod 4755", [](const Files& f) { return answer(::fchmod(f.fd, 04755)); }, EPERM, 0},
      {"fchmod 2755", [](const Files& f) { return answer(::fchmod(f.fd, 02755)); }, EPERM, 0},
      {"fchmod 755", [](const Files& f) { return answer(::fchmod(f.fd, 0755)); }, 0, 0},
      {"chmod 6755", [](const Files& f) { return answer(::chmod(f.plain.c_str(), 06755)); }, EPERM, 0},
      {"fchmodat 4755",
       [](const Files& f) { return answer(::syscall(SYS_fchmodat, AT_FDCWD, f.plain.c_str(), 04755)); },
       EPERM, 0},
      {"fchmodat2 4755",
       [](const Files& f) { return answer(::syscall(452, AT_FDCWD, f.plain.c_str(), 04755, 0)); }, EPERM, 0},
      {"fchmodat2 750",
       [](const Files& f) { return answer(::syscall(452, AT_FDCWD, f.plain.c_str(), 0750, 0)); }, 0, 0},
      {"open O_CREAT 4755",
       [](const Files& f) {
         const int fd = ::open(f.made("created").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 04755);
         if (fd >= 0) ::close(fd);
         return answer(fd);
       },
       EPERM, 0},
      {"open 4755 without O_CREAT",
       [](const Files& f) {
         const int fd = ::open(f.plain.c_str(), O_RDONLY | O_CLOEXEC, 04755);
         if (fd >= 0) ::close(fd);
         return answer(fd);
       },
       0, 0},
      {"openat O_TMPFILE 2755",
       [](const Files& f) {
         const int fd = ::openat(AT_FDCWD, f.dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 02755);
         if (fd >= 0) ::close(fd);
         return answer(fd);
       },
       EPERM, 0},
      {"creat 4755",
       [](const Files& f) {
         const int fd = static_cast<int>(::syscall(SYS_creat, f.made("creat").c_str(), 04755));
         if (fd >= 0) ::close(fd);
         return answer(fd);
       },
       EPERM, 0},
      {"mknodat 4755",
       [](const Files& f) { return answer(::mknodat(AT_FDCWD, f.made("node").c_str(), S_IFREG | 04755, 0)); },
       EPERM, 0},
      {"openat2",
       [](const Files& f) {
         open_how how{};
         how.flags = O_RDONLY | O_CLOEXEC;
         const long fd = ::syscall(SYS_openat2, AT_FDCWD, f.plain.c_str(), &how, sizeof how);
         if (fd >= 0) ::close(static_cast<int>(fd));
         return answer(fd);
       },
       ENOSYS, 0},
      {"io_uring_setup",
       [](const Files&) {
         char params[120] = {};
         const long fd = ::syscall(SYS_io_uring_setup, 1, params);
         if (fd >= 0) ::close(static_cast<int>(fd));
         return answer(fd);
       },
       ENOSYS, 0},
      {"join a new session keyring",
       [](const Files&) { return answer(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr)); }, 0,
       ENOSYS},
      {"join a named keyring",
       [named](const Files&) { return answer(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, named)); },
       ENOSYS, ENOSYS},
      {"read the session keyring's id",
       [](const Files&) {
         return answer(::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
       },
       ENOSYS, ENOSYS},
      {"add_key",
       [](const Files&) {
         return answer(::syscall(SYS_add_key, "user", "corvinex-added", "x", 1, KEY_SPEC_PROCESS_KEYRING));
       },
       ENOSYS, ENOSYS},
      {"request_key",
       [](const Files&) { return answer(::syscall(SYS_request_key, "user", "corvinex-absent", nullptr, 0)); },
       ENOSYS, ENOSYS},
  };
#if defined(__x86_64__)
  constexpr long kChmod32 = 15, kKeyctl32 = 288, kFchmodX32 = numbers::kX32 | 91;
  out.push_back({"x32 fchmod 4755", [](const Files& f) { return answer(::syscall(kFchmodX32, f.fd, 04755)); },
                 EPERM, 0});
  out.push_back(
      {"x32 fchmod 755", [](const Files& f) { return answer(::syscall(kFchmodX32, f.fd, 0755)); }, 0, 0});
  static const bool calls32 = has_32_bit_calls();
  if (!calls32) {
    std::cout << "this machine runs no 32-bit calls: their cases are left out\n";
    return out;
  }
  out.push_back(
      {"32-bit chmod 4755",
       [](const Files& f) { return raw_answer(call32(kChmod32, reinterpret_cast<long>(f.low), 04755)); },
       EPERM, 0});
  out.push_back(
      {"32-bit chmod 755",
       [](const Files& f) { return raw_answer(call32(kChmod32, reinterpret_cast<long>(f.low), 0755)); }, 0,
       0});
  out.push_back({"32-bit keyctl",
                 [](const Files&) {
                   return raw_answer(call32(kKeyctl32, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING));
                 },
                 ENOSYS, ENOSYS});
#endif
  return out;
}

// Makes every call in a forked child, under `filter` when one is given; their answers, in order.
std::vector<int> answers(const std::vector<Case>& calls, const std::vector<sock_filter>* filter) {
  Files files;
  EXPECT_GE(files.fd, 0);
#if defined(__x86_64__)
  EXPECT_TRUE(files.low);
#endif
  int pipe_ends[2];
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (filter) {
      sock_fprog program{static_cast<unsigned short>(filter->size()),
                         const_cast<sock_filter*>(filter->data())};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        ::_exit(1);
    }
    for (const Case& c : calls) {
      const int error = c.call(files);
      if (::write(pipe_ends[1], &error, sizeof error) != sizeof error) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::vector<int> out(calls.size(), -1);
  const std::size_t size = out.size() * sizeof(int);
  std::size_t got = 0;
  for (ssize_t n;
       got < size && (n = ::read(pipe_ends[0], reinterpret_cast<char*>(out.data()) + got, size - got)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not take the filter";
  EXPECT_EQ(got, size);
  return out;
}

// The launch's filter as the kernel takes it.
std::vector<sock_filter> launch_filter() {
  auto memory = syscall_filter();
  EXPECT_TRUE(memory.ok()) << (memory ? "" : memory.error());
  std::vector<sock_filter> code(BPF_MAXINSNS);
  if (!memory) return {};
  const ssize_t got = ::read(memory->get(), code.data(), code.size() * sizeof(sock_filter));
  EXPECT_GT(got, 0);
  code.resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(sock_filter) : 0);
  return code;
}

// A refused call answers its errno; an allowed one answers what it answers without a filter.
void expect(const std::vector<Case>& calls, const std::vector<int>& unfiltered, const std::vector<int>& got,
            int Case::*refusal, const std::string& filter) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const int refused = calls[i].*refusal;
    EXPECT_EQ(got[i], refused ? refused : unfiltered[i]) << filter << ": " << calls[i].what;
    if (refused && unfiltered[i] == refused)
      std::cout << "without a filter too, the kernel refuses " << calls[i].what << "\n";
  }
}

std::size_t index_of(const std::vector<Case>& calls, std::string_view what) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].what == what) return i;
  ADD_FAILURE() << "no case " << what;
  return 0;
}

// Whatever names the filter's calls is put back at the end of a test.
struct CallNames {
  explicit CallNames(CallNamer namer) { name_calls_with(namer); }
  ~CallNames() { name_calls_with(nullptr); }
};

TEST(SyscallFilter, AnswersAlikeWhetherTheLibraryNamesTheCallsOrTheirNumbersDo) {
  const auto calls = cases();
  const auto unfiltered = answers(calls, nullptr);
  // The kernel of this machine has the newest call of the cases.
  EXPECT_EQ(unfiltered[index_of(calls, "fchmodat2 4755")], 0);
  const auto named = launch_filter();
  expect(calls, unfiltered, answers(calls, &named), &Case::filter, "named by the library");

  CallNames unknown([](const char*) { return __NR_SCMP_ERROR; });
  const auto by_number = launch_filter();
  expect(calls, unfiltered, answers(calls, &by_number), &Case::filter, "refused by number");
}

TEST(SyscallFilter, ARuleThatCannotBeAddedFailsTheFilter) {
  struct Case {
    const char* what;
    CallNamer namer;
  };
  const Case failing[] = {
      {"a number the library cannot place on the other ABIs",
       [](const char* name) {
         return std::strcmp(name, "keyctl") == 0 ? 100000 : seccomp_syscall_resolve_name(name);
       }},
      {"a number the library refuses outright", [](const char*) { return -424242; }},
  };
  for (const auto& c : failing) {
    CallNames names(c.namer);
    auto filter = syscall_filter();
    ASSERT_FALSE(filter.ok()) << c.what;
    EXPECT_EQ(filter.error(), "Cannot start the sandbox") << c.what;
  }
  // Put back, the library builds it again.
  EXPECT_TRUE(syscall_filter().ok());
}

TEST(KeyringFilter, RefusesEveryKeyringCallOnEveryAbiAndNothingElse) {
  const auto calls = cases();
  const auto unfiltered = answers(calls, nullptr);
  const auto keyrings = numbers::keyring_refusals();
  ASSERT_FALSE(keyrings.empty());
  expect(calls, unfiltered, answers(calls, &keyrings), &Case::keyring, "the relay's");
  // Stacked on the launch's filter, as in the sandbox: the one join before it, none after it.
  {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const auto launch = launch_filter();
    const pid_t child = ::fork();
    if (child == 0) {
      sock_fprog first{static_cast<unsigned short>(launch.size()), const_cast<sock_filter*>(launch.data())};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &first) != 0)
        ::_exit(1);
      const int joined = answer(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr));
      const int shut = numbers::shut_keyrings();
      const int again = answer(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr));
      const int results[3] = {joined, shut, again};
      ::_exit(::write(pipe_ends[1], results, sizeof results) == sizeof results ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    int results[3] = {-1, -1, -1};
    EXPECT_EQ(::read(pipe_ends[0], results, sizeof results), static_cast<ssize_t>(sizeof results));
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(results[0], 0) << "the relay's one join";
    EXPECT_EQ(results[1], 0) << "the relay's own filter";
    EXPECT_EQ(results[2], ENOSYS) << "every join after it";
  }
}

}  // namespace
}  // namespace corvinex::sandbox
