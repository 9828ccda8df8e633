// The manifest-guarded sync of the harness copy in the user's Claude folder: what the program wrote is
// recorded first as an intent, then as the final record, and a file it did not write, or that changed since,
// is never overwritten or removed. Every step acts through the Claude folder's held descriptor without
// following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "workspace/harness.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex::tovra_install {

namespace nofollow = harness::nofollow;

namespace {

Failure cannot_install() {
  return fail(std::string(kCannotInstall));
}

// Gives none for anything but an object whose values are all strings. The digest text itself is
// not checked: a malformed one simply never equals the digest of a file, so that file is treated
// as changed.
std::optional<std::map<std::string, std::string>> digest_map(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, digest] : value.items()) {
    if (!digest.is_string()) return std::nullopt;
    out.emplace(key, digest.get<std::string>());
  }
  return out;
}

json::Ordered digest_object(const std::map<std::string, std::string>& map) {
  json::Ordered out = json::Ordered::object();
  // The map yields its paths in sorted order, so equal records give equal text.
  for (const auto& [path, digest] : map) out[path] = digest;
  return out;
}

}  // namespace

std::string sha256(std::string_view bytes) {
  return crypto::sha256_hex(bytes);
}

Skipped skipped(std::string_view path, std::string_view reason) {
  return Skipped{std::string(path), std::string(reason)};
}

std::string manifest_text(const Manifest& manifest) {
  json::Ordered skipped = json::Ordered::array();
  for (const auto& entry : manifest.skipped) {
    json::Ordered item = json::Ordered::object();
    item["path"] = entry.path;
    item["reason"] = entry.reason;
    skipped.push_back(std::move(item));
  }
  json::Ordered out = json::Ordered::object();
  out["owner"] = manifest.owner;
  out["tovra_sha"] = manifest.tovra_sha;
  out["files"] = digest_object(manifest.files);
  out["pending"] = digest_object(manifest.pending);
  out["skipped"] = std::move(skipped);
  // Paths are the harness's own UTF-8 names; anything else must fail the write rather than be mangled.
  return out.dump(2, ' ', false, json::Ordered::error_handler_t::strict);
}

// Checks the shape only; whether the owner is this program is decided in sync().
std::optional<Manifest> read_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& value = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  Manifest manifest;
  auto owner = text_of("owner");
  auto sha = text_of("tovra_sha");
  // "owner", "tovra_sha" and "files" are required, while "pending" and "skipped" may be absent. An
  // optional key that is present in the wrong shape still rejects the whole manifest.
  if (!owner || !sha || !value.contains("files")) return std::nullopt;
  manifest.owner = std::move(*owner);
  manifest.tovra_sha = std::move(*sha);
  auto files = digest_map(value["files"]);
  if (!files) return std::nullopt;
  manifest.files = std::move(*files);
  if (value.contains("pending")) {
    auto pending = digest_map(value["pending"]);
    if (!pending) return std::nullopt;
    manifest.pending = std::move(*pending);
  }
  if (value.contains("skipped")) {
    const auto& list = value["skipped"];
    if (!list.is_array()) return std::nullopt;
    for (const auto& item : list) {
      if (!item.is_object() || !item.contains("path") || !item.contains("reason") ||
          !item["path"].is_string() || !item["reason"].is_string())
        return std::nullopt;
      manifest.skipped.push_back(skipped(item["path"].get<std::string>(), item["reason"].get<std::string>()));
    }
  }
  return manifest;
}

// The bytes are completed under a temporary name in the same folder and only then published under
// `name`, so a failed or interrupted write never leaves a half-written file under the final name.
nofollow::Io<void> put(int dir, std::string_view name, std::string_view bytes, bool executable,
                       bool replace) {
  auto temporary = harness::random_name(".corvinex-tovra-");
  if (!temporary) return unexpected(temporary.error());
  const std::string tmp = *temporary + ".tmp";
  auto file = nofollow::create(dir, tmp);
  if (!file) return unexpected(file.error());
  // The mode is set on the open file, so the process's umask does not reduce it.
  if (!files::write_all(file->get(), bytes) || ::fchmod(file->get(), executable ? 0755 : 0644) != 0) {
    // The error is captured first, because closing and unlinking may overwrite errno.
    auto error = nofollow::Error::last();
    file->reset();
    (void)nofollow::unlink(dir, tmp);
    return unexpected(error);
  }
  // Closed before publishing. After a link, the unlink below drops the extra temporary name; after
  // a successful rename that name is already gone, so the result is ignored.
  file->reset();
  // Without replace the name is taken by a hard link, which fails instead of overwriting what appeared there.
  auto placed_file = replace ? nofollow::rename(dir, tmp, dir, name) : nofollow::link(dir, tmp, name);
  (void)nofollow::unlink(dir, tmp);
  return placed_file;
}

Result<void> write_manifest(int dir, const Manifest& manifest, bool replace) {
  std::string text;
  // The strict dump throws on text that is not valid UTF-8. That becomes an ordinary failure here,
  // before any file is created.
  try {
    text = manifest_text(manifest);
  } catch (const std::exception&) {
    return cannot_install();
  }
  if (!put(dir, kManifestName, text, false, replace)) return cannot_install();
  return {};
}

