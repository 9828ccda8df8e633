#include "grants/grants.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "base/files_seam.hpp"
#include "grants/workspace_roots.hpp"
#include "shell/headless/headless.hpp"
#include "support/as_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using sandbox::GrantStore;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A temporary home (HOME points at it) and data folder.
struct Places {
  TempDir dir;
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path root = dir / "data/io.corvinex.pintel";
  fs::path store = root / "folder-grants.json";
  testing::ScopedEnv env;
  Places() {
    fs::create_directories(home);
    env.set("HOME", home.string());
  }
  fs::path folder(const std::string& name) const {
    fs::create_directories(dir / name);
    return fs::canonical(dir / name);
  }
};

FolderGrant rw(const fs::path& path) {
  return {path, GrantMode::ReadWrite};
}
FolderGrant ro(const fs::path& path) {
  return {path, GrantMode::Read};
}

std::string error_of(const Result<void>& r) {
  return r ? "ok" : r.error();
}

TEST(GrantStore, MissingFileIsAnEmptyStore) {
  Places p;
  EXPECT_TRUE(sandbox::read_store(p.root)->empty());
  EXPECT_EQ(sandbox::grants(p.root, Vendor::Claude).error(), "Agent has no folder grants");
  EXPECT_EQ(*sandbox::writable_folders(p.root), std::vector<fs::path>{p.home / "Corvinex"});
  p.env.unset("HOME");
  EXPECT_EQ(sandbox::home().error(), "No home folder");
  EXPECT_EQ(sandbox::writable_folders(p.root).error(), "No home folder");
}

TEST(GrantStore, SavesCompactlyInVendorOrderAndKeepsTheOtherVendor) {
  Places p;
  auto a = p.folder("a"), b = p.folder("b"), c = p.folder("c");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Codex, {ro(a)})), "ok");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(b), ro(c)})), "ok");
  const std::string expected = R"({"claude":[{"path":")" + b.string() + R"(","mode":"readwrite"},{"path":")" +
                               c.string() + R"(","mode":"read"}],"codex":[{"path":")" + a.string() +
                               R"(","mode":"read"}]})";
  EXPECT_EQ(read_text(p.store), expected);
  struct stat st {};
  ASSERT_EQ(::stat(p.store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A hand-edited file (spaces, other key order, the array form of a grant) is read and comes back compact.
  write_text(p.store, " { \"codex\" : [ [\"" + a.string() +
                          "\", \"read\"] ],\n \"claude\": [{\"mode\": \"readwrite\", "
                          "\"path\": \"" +
                          b.string() + "\"}, {\"path\":\"" + c.string() + "\",\"mode\":\"read\"}] } \n");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Codex, {ro(a)})), "ok");
  EXPECT_EQ(read_text(p.store), expected);

  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Codex, {})), "ok");  // a revoke stays an empty list
  EXPECT_EQ(sandbox::read_store(p.root)->at(Vendor::Codex).size(), 0u);
  EXPECT_EQ((*sandbox::grants(p.root, Vendor::Claude)), (std::vector<FolderGrant>{rw(b), ro(c)}));
}

TEST(GrantStore, InvalidContentIsNeverUsedNorOverwritten) {
  Places p;
  auto a = p.folder("a");
  const std::string path = "\"" + a.string() + "\"";
  const std::string bad[] = {
      R"({"claude":[],"claude":[]})",
      R"({"claude":[{"path":)" + path + R"(,"path":)" + path + R"(,"mode":"read"}]})",
      R"({"claude":[{"path":)" + path + R"(,"mode":"read","extra":1}]})",
      R"({"claude":[],"codex":[],"gemini":[]})",
      R"({"claude":[{"path":)" + path + R"(,"mode":"write"}]})",
      R"({"claude":[{"path":)" + path + R"(}]})",
      R"({"claude":{}})",
      R"([])",
      R"({"claude":[]} x)",
      R"({"claude":[[)" + path + R"(,"read","x"]]})",
  };
  for (const auto& content : bad) {
    write_text(p.store, content);
    EXPECT_EQ(sandbox::read_store(p.root).error(), "Invalid grant store") << content;
    EXPECT_EQ(sandbox::grants(p.root, Vendor::Claude).error(), "Invalid grant store") << content;
    EXPECT_EQ(sandbox::writable_folders(p.root).error(), "Invalid grant store") << content;
    EXPECT_EQ(error_of(sandbox::save(p.root, Vendor::Codex, {rw(a)})), "Invalid grant store") << content;
    EXPECT_EQ(read_text(p.store), content);
  }
}

