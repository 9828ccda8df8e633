// The manifest-guarded sync in a real temporary Claude folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "support/as_user.hpp"
#include "support/temp_dir.hpp"
#include "workspace/harness_nofollow.hpp"
#include "workspace/tovra_install.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using tovra_install::Skipped;
using tovra_install::Want;

// These texts must match the reported reasons word for word. The first is for a file the manifest
// does not claim, the second for a claimed file whose contents differ from the recorded hash.
constexpr const char* kNotOurs = "a file with this name already exists and is not Corvinex's";
constexpr const char* kChanged = "it was changed after Corvinex installed it";
constexpr const char* kForeign =
    "Claude's folder has a .corvinex-tovra.json Corvinex did not write; the tovra was left as it is";

// A Claude folder inside a temporary folder, so that a path escaping it stays inside the test's own.
struct Folder {
  Folder() { fs::create_directories(path()); }
  TempDir dir;
  fs::path path() const { return dir / "claude"; }
  // Opens the folder afresh for each run, so a test may change the tree between runs. The
  // descriptor stays open until the sync has returned.
  Result<std::vector<Skipped>> sync(const std::vector<Want>& wanted, bool adopt = true,
                                    std::string_view sha = "sha") const {
    auto root = harness::nofollow::open_absolute(path());
    if (!root) return fail("cannot open");
    return tovra_install::sync(root->get(), wanted, sha, adopt);
  }
  std::string manifest() const { return read_text(path() / ".corvinex-tovra.json"); }
  bool has(const std::string& relative) const {
    std::error_code ec;
    // Looks at the entry itself, so a dangling link counts as present. The error code variant
    // keeps a missing parent folder from throwing.
    return fs::symlink_status(path() / relative, ec).type() != fs::file_type::not_found;
  }
};

// Everything below the folder, for "nothing changed" checks: path, type, size and contents of files.
std::string snapshot(const fs::path& root) {
  std::string out;
  std::vector<fs::path> all;
  // The iterator lists links to folders but does not go into them by default, so the text
  // describes just what lies in the tree itself.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    all.push_back(it->path());
  // Directory order is unspecified; without sorting, two snapshots of the same tree could differ.
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    out +=
        fs::relative(p, root).string() + " " + std::to_string(static_cast<int>(fs::symlink_status(p).type()));
    // Only plain files are read. A link is recorded by its type alone, so neither its target's
    // contents nor a change of target shows up here.
    if (fs::is_regular_file(fs::symlink_status(p))) out += " " + read_text(p);
    out += "\n";
  }
  return out;
}

bool has_temporary(const fs::path& root) {
  // The dash at the end of the prefix matters: the manifest .corvinex-tovra.json does not match
  // it, while a leftover temporary file does.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().starts_with(".corvinex-tovra-")) return true;
  return false;
}

// A small harness with the shapes that matter: an agent file both inside the harness folder and at
// its own place in agents, an executable, and a file two folders deep.
const std::vector<Want> kHarness = {
    {"corvinex-tovra/agents/x.md", "agent", false},
    {"agents/x.md", "agent", false},
    {"corvinex-tovra/bin/run", "#!/bin/sh\n", true},
    {"corvinex-tovra/lib/deep/y", "y", false},
};

std::string sha(std::string_view text) {
  return crypto::sha256_hex(text);
}

