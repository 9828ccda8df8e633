// Scope preparation and onboarding in a real temporary home folder.
#include "workspace/initiative_prepare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "approval/approval.hpp"
#include "commands/dispatch.hpp"
#include "runtime/runtime.hpp"
#include "service/initiative_list.hpp"
#include "service/nav.hpp"
#include "shell/headless/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::initiative {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::TempHome;
using testing::write_text;

// Checks scope preparation and onboarding by comparing the folders, links, modes and returned
// isolation lists on disk with exact expected values. Tests that touch the disk build a Fixture,
// which supplies a temporary home, a data folder and a headless app. They then go in at one of
// three levels: prepare_at with an explicit home path, prepare or onboard with the app, or a named
// command sent through the dispatcher. Several tests prepare the same scope twice, because a
// second run has to accept what the first one left.
const Scope kScratch{ScopeKind::Project, "scratch"};
const Scope kInitiative{ScopeKind::Initiative, "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d"};

// lstat looks at the name itself, so a link standing where a folder belongs shows its own mode,
// not that of its target. The mask keeps the setuid, setgid and sticky bits, so a folder carrying
// one of them does not equal 0700. A failed lstat gives 0, which also fails that comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The two temporary folders are declared before the app, so they are destroyed after it and still
// exist while the app and its window shut down.
struct Fixture {
  Fixture() {
    app.set_data_dir(data.path());
    app.manage(std::make_shared<Initiatives>());
    app.manage(std::make_shared<approval::Approvals>());
    agent = app.add_window("agent", shell::local_page_url("/agent.html"));
  }
  // Expected paths are built from the canonical home because the results are compared as exact
  // paths; a link in the temporary path would otherwise make equal folders look different.
  fs::path home() const { return fs::canonical(temp.path()); }
  // Computes the path and creates nothing. kScratch gives Corvinex/Projects/scratch below the
  // home, while a scope of kind Initiative lands under Initiatives.
  fs::path scope_folder(const Scope& scope) const {
    return home() / "Corvinex" / (scope.kind == ScopeKind::Project ? "Projects" : "Initiatives") / scope.id;
  }
  TempHome temp;
  TempDir data;
  shell::headless::HeadlessApp app;
  std::shared_ptr<shell::headless::HeadlessWindow> agent;
};

TEST(PrepareScope, ScratchOnAFreshHome) {
  Fixture f;
  auto prepared = prepare(f.app, kScratch);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->name, "Scratch");
  const auto root = f.home() / "Corvinex";
  const auto s = root / "Projects/scratch";
  // The parents are in the list as well as the scope folder, and so is Initiatives, which
  // preparing a project must create too.
  for (const auto& folder :
       {root, root / "Initiatives", root / "Projects", s, s / "transcripts", s / ".tovra",
        s / ".tovra/memory", s / ".tovra/claude", s / ".tovra/claude/projects"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  // The link's name is derived from the full path of the scope folder, so the slug has to be taken
  // from the same canonical path that the code works with.
  const auto link = s / ".tovra/claude/projects" / claude_slug(s);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), s / "transcripts");

  const auto& scoped = prepared->scoped;
  EXPECT_EQ(scoped.working_folder, s);
  EXPECT_EQ(scoped.isolation.visible, std::vector<fs::path>{s});
  EXPECT_EQ(scoped.isolation.private_dir, s / ".tovra/claude");
  // These three paths lie inside the one visible folder, so the scope can be seen as a whole while
  // these parts stay read-only. The comparison fixes their order as well.
  EXPECT_EQ(scoped.isolation.read_only,
            (std::vector<fs::path>{s / ".tovra/harness", s / ".tovra/agents.json", s / ".tovra/.staging"}));
}

