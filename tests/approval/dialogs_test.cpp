// The dialog bridge with the scripted dialogs on a headless application whose event loop runs on a thread of
// its own: answers, the texts shown, one dialog at a time, limits and requests whose caller is gone.
#include "approval/dialogs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/unicode.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/padded_commands.hpp"
#include "support/scripted_dialogs.hpp"

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;
using Shown = testing::ScriptedDialogs::Shown;

TEST(AgentText, EscapesWhatCouldForgeALineOrReverseIt) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"ls -la ~/src", "ls -la ~/src"},
      {"rm x\nAction: ls", "rm x\\nAction: ls"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"echo \u202Etxt.exe", "echo \\u{202E}txt.exe"},
      {"\u2066x\u2069 \u200E\u200F\u061C", "\\u{2066}x\\u{2069} \\u{200E}\\u{200F}\\u{61C}"},
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {std::string("nul\0x\x1b[31m\x7f", 11), "nul\\u{0}x\\u{1B}[31m\\u{7F}"},
      {"\xC2\x85next", "\\u{85}next"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \\n", "caf\xC3\xA9 \xF0\x9F\x98\x80 \\n"},
      {"bad \xFF byte", "bad \xFF byte"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_agent_text(c.text), c.shown) << c.text;
}

TEST(AgentText, DetailsKeepTheirOwnLinesOnly) {
  const std::string reach =
      "\n\nThe agent can change granted folders and make outbound network requests. It still cannot read SSH, "
      "AWS or GPG keys, keychains, .env files or files named like keys, tokens or credentials, and commands it "
      "runs are not given your Claude sign-in.";
  EXPECT_EQ(action_detail("Launch\nSession: fake", "p-1", "rm -rf build\u202E", std::nullopt),
            "Initiative: Launch\\nSession: fake\nSession: p-1\nAction: rm -rf build\\u{202E}" + reach);
  EXPECT_EQ(action_detail("I", "S", "curl x", ActionClass::networked),
            "Initiative: I\nSession: S\nAction: curl x" + reach +
                "\n\nAlways allow saves approval for future networked actions for this Corvinex agent.");
  EXPECT_EQ(action_detail("I", "S", "rm x", ActionClass::destructive),
            "Initiative: I\nSession: S\nAction: rm x" + reach +
                "\n\nAlways allow saves approval for future destructive actions for this Corvinex agent.");
  EXPECT_EQ(network_detail("s\n1", "CONNECT example.com:443\nAction: ok"),
            "Session: s\\n1\nAction: CONNECT example.com:443\\nAction: ok");
}

// Padding before the part of a command that acts cannot push that part out of the question: the agent's lines
// stay three short lines, whatever the agent wrote into any of them, and the Action line ends with what came
// after the padding. Only a command long of itself (the heredoc) leaves a part out, and says so.
TEST(AgentText, PaddedCommandsKeepTheirEndInTheAgentLines) {
  const std::string reach =
      "\n\nThe agent can change granted folders and make outbound network requests. It still cannot read SSH, "
      "AWS or GPG keys, keychains, .env files or files named like keys, tokens or credentials, and commands it "
      "runs are not given your Claude sign-in.\n\nAlways allow saves approval for future networked actions for "
      "this Corvinex agent.";
  auto width = [](std::string_view text) { return unicode::decode(text).size(); };
  for (const auto& padded : testing::padded_commands(true)) {
    SCOPED_TRACE(padded.name);
    for (bool everywhere : {false, true}) {
      const std::string agent = everywhere ? padded.command : "p-1";
      const std::string detail = action_detail(agent, agent, padded.command, ActionClass::networked);
      const std::string lines = detail.substr(0, detail.find("\n\n"));
      EXPECT_EQ(detail.substr(lines.size()), reach);
      const auto session = lines.find("\nSession: ");
      const auto action = lines.find("\nAction: ");
      ASSERT_NE(session, std::string::npos);
      ASSERT_NE(action, std::string::npos);
      EXPECT_EQ(std::ranges::count(lines, '\n'), 2);
      EXPECT_LE(width(lines.substr(0, session)), 180u);
      EXPECT_LE(width(lines.substr(session, action - session)), 180u);
      const std::string shown = lines.substr(action + 9);
      EXPECT_LE(width(shown), 520u);
      EXPECT_TRUE(shown.ends_with(padded.after)) << shown;
      const bool cut = shown.find(" characters not shown]") != std::string::npos;
      EXPECT_EQ(cut, padded.too_long) << shown;
    }
  }
}

// A headless application whose event loop runs on its own thread, which is then its main thread.
struct Bridge : ::testing::Test {
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app;
  std::shared_ptr<testing::ScriptedDialogs> script = testing::install_scripted_dialogs();
  std::thread loop;

  Bridge() {
    app.manage(rt);
    loop = std::thread([this] { (void)app.run([](shell::App&, shell::RunEvent&) {}); });
    app.wait_until_running();
  }
  ~Bridge() override { stop(); }
  void stop() {
    script->hold(false);
    if (!loop.joinable()) return;
    app.exit(0);
    loop.join();
  }