TEST(TovraSync, EdgeCases) {
  // Each case prepares the folder, runs one sync with `wanted`, and expects either the skipped
  // list or an error. `after` is run only when no error is expected.
  struct Case {
    const char* name;
    std::function<void(Folder&)> before;
    std::vector<Want> wanted;
    std::vector<Skipped> left;  // expected when `error` is empty
    std::string error;
    std::function<void(Folder&)> after;
  };
  const std::vector<Case> cases = {
      {"nothing wanted and no manifest",
       [](Folder&) {},
       {},
       {},
       "",
       [](Folder& f) { EXPECT_EQ(snapshot(f.path()), ""); }},
      {"a user's own agent file",
       [](Folder& f) { write_text(f.path() / "agents/x.md", "mine"); },
       kHarness,
       {{"agents/x.md", kNotOurs}},
       "",
       [](Folder& f) {
         EXPECT_EQ(read_text(f.path() / "agents/x.md"), "mine");
         auto manifest = tovra_install::read_manifest(f.manifest());
         ASSERT_TRUE(manifest);
         // A file that was skipped must stay out of the owned files; listed there, a later run
         // could replace or remove the user's own text.
         EXPECT_EQ(manifest->files.count("agents/x.md"), 0u);
         // Reported again on every later run.
         auto again = f.sync(kHarness);
         ASSERT_TRUE(again);
         EXPECT_EQ(*again, (std::vector<Skipped>{{"agents/x.md", kNotOurs}}));
       }},
      {"a file edited after installation",
       [](Folder& f) {
         ASSERT_TRUE(f.sync(kHarness));
         write_text(f.path() / "corvinex-tovra/lib/deep/y", "edited");
       },
       kHarness,
       {{"corvinex-tovra/lib/deep/y", kChanged}},
       "",
       [](Folder& f) {
         EXPECT_EQ(read_text(f.path() / "corvinex-tovra/lib/deep/y"), "edited");
         auto again = f.sync(kHarness);
         ASSERT_TRUE(again);
         // The reason changes between runs. The first one saw the contents differ from the
         // recorded hash and gave up ownership, so the second finds a file that no manifest entry
         // claims.
         EXPECT_EQ(*again, (std::vector<Skipped>{{"corvinex-tovra/lib/deep/y", kNotOurs}}));
       }},
      {"a folder on the path is a link",
       [](Folder& f) {
         fs::create_directories(f.path() / "elsewhere");
         // The link leads to a real folder, so following it would work and put the agent file in
         // the wrong place. The sync has to refuse the link itself.
         fs::create_directory_symlink(f.path() / "elsewhere", f.path() / "agents");
       },
       kHarness,
       {{"agents/x.md", "its folder is a link or is not a folder"}},
       "",
       [](Folder& f) { EXPECT_FALSE(f.has("elsewhere/x.md")); }},
      {"the file is a link",
       [](Folder& f) {
         fs::create_directories(f.path() / "agents");
         // The target does not exist. Writing through the link would create target.md, which is
         // what the check afterwards looks for.
         fs::create_symlink(f.path() / "target.md", f.path() / "agents/x.md");
       },
       kHarness,
       {{"agents/x.md", kNotOurs}},
       "",
       [](Folder& f) { EXPECT_FALSE(f.has("target.md")); }},
      {"removal of an unchanged copy",
       [](Folder& f) { ASSERT_TRUE(f.sync(kHarness)); },
       {},
       {},
       "",
       [](Folder& f) {
         EXPECT_FALSE(f.has("corvinex-tovra"));
         EXPECT_FALSE(f.has(".corvinex-tovra.json"));
         // Only folders inside corvinex-tovra are removed once empty. The agents folder stays even
         // if the sync had created it, since the user may rely on it.
         EXPECT_TRUE(f.has("agents"));  // the Claude folder's own folders stay
         EXPECT_FALSE(f.has("agents/x.md"));
       }},
      {"removal with a changed file",
       [](Folder& f) {
         ASSERT_TRUE(f.sync(kHarness));
         write_text(f.path() / "corvinex-tovra/bin/run", "changed");
       },
       {},
       {{"corvinex-tovra/bin/run", kChanged}},
       "",
       [](Folder& f) {
         EXPECT_EQ(read_text(f.path() / "corvinex-tovra/bin/run"), "changed");
         // Folders emptied by the removal go, while bin stays because it still holds the changed
         // file. The manifest goes too, so that file now counts as the user's.
         EXPECT_FALSE(f.has("corvinex-tovra/lib"));
         EXPECT_FALSE(f.has("corvinex-tovra/agents"));
         EXPECT_FALSE(f.has(".corvinex-tovra.json"));
       }},
      {"owner with a trailing blank",
       [](Folder& f) {
         // The owner has to match exactly; trimming it would accept a manifest that somebody else
         // wrote.
         write_text(f.path() / ".corvinex-tovra.json",
                    R"({"owner": "io.corvinex.pintel ", "tovra_sha": "", "files": {}})");
       },
       kHarness,
       {},
       kForeign,
       {}},
      {"manifest without files",
       [](Folder& f) {
         write_text(f.path() / ".corvinex-tovra.json", R"({"owner": "io.corvinex.pintel", "tovra_sha": ""})");
       },
       kHarness,
       {},
       kForeign,
       {}},
      {"manifest with a key twice",
       [](Folder& f) {
         // Many JSON parsers silently keep one of two equal keys. Refusing the text avoids acting
         // on a list of files that depends on which one was kept.
         write_text(f.path() / ".corvinex-tovra.json",
                    R"({"owner": "io.corvinex.pintel", "tovra_sha": "", "files": {}, "files": {}})");
       },
       {},
       {},
       kForeign,
       {}},
      {"manifest with trailing text",
       [](Folder& f) {
         write_text(f.path() / ".corvinex-tovra.json",
                    R"({"owner": "io.corvinex.pintel", "tovra_sha": "", "files": {}} x)");
       },
       kHarness,
       {},
       kForeign,
       {}},
      {"manifest is a link",
       [](Folder& f) {
         ASSERT_TRUE(f.sync(kHarness));
         fs::rename(f.path() / ".corvinex-tovra.json", f.path() / "real.json");
         // The link leads to a valid manifest of our own, so the refusal can only come from the
         // manifest being a link.
         fs::create_symlink("real.json", f.path() / ".corvinex-tovra.json");
       },
       {},
       {},
       kForeign,
       {}},
      {"an owned path that escapes",
       [](Folder& f) {
         write_text(f.dir / "outside", "keep");
         // The recorded hash matches the outside file and nothing is wanted, so the hash check
         // alone would allow its removal. The path itself has to be refused.
         write_text(f.path() / ".corvinex-tovra.json",
                    R"({"owner": "io.corvinex.pintel", "tovra_sha": "", "files": {"../outside": ")" +
                        sha("keep") + R"("}})");
       },
       {},
       {},
       "Tovra harness path escaped",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    c.before(folder);
    // Taken from the parent of the Claude folder, so a change outside it, such as a removed
    // "outside" file, is noticed as well.
    const std::string before = snapshot(folder.dir.path());
    auto result = folder.sync(c.wanted);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      // A refused manifest must stop the run before its first write, not halfway through.
      EXPECT_EQ(snapshot(folder.dir.path()), before);  // nothing was touched
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.left);
    if (c.after) c.after(folder);
    EXPECT_FALSE(has_temporary(folder.path()));
  }
}