TEST(GrantStore, LinksAreRefused) {
  Places p;
  auto a = p.folder("a");
  fs::create_directories(p.root);
  write_text(p.dir / "elsewhere.json", "{}");
  fs::create_symlink(p.dir / "elsewhere.json", p.store);
  EXPECT_EQ(sandbox::read_store(p.root).error(), "Grant store must not be a symlink");
  EXPECT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(a)})), "Grant store must not be a symlink");
  EXPECT_EQ(read_text(p.dir / "elsewhere.json"), "{}");

  fs::path linked_root = p.dir / "linked-data";
  fs::create_directory_symlink(p.folder("real-data"), linked_root);
  EXPECT_EQ(sandbox::read_store(linked_root).error(), "Grant store must not be a symlink");
  EXPECT_EQ(error_of(sandbox::save(linked_root, Vendor::Claude, {rw(a)})),
            "Grant store must not be a symlink");
  EXPECT_TRUE(fs::is_empty(p.dir / "real-data"));
}

TEST(GrantStore, ValidatesEveryGrantOnSave) {
  Places p;
  fs::create_directories(p.home / ".ssh/keys");
  write_text(p.dir / "file", "");
  fs::create_directory_symlink(p.folder("target"), p.dir / "via-link");
  const std::pair<fs::path, std::string> cases[] = {
      {p.home, "Cannot grant this folder"},          {"/", "Cannot grant this folder"},
      {p.home / ".ssh", "Cannot grant this folder"}, {p.home / ".ssh/keys", "Cannot grant this folder"},
      {p.dir / "file", "Cannot grant this folder"},  {p.dir / "new\nline", "Invalid folder path"},
      {"relative/folder", "Invalid folder path"},    {p.dir / "missing", "Folder does not exist"},
      {p.home / "..", "Cannot grant this folder"},   {p.dir / "via-link", "ok"},
  };
  for (const auto& [path, message] : cases)
    EXPECT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(path)})), message) << path;
  EXPECT_EQ(sandbox::read_store(p.root)->at(Vendor::Claude), std::vector<FolderGrant>{rw(p.dir / "target")});

  EXPECT_EQ(*sandbox::quote(R"(/a "b"\c)"), R"("/a \"b\"\\c")");
  EXPECT_EQ(sandbox::quote(std::string("/a\xc2\x85")).error(), "Invalid folder path");  // U+0085
  EXPECT_EQ(sandbox::quote(std::string("/a\xff")).error(), "Invalid folder path");
  EXPECT_EQ(*sandbox::quote("/caf\xc3\xa9"), "\"/caf\xc3\xa9\"");
  auto quoted_folder = p.folder(R"(q"uo\te)");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Codex, {ro(quoted_folder)})), "ok");
  EXPECT_EQ(sandbox::grants(p.root, Vendor::Codex)->at(0).path, quoted_folder);
}

// A grant of a folder that holds the home is a grant of the home: of its content, and of the names the home
// is found through, which an agent could replace with a home of its own. The home is given as it is and
// through links.
TEST(GrantStore, FoldersThatHoldTheHomeAreRefused) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path users = base / "users", home = users / "u";
  fs::create_directories(home / "proj");
  fs::create_directories(users / "sibling");
  fs::create_directories(base / "given");
  fs::create_directories(base / "other");
  fs::create_directory_symlink(users, base / "to-users");
  fs::create_directory_symlink(home, base / "given/u");  // the home given through a link
  fs::create_directory_symlink("given", base / "hop");   // and through two
  struct Case {
    fs::path home;
    fs::path folder;
    std::string message;
  };
  constexpr const char* kRefused = "Cannot grant this folder";
  const std::vector<Case> cases{
      {home, home, kRefused},
      {home, users, kRefused},
      {home, base, kRefused},
      {home, "/", kRefused},
      {home, base / "to-users", kRefused},
      {home, base / "to-users/..", kRefused},
      {home, users / "sibling", "ok"},
      {home, base / "to-users/sibling", "ok"},
      {home, home / "proj", "ok"},
      {home, base / "given", "ok"},
      {base / "given/u", home, kRefused},
      {base / "given/u", users, kRefused},
      {base / "given/u", base / "given", kRefused},
      {base / "given/u", users / "sibling", "ok"},
      {base / "given/u", home / "proj", "ok"},
      {base / "given/u", base / "other", "ok"},
      {base / "hop/u", base / "given", kRefused},
      {base / "hop/u", base / "hop", kRefused},
      {base / "hop/u", users, kRefused},
      {base / "hop/u", base / "other", "ok"},
  };
  for (const auto& c : cases) {
    auto normal = sandbox::normalize(rw(c.folder), c.home);
    EXPECT_EQ(normal ? "ok" : normal.error(), c.message) << c.folder << " with the home " << c.home;
  }
}

