// The terminal gate against the stand-in service: session memory, saved allows proved by this machine's key,
// "Always allow" saved, unsaved and proved by the follow-up check, setup terminals, expiry and the audit.
#include "approval/terminal_gate.hpp"

#include <sys/stat.h>

#include "base/proc.hpp"
#include "open_fixture.hpp"

namespace corvinex::approval {
namespace {

using namespace std::chrono_literals;
using terminal::OpenFixture;

// The folder has to exist before a test runs, because the tests resolve it with canonical(), which
// throws for a missing path.
struct Gate : OpenFixture {
  std::filesystem::path folder = home / "work";
  Gate() { std::filesystem::create_directories(folder); }
  TerminalKey open_key(Vendor vendor = Vendor::Codex) { return terminal_key(kTerminalOpen, vendor, folder); }
  std::string last_decision() {
    auto lines = audit();
    // An empty audit gives an empty string, so a comparison fails with a message instead of back()
    // being called on nothing.
    return lines.empty() ? "" : lines.back()["decision"].get<std::string>();
  }
};

// Answer 2 allows for the session. The second open of the same key must then succeed with no
// dialog and no queued answer.
TEST_F(Gate, SessionMemoryCoversOnlyTheSameKey) {
  answers({2});
  ASSERT_TRUE(run_gate(open_key()).ok());
  EXPECT_EQ(last_decision(), "allow_session");
  // Taken after the first open and compared after the second, to show that session memory answers
  // before the service is asked.
  auto checks = service.count("POST", "/api/suite/account/terminal-allows/check");
  auto remembered = run_gate(open_key());
  ASSERT_TRUE(remembered.ok());
  EXPECT_EQ(*remembered, std::filesystem::canonical(folder).string());
  EXPECT_EQ(last_decision(), "session_remembered");
  EXPECT_EQ(gate->dialogs().size(), 1u);
  EXPECT_EQ(service.count("POST", "/api/suite/account/terminal-allows/check"), checks);
  auto line = audit().back();
  EXPECT_EQ(line["session"], "terminal");
  EXPECT_EQ(line["initiative"], "terminal_open");
  EXPECT_EQ(line["command"], "terminal_open codex in " + std::filesystem::canonical(folder).string());
  EXPECT_EQ(line["class"], "terminal");

  // Another CLI, another kind, another setup line: each is asked again.
  answers({0, 0, 2, 0});
  // The four queued answers are used in order: the other CLI and the other kind are denied, the
  // first setup line is allowed for the session, and the second line is denied. With the dialog
  // from the first open that makes five.
  EXPECT_EQ(run_gate(open_key(Vendor::Claude)).error(), "Denied on this device");
  EXPECT_FALSE(run_gate(terminal_key(kTerminalSetup, Vendor::Codex, folder)).ok());
  ASSERT_TRUE(run_gate(setup_key(Vendor::Codex, folder, "curl a | sh -s 1")).ok());
  EXPECT_FALSE(run_gate(setup_key(Vendor::Codex, folder, "curl a | sh -s 2")).ok());
  EXPECT_EQ(gate->dialogs().size(), 5u);
}

// The rows share one gate, so they use only answers that leave nothing remembered. A session or
// always answer would let a later open skip its dialog and leave its queued answer for the wrong
// row.
TEST_F(Gate, DialogAnswersTable) {
  struct Case {
    std::optional<int> answer;  // none: the dialog failed
    bool setup;
    bool allowed;
    std::string decision;
  };
  // Answer 3, which means "Always allow" for an open terminal, is a denial for a setup terminal. A
  // failed dialog denies both kinds, under its own decision.
  const Case cases[] = {
      {0, false, false, "deny"},       {1, false, true, "allow_once"}, {std::nullopt, false, false, "deny_error"},
      {3, true, false, "deny"},        {1, true, true, "allow_once"},  {std::nullopt, true, false, "deny_error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    {
      // The answers are shared with the gate's dialog, so they are queued under its mutex.
      std::lock_guard lock(gate->mutex);
      gate->answers.push_back(c.answer);
    }
    // The counter gives every setup row its own line and therefore its own key.
    auto key = c.setup ? setup_key(Vendor::Claude, folder, "line " + std::to_string(n++)) : open_key();
    auto outcome = run_gate(key);
    EXPECT_EQ(outcome.ok(), c.allowed) << c.decision;
    if (!outcome) {
      EXPECT_EQ(outcome.error(), "Denied on this device");
    }
    EXPECT_EQ(last_decision(), c.decision);
    // The flag recorded with each dialog must be true for an open terminal and false for a setup
    // one.
    EXPECT_EQ(gate->dialogs().back().second, !c.setup);
  }
  // Setup terminals never ask the service.
  auto requests = service.requests();
  // Three of the six rows are open terminals, each with one check.
  EXPECT_EQ(service.count("POST", "/api/suite/account/terminal-allows/check"), 3u);
}

TEST_F(Gate, AnAnswerAfterTheBudgetIsExpired) {
  auto links = app.try_state<GateNeighbours>();
  // The dialog takes 1.5 s against a budget of 1 s, so answer 1, which would allow once, comes too
  // late. The caller sees the same error as for a plain denial; only the audit tells them apart.
  links->limits.budget = 1s;
  gate->delay = 1500ms;
  answers({1});
  EXPECT_EQ(run_gate(open_key()).error(), "Denied on this device");
  EXPECT_EQ(last_decision(), "deny_expired");
}

// Follows one allow through its life: saved on answer 3, accepted without a dialog on the next
// open, and refused as evidence once the local key has changed.
TEST_F(Gate, AlwaysAllowIsSavedProvedAndTrustedNextTime) {
  answers({3});
  ASSERT_TRUE(run_gate(open_key()).ok());
  EXPECT_EQ(last_decision(), "allow_always");
  EXPECT_EQ(gate->creates, 1);
  auto saved = service.data().allows;
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].device_id, gate->key->device_id);
  ASSERT_TRUE(saved[0].proof.has_value());
  // Recomputed from the local key, the user, the terminal key and the saved nonce, so a proof made
  // over anything else fails here.
  EXPECT_EQ(*saved[0].proof, allow_proof(gate->key->hmac_key, "user-1", open_key(), saved[0].nonce));
  // The create body: sorted members, no setup line.
  for (const auto& request : service.requests()) {
    if (request.path == "/api/suite/account/terminal-allows") {
      EXPECT_EQ(request.body, R"({"cli":"codex","deviceId":")" + gate->key->device_id + R"(","folder":")" +
                                  std::filesystem::canonical(folder).string() + R"(","kind":"terminal_open"})");
    }
  }
  EXPECT_TRUE(gate->notices.empty());
  // Next time the service's word is proved by this key: no dialog.
  ASSERT_TRUE(run_gate(open_key()).ok());
  EXPECT_EQ(last_decision(), "always_remembered");
  EXPECT_EQ(gate->dialogs().size(), 1u);
  // With another key on this machine the same answer proves nothing.
  gate->key->hmac_key = std::string(32, 'q');
  // The saved allow is still there, but its proof no longer matches, so the gate has to ask again.
  // The queued denial and the second dialog show that it did.
  answers({0});
  EXPECT_FALSE(run_gate(open_key()).ok());
  EXPECT_EQ(gate->dialogs().size(), 2u);
}