TEST(TovraSync, InstallKeepsIdenticalFilesAndModes) {
  Folder folder;
  ASSERT_TRUE(folder.sync(kHarness));
  struct stat first {
  }, again{};
  ASSERT_EQ(::stat((folder.path() / "corvinex-tovra/bin/run").c_str(), &first), 0);
  // The executable flag decides between 0755 and 0644. The shown modes are exact, so no set-id or
  // sticky bit may be present.
  EXPECT_EQ(first.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::status(folder.path() / "agents/x.md").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(folder.path() / ".corvinex-tovra.json").permissions() & fs::perms::all,
            fs::perms(0644));

  auto second = folder.sync(kHarness);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  // Replacing a file by renaming a temporary one over it would give it a new inode, so an equal
  // number shows that the file was left in place.
  ASSERT_EQ(::stat((folder.path() / "corvinex-tovra/bin/run").c_str(), &again), 0);
  EXPECT_EQ(first.st_ino, again.st_ino);  // not rewritten

  // A changed wanted file replaces the owned copy; a file no longer wanted goes.
  auto third = folder.sync({{"corvinex-tovra/bin/run", "#!/bin/sh\nexit 0\n", true}});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(read_text(folder.path() / "corvinex-tovra/bin/run"), "#!/bin/sh\nexit 0\n");
  // The wanted list is the complete target state, not an addition: lib and the agent files were
  // left out of it, so they are removed.
  EXPECT_FALSE(folder.has("corvinex-tovra/lib"));
  EXPECT_FALSE(folder.has("agents/x.md"));
  EXPECT_TRUE(folder.has("agents"));
  EXPECT_FALSE(has_temporary(folder.path()));
}

