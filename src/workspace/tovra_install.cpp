// Installing and removing the harness copy in the user's Claude folder, cleaning an earlier copy out of the
// default ~/.claude, and the worker thread that follows Claude's sign-in.
#include "workspace/tovra_install.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "base/paths.hpp"
#include "grants/grants.hpp"
#include "workspace/harness.hpp"

namespace corvinex::tovra_install {

namespace nofollow = harness::nofollow;

namespace {

Failure cannot_install() {
  return fail(std::string(kCannotInstall));
}

// The text and its line feed go out in one fwrite call, so output from another thread of this
// program cannot land between them.
void write_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Makes the folder and its missing parents. The CLI keeps its credential and transcripts here, so what we
// create is private to the user; folders that exist keep their mode.
bool make_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    // The root needs no mkdir, and an empty part is what a trailing slash leaves behind. For
    // /home/u/.claude the calls are /home, /home/u and /home/u/.claude.
    if (part == "/" || part.empty()) continue;
    // EEXIST only says that the name is taken, by a file as well as by a folder, so install()
    // still has to open the path afterwards.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Removes an earlier copy from home/.claude when the Claude folder in use is another folder.
void clean_default(const std::filesystem::path& home, const std::filesystem::path& claude,
                   std::vector<Skipped>& list) {
  const auto fallback = home / ".claude";
  if (fallback == claude) return;
  auto real_default = paths::canonical(fallback);
  if (!real_default) return;
  auto real_claude = paths::canonical(claude);
  // Two spellings or a link can lead to one folder. Cleaning it then would remove the copy that
  // was just installed, so the canonical paths are compared as well as the given ones.
  if (real_claude && *real_claude == *real_default) return;
  // Without adopt, only files recorded under "files" can be removed; those named only under
  // "pending" stay where they are. A failure is printed and not returned, so the result for the
  // folder in use still stands.
  auto cleaned = uninstall_real_profile(*real_default, false);
  if (!cleaned) {
    write_line("tovra: could not clean up the old Claude folder: " + cleaned.error());
    return;
  }
  list.insert(list.end(), cleaned->begin(), cleaned->end());
}

// The wish the worker threads follow, and how many of them are still running.
struct Wish {
  std::mutex lock;
  std::optional<bool> want;
  // Atomic because workers lower it without taking `lock`, which guards `want` alone.
  std::atomic<std::size_t> running{0};
};

Wish& wish_state() {
  static Wish* state = new Wish();  // outlives detached workers at exit
  return *state;
}

void work(shell::App& app) {
  // The run lock comes before the wish is read, so a worker that waited behind another applies the
  // newest wish and not the one it was started for. The wish lock is released before apply() so
  // that follow() is not held up by a long installation.
  std::lock_guard run(run_lock());
  std::optional<bool> wish;
  {
    std::lock_guard want(wish_state().lock);
    wish = wish_state().want;
  }
  if (!wish) return;
  auto home = sandbox::home();
  if (!home) {
    write_line("tovra: " + home.error());
    return;
  }
  auto applied = apply(*home, configured::asked(), *wish, app);
  if (!applied) {
    write_line("tovra: " + applied.error());
    return;
  }
  report(*applied);
}

}  // namespace

Result<std::vector<Skipped>> install(const std::filesystem::path& harness,
                                     const std::filesystem::path& claude, std::string_view expected_digest) {
  auto list = TRY(tree_hash::files(harness));
  const std::string digest = tree_hash::of(list);
  // The length test refuses an empty or short digest even when `expected_digest` equals it.
  // Nothing in the Claude folder has been touched at this point.
  if (digest.size() != 64 || digest != expected_digest) return fail(std::string(harness::kIntegrity));

  // A relative path would be created below the current working folder, so it is refused before any
  // mkdir.
  if (!claude.is_absolute() || !make_private_dirs(claude)) return cannot_install();
  auto real = paths::canonical(claude);
  if (!real) return cannot_install();
  auto root = nofollow::open_absolute(*real);
  if (!root) return cannot_install();

  std::vector<Want> wanted;
  for (const auto& file : list) {
    struct stat st {};
    // Any execute bit, of owner, group or others, counts; a failed stat gives a plain,
    // non-executable file.
    const bool executable = ::stat((harness / file.path).c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    wanted.push_back(Want{std::string(kRootName) + "/" + file.path, file.contents, executable});
    // For example, agents/x.md is wanted twice: as corvinex-tovra/agents/x.md and as agents/x.md,
    // the second never executable. Both borrow their contents from `list`, which must therefore
    // outlive the sync call.
    if (placed(file.path)) wanted.push_back(Want{file.path, file.contents, false});
  }
  return sync(root->get(), wanted, tovra_sha(), true);
}

Result<std::vector<Skipped>> install(const std::filesystem::path& harness,
                                     const std::filesystem::path& claude) {
  return install(harness, claude, harness::expected_digest());
}

Result<std::vector<Skipped>> uninstall(const std::filesystem::path& claude) {
  std::error_code error;
  auto real = std::filesystem::canonical(claude, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::vector<Skipped>{};
    return cannot_install();
  }
  return uninstall_real_profile(real, true);
}

Result<std::vector<Skipped>> uninstall_real_profile(const std::filesystem::path& path, bool adopt) {
  auto root = nofollow::open_absolute(path);
  if (!root) return cannot_install();
  // The empty identifier is not recorded anywhere, because sync writes no manifest when nothing is
  // wanted.
  return sync(root->get(), {}, "", adopt);
}

Result<std::vector<Skipped>> apply(const std::filesystem::path& home, const std::optional<std::string>& value,
                                   bool wish, shell::App& app) {
  // Takes no lock itself, so the caller must hold run_lock(), as work() does. A failed step
  // returns before the default folder is cleaned, which keeps an earlier copy there until the new
  // one is in place.
  auto claude = TRY(resolve_dir(home, value));
  std::vector<Skipped> list;
  if (wish) {
    auto harness = TRY(harness::bundled(app));
    list = TRY(install(harness, claude));
  } else {
    list = TRY(uninstall(claude));
  }
  clean_default(home, claude, list);
  return list;
}

void report(const std::vector<Skipped>& skipped) {
  for (const auto& entry : skipped) write_line("tovra: left " + entry.path + " alone: " + entry.reason);
}

Result<std::filesystem::path> ensure_root(shell::App& app, const std::filesystem::path& home) {
  std::lock_guard run(run_lock());
  auto claude = TRY(resolve_dir(home, configured::asked()));
  std::vector<Skipped> list;
  std::error_code error;
  // Only the presence of the folder is tested, not its contents. With the error code, a missing
  // folder reads as false instead of throwing.
  if (!std::filesystem::is_directory(claude / kRootName, error)) {
    auto harness = TRY(harness::bundled(app));
    list = TRY(install(harness, claude));
  }
  clean_default(home, claude, list);
  report(list);
  return claude / kRootName;
}

void follow(shell::App& app, bool wish) {
  Wish& state = wish_state();
  std::lock_guard want(state.lock);
  // An unset wish equals neither true nor false, so the first call always goes on to start a
  // worker.
  if (state.want == wish) return;
  const auto previous = state.want;
  state.want = wish;
  // Counted before the thread exists, so workers_running() cannot show zero while a worker is just
  // starting.
  state.running.fetch_add(1);
  try {
    std::thread([&app, &state] {
      // An exception that left the thread function would end the whole program, so both handlers
      // stop it here and the count below is lowered in every case.
      try {
        work(app);
      } catch (const std::exception& error) {
        write_line(std::string("tovra: ") + error.what());
      } catch (...) {
      }
      state.running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, so nothing will apply the wish: forget it, and the next call tries again.
    state.running.fetch_sub(1);
    state.want = previous;
    write_line("tovra: could not start the harness worker");
  }
}

std::size_t workers_running() {
  return wish_state().running.load();
}

}  // namespace corvinex::tovra_install