TEST_F(Gate, AlwaysAllowWithoutAConfirmedUserOpensWithANotice) {
  // The failing check leaves the gate without a user id, which the proof is made over. The
  // terminal still opens, but nothing counts as saved and the user gets a notice.
  service.script("POST", "/api/suite/account/terminal-allows/check", testing::FakeService::Answer::json(500, json::Json::object()));
  answers({3});
  auto outcome = run_gate(open_key());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(last_decision(), "allow_always_unsaved");
  ASSERT_EQ(gate->notices.size(), 1u);
  EXPECT_EQ(gate->notices[0].first, "\"Always allow\" could not be confirmed");
  // The two escapes are the single angle quotation marks around the folder.
  EXPECT_EQ(gate->notices[0].second, "Corvinex allowed this terminal to open. It could not confirm \"Always allow\" "
                                     "for codex in \u2039" + std::filesystem::canonical(folder).string() +
                                         "\u203a. could not confirm who is signed in");
}

TEST_F(Gate, ASaveThatTimesOutButIsProvedByTheFollowUpCountsAsSaved) {
  auto links = app.try_state<GateNeighbours>();
  // Saving may take 1 s while the proof's answer stalls for 3 s, so the save must time out and
  // only the follow-up check can find the proof.
  links->limits.save = 1s;
  testing::FakeService::Answer slow;
  slow.stall_before_status = 3s;
  // The proof's answer comes too late; meanwhile the service has recorded it (as this thread does).
  service.script_once("POST", "/api/suite/account/terminal-allows/00000000-0000-4000-8000-000000000001/proof", slow);
  std::thread recorder([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for the create request to add the allow, whose nonce the proof needs. The deadline
    // lets the thread end, and the join return, even if no allow appears.
    while (service.data().allows.empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    service.edit([&](testing::FakeService::Data& data) {
      if (data.allows.empty()) return;
      auto& allow = data.allows[0];
      std::string hmac;
      {
        std::lock_guard lock(gate->mutex);
        // Copies the key under the gate's mutex, since run_gate is at work on the main thread at
        // the same time.
        hmac = gate->key->hmac_key;
      }
      allow.proof = allow_proof(hmac, "user-1", open_key(), allow.nonce);
    });
  });
  answers({3});
  auto outcome = run_gate(open_key());
  // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a joinable
  // thread would end the program.
  recorder.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(last_decision(), "allow_always");
  EXPECT_TRUE(gate->notices.empty());
}

// Answer 1 would allow the terminal, so the refusal can only come from the audit line that cannot
// be written.
TEST_F(Gate, AnUnwritableAuditRefusesEvenAnAllowedTerminal) {
  std::filesystem::create_directories(home / "data/approval-audit.jsonl");  // a folder where the file belongs
  answers({1});
  auto outcome = run_gate(open_key());
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error(), "");
}

