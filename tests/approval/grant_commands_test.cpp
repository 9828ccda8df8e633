// The folder-grant commands with the scripted folder chooser and a grant store in a temporary home.
#include "approval/grant_commands.hpp"

#include <gtest/gtest.h>

#include "approval/approval_fixture.hpp"
#include "approval/dialogs.hpp"
#include "commands/dispatch.hpp"
#include "grants/grants.hpp"

namespace corvinex::approval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct GrantCommands : ApprovalFixture {
  std::shared_ptr<shell::headless::HeadlessWindow> page =
      app.add_window("agent", shell::local_page_url("/agent.html"));
  // Members are initialised in the order they are declared, so root has to stay above store.
  fs::path root = home / "data";
  fs::path store = root / std::string(sandbox::kGrantStoreFile);

  // canonical needs an existing path, hence the create first. The commands answer with resolved
  // paths, and a temporary folder reached through a symlink would otherwise not match.
  fs::path folder(const std::string& name) {
    fs::path path = granted / name;
    fs::create_directories(path);
    return fs::canonical(path);
  }
  // No value stands for a cancelled chooser. The choice is queued first because await does not
  // return until the command is done.
  Result<json::Ordered> grant(std::optional<std::string> chosen, Vendor vendor = Vendor::Claude) {
    dialogs->folder(std::move(chosen));
    return await(grant_folder(page, app, vendor));
  }
  // Folds the list and the error into one string, so a test can compare either with one line.
  std::string listed(Vendor vendor = Vendor::Claude) {
    auto answer = list_folder_grants(*page, app, vendor);
    return answer ? json::dump(*answer) : answer.error();
  }
  // Paths are pasted in unescaped, so keep to folder names that JSON would leave as they are.
  static std::string row(const fs::path& path, const char* mode = "readwrite") {
    return R"({"path":")" + path.string() + R"(","mode":")" + mode + R"("})";
  }
};

TEST_F(GrantCommands, RefusedChoicesLeaveTheStoreAsItWas) {
  auto kept = folder("kept");
  // One stored grant gives the byte comparison something to protect; with no store there would be
  // nothing for a refused choice to change.
  ASSERT_TRUE(sandbox::save(root, Vendor::Claude, {{kept, GrantMode::Read}}).ok());
  const std::string before = testing::read_text(store);
  fs::create_directories(home / ".ssh" / "keys");
  // The byte 0xFF never occurs in UTF-8, and the escape ends at "n", which is no hex digit. The
  // folder is created below so that it is refused for its name and not for being missing.
  std::string not_utf8 = (granted / "bad\xFFname").string();
  fs::create_directories(not_utf8);
  struct Case {
    std::optional<std::string> chosen;
    const char* message;
  };
  const Case cases[] = {
      {home.path().string(), "Cannot grant this folder"},
      {(home / ".ssh" / "keys").string(), "Cannot grant this folder"},
      {"/", "Cannot grant this folder"},
      {(granted / "missing").string(), "Folder does not exist"},
      {std::nullopt, "Folder selection cancelled"},
      {not_utf8, "Invalid folder"},
  };
  for (const auto& c : cases) {
    auto answer = grant(c.chosen);
    ASSERT_FALSE(answer.ok()) << c.message;
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(testing::read_text(store), before) << c.message;
  }
  EXPECT_EQ(dialogs->folders_out(), 0);
}

TEST_F(GrantCommands, GrantsAreAppendedCanonicalAndRepeated) {
  auto real = folder("real");
  fs::create_directory_symlink(real, granted / "link");
  auto first = grant((granted / "link").string());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(json::dump(*first), "[" + row(real) + "]");
  // Picking the same folder again, by its real path this time, adds a second equal entry: grants
  // are not merged.
  auto second = grant(real.string());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(json::dump(*second), "[" + row(real) + "," + row(real) + "]");
  EXPECT_EQ(listed(), json::dump(*second));
  // The other vendor is untouched.
  EXPECT_EQ(listed(Vendor::Codex), "Agent has no folder grants");
}

TEST_F(GrantCommands, RevokeLeavesAnEmptyList) {
  ASSERT_TRUE(grant(folder("a").string()).ok());
  auto revoked = revoke_folder_grants(*page, app, Vendor::Claude);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_TRUE(revoked->is_null());
  EXPECT_EQ(listed(), "Agent has no folder grants");
  auto saved = sandbox::read_store(root);
  ASSERT_TRUE(saved.ok());
  // The vendor's key stays with an empty list instead of being removed, though listing answers as
  // it does for a vendor that was never granted a folder.
  ASSERT_TRUE(saved->contains(Vendor::Claude));
  EXPECT_TRUE(saved->at(Vendor::Claude).empty());
}