TEST(GrantStore, TheCanonicalPathMeetsTheSameRules) {
  // A link with a plain name leading to a folder whose own name no store or profile can carry is refused,
  // so listing the vendor's grants keeps working.
  Places p;
  auto kept = p.folder("kept");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(kept)})), "ok");
  for (const std::string& name :
       {std::string("line\nfeed"), std::string("byte\xff"), std::string("c1\xc2\x85")}) {
    fs::create_directories(p.dir / name);
    fs::remove(p.dir / "plain-link");
    fs::create_directory_symlink(p.dir / name, p.dir / "plain-link");
    EXPECT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(kept), rw(p.dir / "plain-link")})),
              "Invalid folder path")
        << ::testing::PrintToString(name);
    auto listed = sandbox::grants(p.root, Vendor::Claude);
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(*listed, std::vector<FolderGrant>{rw(kept)});
  }
}

TEST(GrantStore, SaveRemovesStaleTemporariesOfItsOwnNaming) {
  Places p;
  fs::create_directories(p.root);
  auto write_aged = [&](const std::string& name, int age_seconds) {
    write_text(p.root / name, "partial");
    ASSERT_TRUE(testing::make_older(p.root / name, age_seconds));
  };
  write_aged(".grants-1f3a", 3600);
  write_aged(".grants-ffffffffffffffffffffffffffffffff", 3600);
  write_aged(".grants-2b", 0);        // a save that may still be running elsewhere
  write_aged(".grants-notes", 3600);  // not a name a save makes
  write_aged(".grants-ABC", 3600);    // upper case: not ours
  write_aged("other-file", 3600);
  fs::create_directories(p.dir / "target");
  fs::create_symlink(p.dir / "target", p.root / ".grants-77");  // a link is never one of ours
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(p.folder("a"))})), "ok");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(p.root)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".grants-2b", ".grants-77", ".grants-ABC", ".grants-notes",
                                             "folder-grants.json", "other-file"}));
  EXPECT_TRUE(fs::is_directory(p.dir / "target"));
}

// What the saves sync, in order, seen through the sync seam; a sync of the data folder can be made to fail.
struct SyncsSeen {
  static inline std::vector<std::string> seen;
  static inline fs::path root;
  static inline std::string stored;  // the text the save is to leave
  static inline bool fail_folder = false;

  static int sync(int fd) {
    std::error_code error;
    const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (at == root) {
      seen.push_back(read_text(root / "folder-grants.json") == stored ? "folder, after the rename"
                                                                      : "folder, before the rename");
      if (fail_folder) {
        errno = EIO;
        return -1;
      }
    } else {
      seen.push_back(at.parent_path() == root && at.filename().string().starts_with(".grants-")
                         ? "temporary file"
                         : "something else: " + at.string());
    }
    return ::fsync(fd);
  }

  files::seam::Sync was = files::seam::replace_sync(&SyncsSeen::sync);
  ~SyncsSeen() { files::seam::replace_sync(was); }
};

// A revoke the user saw saved must survive a power cut: the folder that holds the rename is synced before the
// save reports success, and a save whose folder cannot be synced fails.
TEST(GrantStore, ASaveSucceedsOnlyOnceItsRenameIsSynced) {
  Places p;
  auto a = p.folder("a");
  fs::create_directories(p.root);
  SyncsSeen syncs;
  SyncsSeen::seen.clear();
  SyncsSeen::root = fs::canonical(p.root);
  SyncsSeen::stored = R"({"claude":[{"path":")" + a.string() + R"(","mode":"readwrite"}]})";
  SyncsSeen::fail_folder = false;
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(a)})), "ok");
  EXPECT_EQ(SyncsSeen::seen, (std::vector<std::string>{"temporary file", "folder, after the rename"}));

  SyncsSeen::seen.clear();
  SyncsSeen::stored = R"({"claude":[]})";
  SyncsSeen::fail_folder = true;
  EXPECT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {})), "Cannot save grant store");
  EXPECT_EQ(SyncsSeen::seen, (std::vector<std::string>{"temporary file", "folder, after the rename"}));
}

TEST(GrantStore, GrantsAreValidatedAgainOnRead) {
  Places p;
  auto kept = p.folder("kept"), gone = p.folder("gone");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {rw(kept), ro(gone)})), "ok");
  auto session = sandbox::session_grants(p.root, Vendor::Claude, kept);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(*session, (std::vector<FolderGrant>{rw(kept), rw(kept), ro(gone)}));

  fs::remove(gone);
  EXPECT_EQ(sandbox::grants(p.root, Vendor::Claude).error(), "Folder does not exist");
  EXPECT_EQ(sandbox::session_grants(p.root, Vendor::Claude, kept).error(), "Folder does not exist");
  EXPECT_EQ(sandbox::session_grants(p.root, Vendor::Codex, kept).error(), "Agent has no folder grants");
}