// Reads through the opened file in 64 KiB pieces, so the memory used does not grow with the file.
// An error is kept apart from the three answers, so callers never mistake an unreadable file for a
// missing one.
Result<Entry> entry(int dir, std::string_view name) {
  auto file = nofollow::read_file(dir, name);
  if (!file) {
    if (file.error().number == ENOENT) return Entry{Missing{}};
    return cannot_install();
  }
  if (!*file) return Entry{NotPlain{}};
  crypto::Sha256 digest;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read((*file)->get(), buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is tried again; nothing was consumed.
      if (errno == EINTR) continue;
      return cannot_install();
    }
    if (got == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  const auto bytes = digest.finish();
  return Entry{
      Plain{encoding::hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
}

Result<std::optional<Placed>> place(int root, std::string_view path, bool create) {
  std::vector<std::string_view> segments;
  // Splitting keeps empty pieces, so "a//b" gives "a", "" and "b", and an empty path gives one
  // empty piece. The list is thus never empty, and the check below can refuse such paths.
  for (std::size_t at = 0;;) {
    const std::size_t end = path.find('/', at);
    segments.push_back(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // Paths also come from the manifest, a file in the user's folder, so ".." must not lead out of
  // `root`. Every segment is checked before the first folder is made.
  for (auto segment : segments)
    if (segment.empty() || segment == "." || segment == "..") return fail(std::string(kPathEscaped));
  // Works on a duplicate, so the result owns its descriptor and the caller's `root` stays open.
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return cannot_install();
  // Stops before the last segment, which is the file's name. For corvinex-tovra/agents/x.md it
  // opens two folders and returns "x.md"; for a bare name the result is the root folder itself.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (create && !nofollow::make_mode(current.get(), segments[i], 0777)) return cannot_install();
    auto child = nofollow::open(current.get(), segments[i]);
    if (!child) {
      const int number = child.error().number;
      // These errors mean the path does not lead through plain folders, which callers handle per
      // file. Any other error fails the whole run.
      if (number == ENOENT || number == ENOTDIR || number == ELOOP) return std::optional<Placed>();
      return cannot_install();
    }
    current = std::move(*child);
  }
  return std::optional<Placed>(Placed{std::move(current), std::string(segments.back())});
}

// For corvinex-tovra/agents/x.md it tries corvinex-tovra/agents, then corvinex-tovra, and ends
// when no slash is left.
void prune(int root, std::string_view path) {
  std::string current(path);
  for (;;) {
    const std::size_t cut = current.rfind('/');
    if (cut == std::string::npos) return;
    std::string parent = current.substr(0, cut);
    // For agents/x.md the parent is "agents", which may hold the user's own files, so folders
    // outside the copy are left even when empty.
    if (std::string_view(parent).substr(0, parent.find('/')) != kRootName) return;
    auto placed_parent = place(root, parent, false);
    if (!placed_parent || !*placed_parent) return;
    // A folder that still has entries cannot be removed, and that failure ends the climb.
    if (!nofollow::remove_dir((*placed_parent)->folder.get(), (*placed_parent)->name)) return;
    current = std::move(parent);
  }
}

// A file is replaced or removed only while its digest equals the recorded one. An error return can
// leave part of the work done; the manifest on disk then still describes it for the next run.
Result<std::vector<Skipped>> sync(int root, const std::vector<Want>& wanted, std::string_view tovra_sha,
                                  bool adopt) {
  // 1. The manifest: ours, or nothing at all; anything else stops the run before a file is touched.
  Manifest manifest;
  // Remembers whether a manifest was there: it decides if the intent may replace one and if a
  // removal has one to delete.
  bool read = false;
  {
    auto file = nofollow::read_file(root, kManifestName);
    if (!file && file.error().number != ENOENT) return fail(std::string(kForeignManifest));
    if (file) {
      if (!*file) return fail(std::string(kForeignManifest));
      auto text = files::read_all((*file)->get());
      if (!text) return fail(std::string(kForeignManifest));
      auto parsed = read_manifest(*text);
      if (!parsed || parsed->owner != kOwner) return fail(std::string(kForeignManifest));
      manifest = std::move(*parsed);
      read = true;
    }
  }
  // Only the maps are moved out; the old identifier and skipped list are still needed for the
  // intent record.
  std::map<std::string, std::string> owned = std::move(manifest.files);

  // 2. Files an interrupted run finished writing are ours; the rest of its intent is forgotten.
  auto pending = std::move(manifest.pending);
  if (adopt) {
    for (const auto& [path, digest] : pending) {
      auto placed_file = TRY(place(root, path, false));
      if (!placed_file) continue;
      auto state = TRY(entry(placed_file->folder.get(), placed_file->name));
      // A differing digest means the write was never reached or the file was edited later. If
      // "files" has an older digest for the path, that entry stays in force.
      if (const auto* plain = std::get_if<Plain>(&state); plain && plain->digest == digest)
        owned[path] = digest;
    }
  }

  // 3. The wanted digests; a path named twice takes its last contents.
  std::map<std::string, std::string> digests;
  std::unordered_map<std::string, const Want*> last;
  for (const auto& want : wanted) {
    digests[want.path] = sha256(want.contents);
    // Points into `wanted`, which does not change during the run.
    last[want.path] = &want;
  }

  // 4. Preflight: which paths may be written.
  std::map<std::string, std::string> writable;
  for (const auto& [path, digest] : digests) {
    auto placed_file = TRY(place(root, path, true));
    if (!placed_file) continue;
    auto state = TRY(entry(placed_file->folder.get(), placed_file->name));
    bool ok = std::holds_alternative<Missing>(state);
    if (const auto* plain = std::get_if<Plain>(&state)) {
      auto recorded = owned.find(path);
      // Present files qualify only if they still hold exactly what was recorded; an unrecorded
      // file does not, even when its contents match.
      ok = recorded != owned.end() && recorded->second == plain->digest;
    }
    if (ok) writable.emplace(path, digest);
  }

  // 5. The intent record, so that a run killed from here on leaves what it wrote owned.
  if (!wanted.empty()) {
    // Old digests stay in "files" and new ones go in "pending". If a file goes from digest A to B,
    // a run killed before the rename leaves A, which matches "files", and one killed after it
    // leaves B, which the next adopting run takes over. A removal needs no intent, since its old
    // manifest stays until the end.
    Manifest intent{std::string(kOwner), manifest.tovra_sha, owned, writable, manifest.skipped};
    // If no manifest was read, one that has appeared since makes this fail instead of being
    // overwritten.
    if (!write_manifest(root, intent, read)) return cannot_install();
  }

  // 6. The wanted files, in list order.
  std::vector<Skipped> left;
  std::map<std::string, std::string> now_owned;
  std::set<std::string> done;
  for (const auto& listed : wanted) {
    // A repeated path is handled once, at its first position but with its last contents.
    if (!done.insert(listed.path).second) continue;
    const Want& want = *last.at(listed.path);
    const std::string& path = want.path;
    const std::string& digest = digests.at(path);
    auto placed_file = TRY(place(root, path, false));
    if (!placed_file) {
      left.push_back(skipped(path, kFolderNotPlain));
      continue;
    }
    const int folder = placed_file->folder.get();
    const std::string& name = placed_file->name;
    // Looked at again because the folder may have changed since the preflight.
    auto state = TRY(entry(folder, name));
    const bool may_write = writable.count(path) != 0;
    auto recorded = owned.find(path);
    if (std::holds_alternative<Missing>(state)) {
      // Something not ours was here at the preflight and has vanished since, so the path is still
      // left alone.
      if (!may_write) {
        left.push_back(skipped(path, kNotOurs));
        continue;
      }
      auto written = put(folder, name, want.contents, want.executable, false);
      if (!written) {
        // EEXIST means another file took the name after the look above; it is reported and kept,
        // and the run goes on.
        if (written.error().number != EEXIST) return cannot_install();
        left.push_back(skipped(path, kNotOurs));
        continue;
      }
      now_owned[path] = digest;
    } else if (const auto* plain = std::get_if<Plain>(&state)) {
      if (may_write && recorded != owned.end() && recorded->second == plain->digest) {
        // A file that already holds the wanted bytes is not rewritten, but stays owned.
        if (plain->digest != digest && !put(folder, name, want.contents, want.executable, true))
          return cannot_install();
        now_owned[path] = digest;
      } else {
        // Left out of `now_owned`, so the record forgets it: an edited file is reported as changed
        // in this run and as not ours in the next.
        left.push_back(skipped(path, recorded != owned.end() ? kChanged : kNotOurs));
      }
    } else {
      left.push_back(skipped(path, kNotOurs));
    }
  }

  // 7. Owned files no longer wanted: removed when unchanged, never owned again either way.
  for (const auto& [path, recorded] : owned) {
    if (digests.count(path)) continue;
    auto placed_file = TRY(place(root, path, false));
    if (!placed_file) continue;
    auto state = TRY(entry(placed_file->folder.get(), placed_file->name));
    if (std::holds_alternative<Missing>(state)) {
      // The file is already gone, but its folders may be left empty, so they are still pruned.
      prune(root, path);
    } else if (const auto* plain = std::get_if<Plain>(&state); plain && plain->digest == recorded) {
      if (!nofollow::unlink(placed_file->folder.get(), placed_file->name)) return cannot_install();
      placed_file->folder.reset();
      prune(root, path);
    } else {
      left.push_back(skipped(path, kChanged));
    }
  }

  // 8. The final record; a removal leaves no manifest.
  if (!wanted.empty()) {
    // Nothing is pending any more. Replacing is right even on a first installation, because the
    // intent record already holds the name.
    Manifest final_record{std::string(kOwner), std::string(tovra_sha), now_owned, {}, left};
    if (!write_manifest(root, final_record, true)) return cannot_install();
  } else if (read) {
    // Deleted last, so a removal that failed earlier still has its record and can be repeated.
    if (!nofollow::unlink(root, kManifestName)) return cannot_install();
  }
  return left;
}

}  // namespace corvinex::tovra_install