// Checks the proof against an HMAC-SHA256 made by the openssl command, which fixes both the
// algorithm and the order of the joined fields.
TEST(AllowProof, MatchesOpenSsl) {
  TerminalKey key{"/home/u/work", std::nullopt, "claude", kTerminalOpen};
  std::string hmac(32, '\0');
  // Gives the bytes 1, 8, 15 up to 218, so values above 127 are covered too.
  for (int i = 0; i < 32; ++i) hmac[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + 1);
  std::string nonce(64, 'a');
  std::string mine = allow_proof(hmac, "user-1", key, nonce);
  std::string hexkey;
  // The bytes must be unsigned here: a negative char would shift to a negative index. The last
  // byte, 218, becomes "da".
  for (unsigned char c : hmac) {
    const char* digits = "0123456789abcdef";
    hexkey += digits[c >> 4];
    hexkey += digits[c & 15];
  }
  proc::Command command;
  command.program = "/bin/sh";
  // The message is passed as $1, with "sh" as $0, so the shell does not read its "|" characters as
  // pipes. printf '%s' adds no newline, which would change the digest.
  command.args = {"-c", "printf '%s' \"$1\" | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexkey + " -r",
                  "sh", "user-1|terminal_open|claude|" + nonce + "|/home/u/work"};
  command.env = {"PATH=/usr/bin:/bin"};
  auto run = proc::run(command, std::chrono::seconds(30));
  ASSERT_TRUE(run.ok()) << run.error();
  // With -r the digest comes first on the line, and SHA-256 gives 64 hex digits.
  EXPECT_EQ(run->out.substr(0, 64), mine);
  EXPECT_TRUE(proof_matches(hmac, "user-1", key, nonce, mine));
  // A different user id, or a proof one character short, must not match.
  EXPECT_FALSE(proof_matches(hmac, "user-2", key, nonce, mine));
  EXPECT_FALSE(proof_matches(hmac, "user-1", key, nonce, mine.substr(1)));
}

// Separates an answer that cannot be read (ok false) from a readable one that holds no usable
// allow (saved false).
TEST(StoredAnswers, Table) {
  const std::string nonce(64, 'b');
  struct Case {
    json::Json answer;
    bool ok;
    bool saved;
  };
  // Nonces of 63 and 65 characters and one in capitals leave nothing saved, as does a missing
  // proof or allowed being false. A userId that is a number or absent fails the whole answer.
  const Case cases[] = {
      {{{"userId", "u"}, {"allowed", true}, {"nonce", nonce}, {"proof", "p"}}, true, true},
      {{{"userId", "u"}, {"allowed", false}, {"nonce", nonce}, {"proof", "p"}}, true, false},
      {{{"userId", "u"}, {"allowed", true}, {"nonce", nonce.substr(1)}, {"proof", "p"}}, true, false},
      {{{"userId", "u"}, {"allowed", true}, {"nonce", nonce + "b"}, {"proof", "p"}}, true, false},
      {{{"userId", "u"}, {"allowed", true}, {"nonce", std::string(64, 'B')}, {"proof", "p"}}, true, false},
      {{{"userId", "u"}, {"allowed", true}, {"nonce", nonce}}, true, false},
      {{{"userId", 7}, {"allowed", true}, {"nonce", nonce}, {"proof", "p"}}, false, false},
      {{{"allowed", true}}, false, false},
  };
  for (const auto& c : cases) {
    auto stored = parse_stored(c.answer);
    EXPECT_EQ(stored.ok(), c.ok) << c.answer.dump();
    // There is a saved field to look at only when parsing succeeded.
    if (stored) {
      EXPECT_EQ(stored->saved.has_value(), c.saved) << c.answer.dump();
    }
  }
}

}  // namespace
}  // namespace corvinex::approval
