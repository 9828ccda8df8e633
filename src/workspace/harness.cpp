// Installing the shipped harness into a scope's .tovra folder. Agents of the session can write below .tovra,
// so every tree is written through held descriptors into a fresh staging folder, swapped in by rename and
// then confirmed by device and inode to be the tree that was written.
#include "workspace/harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "shell/shell.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::harness {

namespace {

// Checks a harness tree against an expected digest, then puts three trees into a scope's .tovra:
// the whole harness, and its agents and commands parts under claude. Control runs from install to
// stage, which opens the folders and picks a name, then to install_tree, which wraps swap_in and
// its clean-up; swap_in calls write_file per file. The digest check comes before anything is
// created in the scope. The three swaps are separate, so a failure in a later one leaves the
// earlier trees in place.
Failure failure(std::string_view text) {
  return fail(std::string(text));
}

// The path's components when it is a plain relative path with a final name.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  // "bin/run" gives {"bin", "run"}, while "/bin", "a//b", "a/" and "../a" give nothing. The parts
  // are views into `path`, so its text must outlive them.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = path.find('/', at);
    auto part = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

// One file written below the new tree's root.
Result<void> write_file(int root, const std::filesystem::path& harness, std::string_view path,
                        std::string_view contents) {
  auto parts = plain_components(path);
  if (!parts) return failure(tovra_install::kPathEscaped);
  // A duplicate, because the walk below replaces and closes `folder` at each step while the caller
  // still needs `root` for the next file.
  Fd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!folder) return failure(kCannotInstall);
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    // An existing folder is no error here, since files of one tree share folders. The open that
    // follows refuses a link or a plain file of that name.
    if (!nofollow::make_mode(folder.get(), (*parts)[i], 0777)) return failure(kCannotInstall);
    auto child = nofollow::open(folder.get(), (*parts)[i]);
    if (!child) return failure(kCannotInstall);
    folder = std::move(*child);
  }
  // Creation is exclusive, so a path listed twice fails instead of overwriting the first file.
  auto file = nofollow::create(folder.get(), parts->back());
  if (!file || !files::write_all(file->get(), contents)) return failure(kCannotInstall);
  if (parts->front() == "bin") {
    // The helpers must stay runnable, so they keep the shipped file's permission bits.
    struct stat st {};
    // The file was created without execute bits. fchmod is not reduced by the umask, so a 0755
    // helper ends up exactly 0755; the mask drops set-user-ID, set-group-ID and sticky bits.
    if (::stat((harness / std::string(path)).c_str(), &st) != 0 ||
        ::fchmod(file->get(), st.st_mode & 0777) != 0)
      return failure(kCannotInstall);
  }
  return {};
}

Result<void> swap_in(const Stage& stage, const std::filesystem::path& harness, int target,
                     std::string_view final_name, const TreeFiles& files,
                     const std::function<void()>& after_swap) {
  const int staging = stage.staging.get();
  auto made = nofollow::make_mode(staging, stage.name, 0777);
  // A false value means the name already existed. That is refused, because the tree must start in
  // a folder made here.
  if (!made || !*made) return failure(kCannotInstall);
  auto root = nofollow::open(staging, stage.name);
  if (!root) return failure(kCannotInstall);
  for (const auto& [path, contents] : files) TRY(write_file(root->get(), harness, path, contents));
  // Taken from the held descriptor, not by name. A rename keeps device and inode, so this value
  // can be compared with what stands at the final name later.
  auto written = nofollow::id_of(root->get());
  if (!written) return failure(kCannotInstall);
  root->reset();

  // A rename cannot replace a non-empty folder, so the previous tree first moves into staging.
  // ENOENT means there was none, as on a first install. Between the two renames nothing stands at
  // `final_name`.
  const std::string old = stage.name + ".old";
  if (auto aside = nofollow::rename(target, final_name, staging, old); !aside) {
    if (aside.error().number != ENOENT) return failure(kCannotReplace);
  } else {
    (void)nofollow::remove_all(staging, old);
  }
  if (!nofollow::rename(staging, stage.name, target, final_name)) return failure(kCannotInstall);
  if (after_swap) after_swap();
  auto placed = nofollow::id(target, final_name);
  // A name that cannot be examined counts as a mismatch too. Whatever stands there is then
  // removed, so that a foreign tree is not left as the installed one.
  if (!placed || !(*placed == *written)) {
    (void)nofollow::remove_all(target, final_name);
    return failure(kSwapped);
  }
  return {};
}

}  // namespace

// Bytes 2a 01 followed by fourteen zeros read as 0x12a, so the prefix "harness-" gives
// "harness-12a". Sixteen zero bytes give the digit "0", never a bare prefix.
std::string staging_name(std::string_view prefix, const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  for (std::size_t i = bytes.size(); i-- > 0;) {  // little-endian: the last byte is the most significant
    digits.push_back(kDigits[bytes[i] >> 4]);
    digits.push_back(kDigits[bytes[i] & 15]);
  }
  const auto first = digits.find_first_not_of('0');
  return std::string(prefix) + (first == std::string::npos ? "0" : digits.substr(first));
}

