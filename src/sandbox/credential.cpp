#include "sandbox/credential.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "grants/grants.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::sandbox {
namespace fs = std::filesystem;

namespace {

// Every buffer the parser allocates (its token buffer, every string and container) is wiped before it is
// given back, so no copy of the token outlives the read.
template <typename T>
struct Wiping : std::allocator<T> {
  using value_type = T;
  Wiping() = default;
  template <typename U>
  Wiping(const Wiping<U>&) {}  // NOLINT: allocator conversion
  template <typename U>
  struct rebind {
    using other = Wiping<U>;
  };
  void deallocate(T* pointer, std::size_t count) {
    ::explicit_bzero(pointer, count * sizeof(T));
    std::allocator<T>::deallocate(pointer, count);
  }
};
template <typename A, typename B>
bool operator==(const Wiping<A>&, const Wiping<B>&) {
  return true;
}

using WipedString = std::basic_string<char, std::char_traits<char>, Wiping<char>>;
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t,
                                       double, Wiping>;

Failure not_signed_in() {
  return fail(std::string(kNotSignedIn));
}

bool visible_ascii(const WipedString& token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

Result<std::optional<OAuthToken>> claude_credential() {
  auto home = sandbox::home();
  if (!home) return not_signed_in();
  auto folder = tovra_install::claude_dir(*home);
  if (!folder) return not_signed_in();
  return claude_credential(*folder);
}

Result<std::optional<OAuthToken>> claude_credential(const fs::path& claude_folder, const Clock& clock) {
  const fs::path file = claude_folder / kCredentialFile;
  // Non-blocking, so a FIFO or a device at the path answers at once instead of holding the launch.
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::optional<OAuthToken>();
    return not_signed_in();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kCredentialLimit)
    return not_signed_in();

  WipedString content(kCredentialLimit + 1, '\0');
  std::size_t size = 0;
  while (size < content.size()) {
    ssize_t got = ::read(fd.get(), content.data() + size, content.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return not_signed_in();
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  // The file grew past the limit while it was read.
  if (size > kCredentialLimit) return not_signed_in();

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  if (now.count() < 0) return not_signed_in();

  WipedJson stored = WipedJson::parse(content.data(), content.data() + size, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return not_signed_in();
  auto oauth = stored.find("claudeAiOauth");
  if (oauth == stored.end() || !oauth->is_object()) return not_signed_in();
  auto token = oauth->find("accessToken");
  if (token == oauth->end() || !token->is_string()) return not_signed_in();
  const WipedString& text = token->get_ref<const WipedString&>();
  if (!visible_ascii(text)) return not_signed_in();

  auto expires = oauth->find("expiresAt");
  if (expires != oauth->end() && !expires->is_null()) {
    if (!expires->is_number_unsigned()) return not_signed_in();
    // Compared in a wider integer, so an expiry near the top of the range cannot wrap.
    const unsigned __int128 limit = static_cast<unsigned __int128>(now.count()) + 60000;
    if (static_cast<unsigned __int128>(expires->get<std::uint64_t>()) <= limit) return not_signed_in();
  }
  return std::optional<OAuthToken>(OAuthToken(std::string(text.data(), text.size())));
}

}  // namespace corvinex::sandbox