TEST(GrantStore, SeedingRespectsARevoke) {
  Places p;
  auto workspace = p.folder("Corvinex");
  write_text(p.store, R"({"claude":[]})");
  ASSERT_EQ(error_of(sandbox::seed_home_grant(p.root, workspace)), "ok");
  EXPECT_EQ(sandbox::grants(p.root, Vendor::Claude).error(), "Agent has no folder grants");
  EXPECT_EQ(*sandbox::grants(p.root, Vendor::Codex), std::vector<FolderGrant>{rw(workspace)});

  fs::remove(p.store);
  ASSERT_EQ(error_of(sandbox::seed_home_grant(p.root, workspace)), "ok");
  EXPECT_EQ(read_text(p.store), R"({"claude":[{"path":")" + workspace.string() +
                                    R"(","mode":"readwrite"}],)" + R"("codex":[{"path":")" +
                                    workspace.string() + R"(","mode":"readwrite"}]})");
}

TEST(GrantStore, FailedSaveLeavesNoTemporaryFile) {
  Places p;
  auto a = p.folder("a");
  ASSERT_EQ(error_of(sandbox::save(p.root, Vendor::Claude, {ro(a)})), "ok");
  const std::string before = read_text(p.store);
  // Writes beyond a tiny file-size limit fail, so the save fails after its temporary file exists.
  auto result = testing::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return error_of(sandbox::save(p.root, Vendor::Codex, {rw(p.folder("b"))}));
  });
  EXPECT_EQ(result, "Cannot save grant store");
  EXPECT_EQ(read_text(p.store), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(p.root)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"folder-grants.json"});
}

TEST(GrantStore, TheApplicationGivesTheDataFolder) {
  Places p;
  shell::headless::HeadlessApp app;
  auto a = p.folder("a");
  EXPECT_EQ(sandbox::root(app).error(), "No app data folder");
  EXPECT_EQ(error_of(sandbox::save(app, Vendor::Claude, {rw(a)})), "No app data folder");
  EXPECT_EQ(sandbox::writable_folders(app).error(), "No app data folder");
  app.set_data_dir(p.root);
  EXPECT_EQ(*sandbox::root(app), p.root);
  ASSERT_EQ(error_of(sandbox::save(app, Vendor::Claude, {rw(a)})), "ok");
  EXPECT_EQ(*sandbox::grants(app, Vendor::Claude), std::vector<FolderGrant>{rw(a)});
  EXPECT_EQ(sandbox::session_grants(app, Vendor::Claude, a)->size(), 2u);
  ASSERT_EQ(error_of(sandbox::seed_home_grant(app, a)), "ok");
  EXPECT_EQ(*sandbox::grants(app, Vendor::Codex), std::vector<FolderGrant>{rw(a)});
  EXPECT_EQ(*sandbox::writable_folders(app), (std::vector<fs::path>{p.home / "Corvinex", a, a}));
}

TEST(WritableIn, ReadWriteGrantsWithCanonicalFormsFirst) {
  Places p;
  auto real = p.folder("real"), reading = p.folder("reading");
  fs::create_directory_symlink(real, p.dir / "link");
  fs::create_directories(p.folder("corvinex-target"));
  fs::create_directory_symlink(p.dir / "corvinex-target", p.home / "Corvinex");
  GrantStore store{{Vendor::Claude, {ro(reading), rw(p.dir / "link")}}, {Vendor::Codex, {rw(real)}}};
  EXPECT_EQ(
      sandbox::writable_in(store, p.home),
      (std::vector<fs::path>{p.dir / "corvinex-target", p.home / "Corvinex", real, p.dir / "link", real}));
}

TEST(CorvinexRoots, RawAndCanonicalSortedWithoutDuplicates) {
  Places p;
  EXPECT_EQ(sandbox::corvinex_roots(p.home, {"Terminals", "Projects", "Terminals"}),
            (std::vector<fs::path>{p.home / "Corvinex/Projects", p.home / "Corvinex/Terminals"}));

  fs::path target = p.folder("ws");
  fs::create_directory_symlink(target, p.home / "Corvinex");
  fs::create_directories(target / "Terminals");
  auto roots = sandbox::corvinex_roots(p.home, {"Terminals"});
  std::vector<fs::path> expected{p.home / "Corvinex/Terminals", target / "Terminals"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(roots, expected);
}

}  // namespace
}  // namespace corvinex