  // Starts `task` on the runtime; its answer arrives on the returned receiver.
  template <typename T>
  typename runtime::Oneshot<T>::Receiver start(asio::awaitable<T> task) {
    auto [sender, receiver] = runtime::Oneshot<T>::channel();
    rt->spawn([](asio::awaitable<T> t, typename runtime::Oneshot<T>::Sender s) -> asio::awaitable<void> {
      s.send(co_await std::move(t));
    }(std::move(task), std::move(sender)));
    return std::move(receiver);
  }
  template <typename T>
  T await(asio::awaitable<T> task) {
    auto answer = start(std::move(task)).wait_for(60s);
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : T(fail("no answer"));
  }
};

TEST_F(Bridge, ApprovalAnswersAndWhatWasShown) {
  struct Case {
    ApprovalDialog kind;
    bool offer;
    std::int32_t native;
    DialogAnswer answer;
  };
  const Case cases[] = {
      {ApprovalDialog::action, false, 0, DialogAnswer::deny},
      {ApprovalDialog::action, false, 1, DialogAnswer::allow_once},
      {ApprovalDialog::action, false, 2, DialogAnswer::allow_session},
      // "Always allow" counts only when it was offered; answers out of range deny.
      {ApprovalDialog::action, false, 3, DialogAnswer::deny},
      {ApprovalDialog::action, true, 3, DialogAnswer::allow_always},
      {ApprovalDialog::terminal, true, 7, DialogAnswer::deny},
      {ApprovalDialog::terminal, true, -1, DialogAnswer::deny},
      {ApprovalDialog::terminal, false, 2, DialogAnswer::allow_session},
  };
  std::vector<Shown> expected;
  for (const auto& c : cases) {
    script->answer(c.native);
    auto answer = await(ask_approval(app, c.kind, "Session: s\nAction: ls", c.offer));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.native << " offered " << c.offer;
    expected.push_back({c.kind == ApprovalDialog::action ? "approve" : "approve_terminal",
                        {"Session: s\nAction: ls"},
                        c.offer});
  }
  EXPECT_EQ(script->shown(), expected);
}

TEST_F(Bridge, ATextWithANulIsRefusedWithoutADialog) {
  script->answer(1);
  script->answer(1);
  script->answer(1);
  std::string with_nul("rm\0 -rf /", 9);
  auto approval = await(ask_approval(app, ApprovalDialog::action, with_nul, true));
  ASSERT_TRUE(approval.ok());
  EXPECT_EQ(*approval, DialogAnswer::deny);
  auto connect = await(confirm_connect(app, with_nul));
  ASSERT_TRUE(connect.ok());
  EXPECT_FALSE(*connect);
  auto trust = await(confirm_trust(app, with_nul, 5));
  ASSERT_TRUE(trust.ok());
  EXPECT_EQ(*trust, std::make_pair(false, 5));
  EXPECT_TRUE(post_notice(app, "Title", with_nul));
  EXPECT_TRUE(post_notice(app, with_nul, "Text"));
  // What runs after them on the main thread has seen none of them.
  auto connect_ok = await(confirm_connect(app, "Connect X?"));
  ASSERT_TRUE(connect_ok.ok());
  EXPECT_TRUE(*connect_ok);
  EXPECT_EQ(script->shown(), (std::vector<Shown>{{"confirm_connect", {"Connect X?"}, false}}));
}

TEST_F(Bridge, ConfirmationsAnswerYesOnlyForTheirYesButton) {
  const std::int32_t natives[] = {1, 0, 2, -1};
  for (std::int32_t native : natives) {
    script->answer(native);
    auto connect = await(confirm_connect(app, "Connect GitHub?"));
    script->answer(native);
    auto trust = await(confirm_trust(app, "Trust?", std::string("marker")));
    ASSERT_TRUE(connect.ok() && trust.ok());
    EXPECT_EQ(*connect, native == 1);
    EXPECT_EQ(trust->first, native == 1);
    EXPECT_EQ(trust->second, "marker");
  }
  script->answer(1);
  auto update = await(update_alert(app, "Update ready", "Restart now?", "Restart", ""));
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(*update);
  EXPECT_EQ(script->shown().back(),
            (Shown{"update_alert", {"Update ready", "Restart now?", "Restart", ""}, false}));
}