TEST_F(GrantCommands, AGrantKeepsTheStoredFoldersThatStillValidate) {
  auto a = folder("a"), b = folder("b"), c = folder("c"), d = folder("d");
  ASSERT_TRUE(sandbox::save(root, Vendor::Claude,
                            {{a, GrantMode::Read}, {b, GrantMode::ReadWrite}, {c, GrantMode::Read}})
                  .ok());
  ASSERT_TRUE(sandbox::save(root, Vendor::Codex, {{b, GrantMode::Read}}).ok());
  // Removing b after both saves leaves a stored grant that no longer validates. Listing fails as a
  // whole because of it, while the next grant drops it and goes on.
  fs::remove(b);
  EXPECT_EQ(listed(), "Folder does not exist");
  auto answer = grant(d.string());
  ASSERT_TRUE(answer.ok()) << answer.error();
  // a and c keep their read mode, and d comes last with readwrite, the mode a chosen folder gets.
  EXPECT_EQ(json::dump(*answer), "[" + row(a, "read") + "," + row(c, "read") + "," + row(d) + "]");
  // The other vendor's entry is kept as stored.
  auto saved = sandbox::read_store(root);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->at(Vendor::Codex), (std::vector<FolderGrant>{{b, GrantMode::Read}}));
}

TEST_F(GrantCommands, AStoreThatCannotBeReadIsNeverOverwritten) {
  // The key "claude" appears twice. Picking either list would lose the other at the next save, so
  // the store counts as unreadable.
  testing::write_text(store, R"({"claude":[{"path":"/tmp","mode":"readwrite"}],"claude":[]})");
  const std::string before = testing::read_text(store);
  auto answer = grant(folder("a").string());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(testing::read_text(store), before);
  EXPECT_EQ(dialogs->shown().size(), 1u);
}

TEST_F(GrantCommands, OnlyTheLocalAgentPageMayGrantAndNoChooserOpensOtherwise) {
  auto main = app.window("main");
  // Queued so that a chooser opened by mistake would have a choice to save; the last two checks of
  // this test would then fail.
  dialogs->folder(folder("a").string());
  auto refused = await(grant_folder(main, app, Vendor::Claude));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Local agent window required");
  EXPECT_EQ(list_folder_grants(*main, app, Vendor::Claude).error(), "Local agent window required");
  EXPECT_EQ(revoke_folder_grants(*main, app, Vendor::Claude).error(), "Local agent window required");
  // A page without an address gets a message of its own, different from that for the wrong window.
  page->set_url(std::nullopt);
  EXPECT_EQ(await(grant_folder(page, app, Vendor::Claude)).error(), "Cannot verify origin");
  EXPECT_TRUE(dialogs->shown().empty());
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(GrantCommands, AChooserLeftOpenExpiresAndALateChoiceChangesNothing) {
  set_dialog_limit(app, 1s);
  dialogs->hold(true);
  dialogs->folder(folder("late").string());
  auto pending = start(grant_folder(page, app, Vendor::Claude));
  ASSERT_TRUE(dialogs->wait_shown(1));
  auto answer = pending.wait_for(60s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->error(), "Approval expired");
  // Released after the expiry was returned. The flush lets the late choice be handled before the
  // store is looked for; without it the check could pass too early.
  dialogs->hold(false);
  app.flush();
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(GrantCommands, TheCommandsAreRegisteredWithTheDispatcher) {
  dispatch::Dispatcher dispatcher(service.origin_url(), [this](asio::awaitable<void> task) {
    rt->spawn(std::move(task));
  });
  ASSERT_TRUE(register_grant_commands(dispatcher).ok());
  app.set_authority(dispatch::authority());
  app.set_command_handler([&](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app, invoke); });
  // The nested pairs build an object "request" that holds "vendor".
  const json::Json request{{"request", {{"vendor", "codex"}}}};
  auto a = folder("a");
  dialogs->folder(a.string());
  const std::string url = shell::local_page_url("/agent.html");
  // Goes through the command handler and the dispatcher instead of calling the function, so a
  // wrong command name or argument shape shows up here.
  auto granted_now = app.call_command("agent", url, "grant_folder", request, 60s);
  ASSERT_TRUE(granted_now.ok()) << granted_now.error();
  EXPECT_EQ(json::dump(*granted_now), "[" + row(a) + "]");
  auto now = app.call_command("agent", url, "list_folder_grants", request, 60s);
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(json::dump(*now), "[" + row(a) + "]");
  auto revoked = app.call_command("agent", url, "revoke_folder_grants", request, 60s);
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_EQ(app.call_command("agent", url, "list_folder_grants", request, 60s).error(),
            "Agent has no folder grants");
}

}  // namespace
}  // namespace corvinex::approval