TEST(TovraSync, ManifestBytes) {
  Folder folder;
  // Gives the manifest a skipped entry to write, so the expected text covers a filled list as well
  // as the owned files.
  write_text(folder.path() / "agents/x.md", "mine");
  ASSERT_TRUE(folder.sync({{"corvinex-tovra/a", "A", false}, {"agents/x.md", "agent", false}}, true,
                          "0123456789abcdef0123456789abcdef01234567"));
  // The exact layout is fixed here: the order of the keys, two blanks of indentation, and no line
  // break after the closing brace.
  EXPECT_EQ(folder.manifest(),
            "{\n"
            "  \"owner\": \"io.corvinex.pintel\",\n"
            "  \"tovra_sha\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"files\": {\n"
            "    \"corvinex-tovra/a\": \"" +
                sha("A") +
                "\"\n"
                "  },\n"
                "  \"pending\": {},\n"
                "  \"skipped\": [\n"
                "    {\n"
                "      \"path\": \"agents/x.md\",\n"
                "      \"reason\": \"" +
                kNotOurs +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}");
  tovra_install::Manifest empty{"io.corvinex.pintel", "", {}, {}, {}};
  EXPECT_EQ(tovra_install::manifest_text(empty),
            "{\n  \"owner\": \"io.corvinex.pintel\",\n  \"tovra_sha\": \"\",\n  \"files\": {},\n  "
            "\"pending\": {},\n"
            "  \"skipped\": []\n}");
  // Reading back what was written must give an equal manifest, also with all the collections
  // empty.
  EXPECT_EQ(tovra_install::read_manifest(tovra_install::manifest_text(empty)), empty);
}

TEST(TovraSync, RunKilledAfterItsIntentIsAdopted) {
  Folder folder;
  // Twice the limit of 8192 bytes set in the child, while the manifest and the five bytes of
  // "small" stay well below it. The kill therefore falls on the second file.
  const std::string big(16384, 'b');
  const std::vector<Want> wanted = {{"corvinex-tovra/a", "small", false}, {"corvinex-tovra/b", big, false}};
  // The child may write small files only; writing the big one raises SIGXFSZ, which it turns into SIGKILL.
  std::string child = testing::run_in_child([&]() -> std::string {
    struct rlimit limit {
      8192, 8192
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
    // SIGKILL ends the process at once, so no destructor or clean-up runs. That leaves the folder
    // as a crash would.
    auto result = folder.sync(wanted);
    return result ? "finished" : result.error();
  });
  EXPECT_NE(child, "finished");
  const std::string intent = folder.manifest();
  // The manifest names the files as pending before they are written. Without that record, the next
  // run could not tell its own half-finished work from the user's files.
  EXPECT_NE(intent.find("\"pending\": {\n    \"corvinex-tovra/a\""), std::string::npos) << intent;
  EXPECT_EQ(read_text(folder.path() / "corvinex-tovra/a"), "small");

  // The next run owns what the killed one finished and writes the rest.
  auto next = folder.sync(wanted);
  ASSERT_TRUE(next) << next.error();
  // The finished file has the contents the pending entry recorded, so it is taken over. Otherwise
  // it would be reported as not Corvinex's.
  EXPECT_TRUE(next->empty());
  EXPECT_EQ(read_text(folder.path() / "corvinex-tovra/b"), big);
  // An entry left pending would mean that the run had not recorded its completion.
  EXPECT_EQ(folder.manifest().find("\"pending\": {}") != std::string::npos, true);

  // Without adopt (an old folder being cleaned), pending entries are not taken over.
  Folder other;
  std::string again = testing::run_in_child([&]() -> std::string {
    struct rlimit limit {
      8192, 8192
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, [](int) { ::kill(::getpid(), SIGKILL); });
    auto result = other.sync(wanted);
    return result ? "finished" : result.error();
  });
  // Nothing is wanted, so this run only cleans. The first file is merely pending, not owned, and
  // so it stays on disk while the manifest is removed.
  auto cleaned = other.sync({}, false);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(read_text(other.path() / "corvinex-tovra/a"), "small");
  EXPECT_FALSE(other.has(".corvinex-tovra.json"));
}

TEST(TovraSync, NeverOverwritesWhatAppearedMeanwhile) {
  Folder folder;
  auto root = harness::nofollow::open_absolute(folder.path());
  ASSERT_TRUE(root);
  // A first manifest is placed by hard link: one that appeared after the preflight stays.
  write_text(folder.path() / ".corvinex-tovra.json", "theirs");
  tovra_install::Manifest mine{"io.corvinex.pintel", "", {}, {}, {}};
  // Fails although the caller expected no manifest to exist. A rename would have replaced the
  // other text silently, whereas a hard link cannot take an existing name.
  EXPECT_FALSE(tovra_install::write_manifest(root->get(), mine, false));
  EXPECT_EQ(folder.manifest(), "theirs");
  // So is a new harness file.
  write_text(folder.path() / "x.md", "theirs");
  // With both flags false an existing file is refused with EEXIST and keeps its text. The later
  // call with both set replaces the same file.
  auto put = tovra_install::put(root->get(), "x.md", "ours", false, false);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().number, EEXIST);
  EXPECT_EQ(read_text(folder.path() / "x.md"), "theirs");
  EXPECT_TRUE(tovra_install::put(root->get(), "x.md", "ours", true, true));
  EXPECT_EQ(read_text(folder.path() / "x.md"), "ours");
  // The refused attempts must clean up after themselves as well, not just the successful one.
  EXPECT_FALSE(has_temporary(folder.path()));
}