TEST_F(Bridge, TwoRequestsAtOnceShowOneDialogThenTheOther) {
  script->hold(true);
  script->answer(1);
  script->answer(2);
  auto first = start(ask_approval(app, ApprovalDialog::action, "first", false));
  auto second = start(ask_approval(app, ApprovalDialog::terminal, "second", false));
  ASSERT_TRUE(script->wait_shown(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(script->shown().size(), 1u);  // the second waits for the first to close
  script->hold(false);
  auto a = first.wait_for(60s);
  auto b = second.wait_for(60s);
  ASSERT_TRUE(a && a->ok() && b && b->ok());
  EXPECT_EQ(**a, DialogAnswer::allow_once);
  EXPECT_EQ(**b, DialogAnswer::allow_session);
  EXPECT_EQ(script->most_open(), 1);
  ASSERT_EQ(script->shown().size(), 2u);
  EXPECT_EQ(script->shown()[0].texts[0], "first");
  EXPECT_EQ(script->shown()[1].texts[0], "second");
}

// Counts the markers alive, as the trust subsystem's asking marker is held while a question is out.
struct Marker {
  static inline std::atomic<int> alive{0};
  bool held = true;
  Marker() { ++alive; }
  Marker(Marker&& other) noexcept : held(std::exchange(other.held, false)) {}
  Marker& operator=(Marker&& other) noexcept {
    if (this != &other) {
      if (held) --alive;
      held = std::exchange(other.held, false);
    }
    return *this;
  }
  ~Marker() {
    if (held) --alive;
  }
};

// The trust subsystem's marker can be moved but not assigned.
struct Unassignable {
  Unassignable() = default;
  Unassignable(Unassignable&&) = default;
  Unassignable& operator=(Unassignable&&) = delete;
};
[[maybe_unused]] const auto kTakesUnassignableMarkers = &confirm_trust<Unassignable>;

TEST_F(Bridge, ALateAnswerIsDroppedAndAQueuedRequestWhoseCallerLeftIsNeverShown) {
  set_dialog_limit(app, 300ms);
  script->hold(true);
  script->answer(3);
  auto first = start(ask_approval(app, ApprovalDialog::action, "first", true));
  ASSERT_TRUE(script->wait_shown(1));
  {
    auto trust = start(confirm_trust(app, "Trust?", Marker()));
    auto answer = trust.wait_for(60s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "Approval expired");
    // The marker travels with the request, still queued behind the open dialog.
    EXPECT_EQ(Marker::alive.load(), 1);
  }
  auto expired = first.wait_for(60s);
  ASSERT_TRUE(expired && !expired->ok());
  EXPECT_EQ(expired->error(), "Approval expired");

  // The open dialog is answered late: nobody hears it, and the queued trust question is dropped unshown.
  script->hold(false);
  set_dialog_limit(app, 60s);
  script->answer(1);
  auto later = await(ask_approval(app, ApprovalDialog::action, "later", false));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, DialogAnswer::allow_once);
  auto shown = script->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].texts[0], "later");
  EXPECT_EQ(Marker::alive.load(), 0);
}

TEST_F(Bridge, AnsweredTrustReturnsItsMarker) {
  script->answer(1);
  {
    auto trust = await(confirm_trust(app, "Trust?", Marker()));
    ASSERT_TRUE(trust.ok());
    EXPECT_TRUE(trust->first);
    EXPECT_EQ(Marker::alive.load(), 1);
  }
  EXPECT_EQ(Marker::alive.load(), 0);
}

TEST_F(Bridge, FolderChooserGivesTheBytesOrItsErrors) {
  struct Case {
    std::optional<std::string> chosen;
    std::optional<std::string> path;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "Folder selection cancelled"},
      {"/home/u/caf\xC3\xA9 \xE2\x80\xAE", "/home/u/caf\xC3\xA9 \xE2\x80\xAE", ""},
      {"/home/u/bad\xFFname", std::nullopt, "Invalid folder"},
  };
  for (const auto& c : cases) {
    script->folder(c.chosen);
    auto answer = await(ask_folder(app));
    if (c.path) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->native(), *c.path);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  EXPECT_EQ(script->folders_out(), 0);  // every path was handed back
}

TEST_F(Bridge, WithoutInstalledDialogsEveryQuestionIsRefused) {
  install_dialogs(DialogBackend{});
  auto approval = await(ask_approval(app, ApprovalDialog::action, "x", true));
  auto connect = await(confirm_connect(app, "x"));
  auto folder = await(ask_folder(app));
  ASSERT_TRUE(approval.ok() && connect.ok());
  EXPECT_EQ(*approval, DialogAnswer::deny);
  EXPECT_FALSE(*connect);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Folder selection cancelled");
}

TEST_F(Bridge, AFailingDialogIsUnavailableAndAnEndedLoopCannotOpenOne) {
  auto failing = [] () -> bool { throw std::runtime_error("broken"); };
  auto answer = await(on_device<bool>(app, failing));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Approval unavailable");

  stop();
  auto after = await(ask_approval(app, ApprovalDialog::action, "x", false));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "Cannot open approval prompt");
  auto connect = await(confirm_connect(app, "x"));
  ASSERT_FALSE(connect.ok());
  EXPECT_EQ(connect.error(), "Cannot open approval prompt");
  EXPECT_FALSE(post_notice(app, "t", "x"));
  EXPECT_TRUE(script->shown().empty());
}

}  // namespace
}  // namespace corvinex::approval