nofollow::Io<std::string> random_name(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return unexpected(nofollow::Error::last());
  return staging_name(prefix, bytes);
}

Result<std::filesystem::path> bundled(const shell::App& app) {
  auto resources = app.resource_dir();
  if (!resources) return failure(kMissing);
  return *resources / "tovra";
}

// lstat looks at the entry itself, so a link is refused even when it leads to a folder. A missing
// parent makes mkdir fail, as one level is created.
Result<void> plain_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (::mkdir(path.c_str(), 0777) != 0) return failure(kCannotCreateTovra);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return failure(kTovraNotPlain);
  return {};
}

Result<Fd> plain_child(int dir, std::string_view name) {
  if (!nofollow::make_mode(dir, name, 0777)) return failure(kCannotCreateTovra);
  auto child = nofollow::open(dir, name);
  if (!child) return failure(kTovraNotPlain);
  return std::move(*child);
}

Result<Stage> stage(const std::filesystem::path& folder, std::string_view prefix) {
  TRY(plain_dir(folder));
  // Both parts are needed: a bare ".tovra" has no parent and "x/.tovra/" has no final name, so
  // both are refused.
  const auto parent = folder.parent_path();
  const auto name = folder.filename();
  if (parent.empty() || name.empty()) return failure(kTovraNotPlain);
  // Links in the parent's path are followed; the no-follow rule starts with the folder opened from
  // this descriptor.
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return failure(kTovraNotPlain);
  auto folder_fd = nofollow::open(parent_fd.get(), name.native());
  if (!folder_fd) return failure(kTovraNotPlain);
  // .staging is made through the held folder: by path, a folder swapped for a link after the check above
  // would have it made wherever the link points.
  auto staging_fd = TRY(plain_child(folder_fd->get(), ".staging"));
  auto staged = random_name(prefix);
  if (!staged) return failure(kCannotStage);
  return Stage{folder / ".staging" / *staged, *staged, std::move(staging_fd), std::move(*folder_fd)};
}

Result<void> install_tree(const Stage& stage, const std::filesystem::path& harness, int target,
                          std::string_view final_name, const TreeFiles& files,
                          const std::function<void()>& after_swap) {
  // The result is kept across the clean-up so the caller sees the original error. After a
  // successful swap the staged name is gone, which remove_all accepts.
  auto result = swap_in(stage, harness, target, final_name, files, after_swap);
  // Whatever failed, the staging folder of this tree does not outlive the attempt.
  (void)nofollow::remove_all(stage.staging.get(), stage.name);
  return result;
}

Result<void> install(const std::filesystem::path& harness, const std::filesystem::path& scope,
                     std::string_view expected) {
  // `list` must outlive the installs below, which borrow its contents. The contents written are
  // those hashed here, not a second read from disk.
  auto list = TRY(tree_hash::files(harness));
  const std::string digest = tree_hash::of(list);
  // A digest of another length is refused even if `expected` equals it.
  if (digest.size() != 64 || digest != expected) return failure(kIntegrity);

  const auto tovra = scope / ".tovra";
  auto whole = TRY(stage(tovra, "harness-"));
  TRY(plain_child(whole.folder.get(), "memory"));
  // Done step by step instead of through plain_child so that a failure reports the Claude folder's
  // own text.
  if (!nofollow::make_mode(whole.folder.get(), "claude", 0777)) return failure(kClaudeNotPlain);
  auto claude = nofollow::open(whole.folder.get(), "claude");
  if (!claude) return failure(kClaudeNotPlain);

  TreeFiles all;
  for (const auto& file : list) all.emplace_back(file.path, file.contents);
  TRY(install_tree(whole, harness, whole.folder.get(), "harness", all));

  // Each round takes a new stage. "agents/a.md" is written as "a.md" into claude/agents; the slash
  // in the prefix keeps out names such as "agents-x/a.md". If no file is chosen, an empty folder
  // still replaces the old one.
  for (std::string_view name : {"agents", "commands"}) {
    auto part = TRY(stage(tovra, std::string("claude-") + std::string(name) + "-"));
    TreeFiles chosen;
    const std::string prefix = std::string(name) + "/";
    for (const auto& file : list)
      if (file.path.starts_with(prefix) && tovra_install::placed(file.path))
        chosen.emplace_back(file.path.substr(prefix.size()), file.contents);
    TRY(install_tree(part, harness, claude->get(), name, chosen));
  }
  return {};
}

Result<void> install(const std::filesystem::path& harness, const std::filesystem::path& scope) {
  return install(harness, scope, expected_digest());
}

}  // namespace corvinex::harness