// Letters and digits stay, and any other character in the table turns into one dash. In "/a_b.c"
// the slash, underscore and dot each give a dash, hence "-a-b-c"; different paths can therefore
// share a slug.
TEST(PrepareScope, ClaudeSlug) {
  const struct {
    const char* path;
    const char* slug;
  } cases[] = {
      {"/Users/me/Corvinex/Projects/scratch", "-Users-me-Corvinex-Projects-scratch"},
      {"/a_b.c", "-a-b-c"},
      {"/caf\xc3\xa9/x", "-caf--x"},  // one "-" for a two-byte letter
      {"/\xf0\x9f\x99\x82", "--"},    // and for a four-byte one
      {"/bad\xff", "-bad-"},          // an invalid byte is one character
      {"/A9z", "-A9z"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_slug(c.path), c.slug) << c.path;
}

TEST(PrepareScope, TheTranscriptsLinkPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& link, const fs::path& scope)> setup;
    const char* error;  // null: success, the link points at transcripts
  };
  const Case cases[] = {
      {"a link elsewhere is replaced",
       [](const fs::path& link, const fs::path&) { fs::create_directory_symlink("/tmp", link); }, nullptr},
      {"a dangling link is replaced",
       [](const fs::path& link, const fs::path&) { fs::create_symlink("/nowhere", link); }, nullptr},
      {"a real folder is history",
       [](const fs::path& link, const fs::path&) { write_text(link / "session.jsonl", "kept"); },
       "Claude already has history for this initiative's folder; move it aside first"},
      {"a file is history", [](const fs::path& link, const fs::path&) { write_text(link, "kept"); },
       "Claude already has history for this initiative's folder; move it aside first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's leftovers from deciding the next.
    Fixture f;
    ASSERT_TRUE(prepare_at(f.home(), {}, kInitiative));
    const auto s = f.scope_folder(kInitiative);
    const auto link = s / ".tovra/claude/projects" / claude_slug(s);
    // Removes the link and not the transcripts folder behind it. The name must be free, or the
    // setups that create a link would fail on the existing one.
    fs::remove(link);
    c.setup(link, s);
    auto again = prepare_at(f.home(), {}, kInitiative);
    if (c.error) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.error);
      EXPECT_FALSE(fs::is_symlink(link));
      // A refusal must leave the history readable where it was: inside the folder in one case, in
      // the file itself in the other.
      EXPECT_EQ(read_text(fs::is_directory(link) ? link / "session.jsonl" : link), "kept");
    } else {
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(fs::read_symlink(link), s / "transcripts");
    }
  }

  // The right link stays the very same link.
  Fixture f;
  ASSERT_TRUE(prepare_at(f.home(), {}, kScratch));
  const auto s = f.scope_folder(kScratch);
  const auto link = s / ".tovra/claude/projects" / claude_slug(s);
  struct stat before {
  }, after{};
  ASSERT_EQ(::lstat(link.c_str(), &before), 0);
  ASSERT_TRUE(prepare_at(f.home(), {}, kScratch));
  ASSERT_EQ(::lstat(link.c_str(), &after), 0);
  // The inode number tells a link left alone from one that was removed and made again; the target
  // path would read the same either way.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(PrepareScope, ScratchIsNoInitiativeAndNothingIsMade) {
  Fixture f;
  auto refused = prepare_at(f.home(), {}, Scope{ScopeKind::Initiative, "scratch"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose an initiative or project");
  // No root folder means the refusal comes before any folder is created. The same id is accepted
  // when the kind is Project.
  EXPECT_FALSE(fs::exists(f.home() / "Corvinex"));
}

TEST(PrepareScope, HiddenPathsInTheirOrder) {
  Fixture f;
  const auto c = f.home();
  fs::create_directories(c / "real-claude");
  // With .claude being a link, both the link's path and its target have to be hidden, or the
  // settings could still be reached under the other name.
  fs::create_directory_symlink(c / "real-claude", c / ".claude");
  write_text(c / ".claude.json", "{}");
  write_text(c / ".claude.json.tmp", "{}");
  auto scoped = prepare_at(c, {}, kScratch);
  ASSERT_TRUE(scoped) << scoped.error();
  const auto r = c / "Corvinex";
  // Comparing whole vectors fixes order and duplicates. The .backup path is expected although the
  // test creates no such file, and .claude.json and .claude.json.tmp each appear twice.
  EXPECT_EQ(scoped->isolation.hidden,
            (std::vector<fs::path>{r / "Initiatives", r / "Projects", c / ".claude", c / ".claude.json",
                                   c / ".claude.json.backup", c / ".claude.json.tmp", c / "real-claude",
                                   c / ".claude.json", c / ".claude.json.tmp"}));
}

TEST(PrepareScope, EveryBackupIsHiddenWhateverBytesItsNameHolds) {
  Fixture f;
  const auto c = f.home();
  // The endings are a byte that is not valid UTF-8, a newline and a carriage return, which would
  // be lost or changed if names were handled as text or split into lines.
  for (const char* name : {".claude.json.\xff", ".claude.json.\n", ".claude.json.\r"}) {
    write_text(c / name, "{}");
    auto scoped = prepare_at(c, {}, kScratch);
    ASSERT_TRUE(scoped) << scoped.error();
    const auto& hidden = scoped->isolation.hidden;
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), c / name), hidden.end())
        << ::testing::PrintToString(name);
    fs::remove(c / name);
  }
}