TEST(TovraSync, PlaceAndEntry) {
  Folder folder;
  auto root = harness::nofollow::open_absolute(folder.path());
  ASSERT_TRUE(root);
  // Stricter than open_absolute: a doubled slash, a "." component and a trailing slash are errors
  // here, so that each file has a single spelling in the manifest.
  for (const char* bad : {"", "/a", "a//b", "a/./b", "a/../b", "..", "a/"}) {
    auto placed = tovra_install::place(root->get(), bad, true);
    ASSERT_FALSE(placed) << bad;
    EXPECT_EQ(placed.error(), "Tovra harness path escaped") << bad;
  }
  // Without permission to create folders, a missing parent is a success with no value. A removal
  // can then treat the file as already gone.
  auto missing = tovra_install::place(root->get(), "a/b/c", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto made = tovra_install::place(root->get(), "a/b/c", true);
  // Two layers again: the outer result holds errors, the inner value tells whether the parent
  // folder was reached.
  ASSERT_TRUE(made && *made);
  // Creates the folders "a" and "a/b" but not "c" itself. The caller gets the parent's descriptor
  // and the last name, and acts on the file through those two.
  EXPECT_EQ((*made)->name, "c");
  EXPECT_TRUE(fs::is_directory(folder.path() / "a/b"));

  write_text(folder.path() / "a/b/c", "abc");
  ::mkfifo((folder.path() / "a/b/fifo").c_str(), 0600);
  using tovra_install::Entry;
  // A plain file is described by the hash of its contents, which is what the manifest records and
  // what later runs compare.
  EXPECT_EQ(tovra_install::entry((*made)->folder.get(), "c").value(),
            Entry{tovra_install::Plain{sha("abc")}});
  EXPECT_EQ(tovra_install::entry((*made)->folder.get(), "none").value(), Entry{tovra_install::Missing{}});
  // The FIFO has no writer, so this also shows that looking at an entry does not block. It is
  // reported as something other than a plain file, not as missing.
  EXPECT_EQ(tovra_install::entry((*made)->folder.get(), "fifo").value(), Entry{tovra_install::NotPlain{}});
}

}  // namespace
}  // namespace corvinex