TEST(Onboard, TwiceLeavesTheGrantStoreAsTheFirstCallLeftIt) {
  Fixture f;
  auto first = onboard(*f.agent, f.app, f.app.state<approval::Approvals>());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->get<std::string>(), (f.home() / "Corvinex").string());
  EXPECT_TRUE(fs::is_directory(f.home() / "Corvinex/Projects/scratch"));
  const std::string store = read_text(f.data.path() / "folder-grants.json");
  EXPECT_NE(store.find((f.home() / "Corvinex").string()), std::string::npos);
  auto second = onboard(*f.agent, f.app, f.app.state<approval::Approvals>());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Equal text shows that the second call neither adds a second grant for the same folder nor
  // changes the stored one.
  EXPECT_EQ(read_text(f.data.path() / "folder-grants.json"), store);

  // A refused walk answers its detail text.
  Fixture g;
  write_text(g.home() / "Corvinex/Initiatives", "a file");
  auto refused = onboard(*g.agent, g.app, g.app.state<approval::Approvals>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (g.home() / "Corvinex/Initiatives").string() + " must be a plain folder");

  // Only the Local Agent page may call it.
  auto other = g.app.add_window("main", "https://example.invalid/");
  EXPECT_FALSE(onboard(*other, g.app, g.app.state<approval::Approvals>()));
}

TEST(PrepareScope, AFolderSwappedForALinkNeverLetsAWriteThrough) {
  Fixture f;
  fs::create_directories(f.temp.path() / "outside");
  ASSERT_TRUE(prepare_at(f.home(), {}, kScratch));
  const auto projects = f.scope_folder(kScratch) / ".tovra/claude/projects";
  // The parking place is a sibling of the swapped folder, so moving it there and back is a plain
  // rename within one folder.
  const auto held = f.scope_folder(kScratch) / ".tovra/claude/held";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The error_code overloads matter here: prepare_at may recreate the folder at any step and
    // make a rename fail, and an exception leaving this thread would end the whole test program.
    std::error_code ec;
    while (!stop) {
      fs::rename(projects, held, ec);
      fs::create_directory_symlink(f.temp.path() / "outside", projects, ec);
      std::this_thread::yield();
      fs::remove(projects, ec);
      fs::rename(held, projects, ec);
    }
  });
  // Results are ignored because a run may succeed or be refused depending on the timing; what
  // counts is that the outside folder stays empty.
  for (int i = 0; i < 200; ++i) (void)prepare_at(f.home(), {}, kScratch);
  stop = true;
  // The join comes before the check so that the tree is at rest, and before the locals that the
  // thread holds by reference go away.
  swapper.join();
  EXPECT_TRUE(fs::is_empty(f.temp.path() / "outside"));
}

TEST(Onboard, AnsweredThroughTheDispatcher) {
  Fixture f;
  // Declared before the dispatcher, whose spawn callback refers to it, so the runtime is destroyed
  // after the dispatcher.
  runtime::Runtime runtime;
  dispatch::Dispatcher dispatcher(nav::builtin_origin(),
                                  [&runtime](asio::awaitable<void> task) { runtime.spawn(std::move(task)); });
  ASSERT_TRUE(register_commands(dispatcher, runtime));
  EXPECT_FALSE(register_onboard(dispatcher));  // registered already, once only
  f.app.set_authority(dispatch::authority());
  f.app.set_command_handler(
      [&](const shell::Invoke& invoke) { return dispatcher.dispatch_command(f.app, invoke); });

  auto answered = f.app.call_command("agent", shell::local_page_url("/agent.html"), "onboard",
                                     json::Json::object(), std::chrono::seconds(60));
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(answered->get<std::string>(), (f.home() / "Corvinex").string());
  EXPECT_TRUE(fs::is_directory(f.home() / "Corvinex/Projects/scratch"));

  auto from_main = f.app.call_command("main", "https://example.invalid/home", "onboard", json::Json::object(),
                                      std::chrono::seconds(60));
  ASSERT_FALSE(from_main.ok());
  // The exact text shows that the call was turned away by the access list and not by an error from
  // the command itself.
  EXPECT_EQ(from_main.error(), "Command onboard not allowed by ACL");
}

}  // namespace
}  // namespace corvinex::initiative
