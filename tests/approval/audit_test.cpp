/*
 * Exercises finish, which appends a decision to the audit file and turns it into the caller's
 * result, and then the memory of session approvals. The audit tests share a fixture whose decide
 * helper feeds finish a temporary folder and a fixed clock, then read the file back to compare
 * lines, permission bits and errors. A decision that cannot be recorded is an error even when it
 * allows the action, so a success implies a written line. The last test fills the session sets
 * directly and checks what forget removes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "approval/approval.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::approval {
namespace {

namespace fs = std::filesystem;

// Pins the time so that a whole audit line can be compared as text, and can also stand before the
// epoch to reach the clock error.
class FixedClock : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::duration since_epoch) : since_epoch_(since_epoch) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(since_epoch_);
  }

 private:
  std::chrono::system_clock::duration since_epoch_;
};

// The final line feed yields no extra empty entry, while an unterminated tail still counts as a
// line, so the size is the number of entries plus fragments.
std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(testing::read_text(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mask drops the file type bits that stat reports along with the permissions, so the result
// compares directly with values such as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class Audit : public ::testing::Test {
 protected:
  // Session and initiative are constant here; tests vary only what affects the outcome. An
  // allowing decision gives ok and a denying one an error, after the line is written.
  Result<void> decide(std::string_view command, ActionClass action_class, Decision decision) {
    return finish(approvals_, Result<fs::path>(folder_), "sess", "init", command, action_class, decision,
                  clock_);
  }

  testing::TempDir dir_;
  // Not created here, so the first decide has to make both missing levels. The members build on
  // each other, so dir_, folder_ and file_ must keep this declaration order.
  fs::path folder_ = dir_ / "data" / "io.corvinex.pintel";
  fs::path file_ = folder_ / "approval-audit.jsonl";
  Approvals approvals_;
  // The extra 900 ms show that the time is cut to whole seconds: the audit holds 1700000000, not
  // 1700000001.
  FixedClock clock_{std::chrono::seconds(1700000000) + std::chrono::milliseconds(900)};
};

TEST_F(Audit, FirstDecisionCreatesPrivateFileAndLinesAppend) {
  ASSERT_TRUE(decide("ls", ActionClass::safe, Decision::auto_allow).ok());
  EXPECT_EQ(mode_of(file_), 0600u);
  auto denied = decide("rm x", ActionClass::destructive, Decision::deny);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Denied on this device");
  // The caller sees one message for a denial, an expiry and a failure; only the audit line keeps
  // them apart.
  EXPECT_EQ(decide("y", ActionClass::terminal, Decision::deny_expired).error(), "Denied on this device");
  EXPECT_EQ(decide("z", ActionClass::networked, Decision::deny_error).error(), "Denied on this device");
  EXPECT_TRUE(decide("w", ActionClass::terminal, Decision::allow_always_unsaved).ok());

  auto lines = lines_of(file_);
  // Five lines for five calls: the three denials were recorded although they returned errors.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            R"({"time":1700000000,"session":"sess","initiative":"init","command":"ls","class":"safe",)"
            R"("decision":"auto_allow"})");
  EXPECT_EQ(
      lines[1],
      R"({"time":1700000000,"session":"sess","initiative":"init","command":"rm x","class":"destructive",)"
      R"("decision":"deny"})");
  EXPECT_NE(lines[4].find(R"("class":"terminal","decision":"allow_always_unsaved")"), std::string::npos);

  // An existing file keeps its own permission bits.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(decide("ls", ActionClass::safe, Decision::auto_allow).ok());
  EXPECT_EQ(mode_of(file_), 0640u);
}

TEST_F(Audit, LinkOrFolderAtThePathRefusesEvenAllowedActions) {
  fs::create_directories(folder_);
  auto elsewhere = dir_ / "elsewhere.jsonl";
  testing::write_text(elsewhere, "");
  fs::create_symlink(elsewhere, file_);
  EXPECT_EQ(decide("ls", ActionClass::safe, Decision::auto_allow).error(), "Invalid audit file");
  // Still empty, so the entry was not written through the link to its target.
  EXPECT_EQ(testing::read_text(elsewhere), "");

  fs::remove(file_);
  fs::create_symlink(dir_ / "dangling", file_);
  EXPECT_EQ(decide("ls", ActionClass::safe, Decision::auto_allow).error(), "Invalid audit file");
  // Opening a dangling link with create semantics would make its target, so this checks that
  // nothing appeared there.
  EXPECT_FALSE(fs::exists(dir_ / "dangling"));

  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(decide("ls", ActionClass::safe, Decision::allow_once).error(), "Invalid audit file");

  fs::remove(file_);
  // Opening a FIFO for writing normally blocks until a reader comes, and there is none here, so
  // the refusal must come without such a wait.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(decide("ls", ActionClass::safe, Decision::allow_once).error(), "Invalid audit file");
}

TEST_F(Audit, HostileCommandStaysOneValidLine) {
  // Mixes quotes, a backslash, line breaks, control bytes and a Unicode line separator. An
  // unescaped line feed would split the entry in two and fail the size check below.
  const std::string command = "echo \"a\\b\" 'c'\n\r\t\x01\x1f\x7f \u2028 end";
  ASSERT_TRUE(decide(command, ActionClass::destructive, Decision::allow_once).ok());
  auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  auto parsed = json::parse_strict(lines[0]);
  ASSERT_TRUE(parsed.ok()) << lines[0];
  EXPECT_EQ((*parsed)["command"], command);
  EXPECT_EQ((*parsed)["time"], 1700000000);
}

TEST_F(Audit, BytesThatAreNotUtf8AreRefusedNotRewritten) {
  ASSERT_TRUE(decide("ls", ActionClass::safe, Decision::auto_allow).ok());
  // The byte 0xe9 opens a three-byte UTF-8 sequence that never continues. The allowed action fails
  // and the file keeps its one earlier line.
  EXPECT_EQ(decide("rm caf\xe9", ActionClass::destructive, Decision::allow_once).error(),
            "Cannot encode approval audit");
  EXPECT_EQ(lines_of(file_).size(), 1u);
}

TEST_F(Audit, EntryAfterAPartialLastLineStartsItsOwnLine) {
  ASSERT_TRUE(decide("ls", ActionClass::safe, Decision::auto_allow).ok());
  auto whole = testing::read_text(file_);
  testing::write_text(file_, whole + whole.substr(0, 20));  // a write cut short by a crash
  ASSERT_TRUE(decide("pwd", ActionClass::safe, Decision::allow_once).ok());
  auto lines = lines_of(file_);
  // The complete first entry, the 20-byte fragment and the new entry. Without a line feed put
  // before it, the new entry would join the fragment and neither would parse.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], whole.substr(0, 20));
  auto parsed = json::parse_strict(lines[2]);
  ASSERT_TRUE(parsed.ok()) << lines[2];
  EXPECT_EQ((*parsed)["command"], "pwd");
  // A file that ends with its line feed gets no empty line.
  ASSERT_TRUE(decide("id", ActionClass::safe, Decision::allow_once).ok());
  EXPECT_EQ(lines_of(file_).size(), 4u);
}

TEST_F(Audit, ConcurrentDecisionsGiveWholeLines) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([this, i] {
      // The long padding makes each entry over 3000 bytes, so writes that interleave would be
      // likely to break a line.
      std::string command = "cmd " + std::to_string(i) + " " + std::string(3000, 'x');
      EXPECT_TRUE(decide(command, ActionClass::destructive, Decision::allow_session).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 50u);
  std::set<std::string> commands;
  for (const auto& line : lines) {
    auto parsed = json::parse_strict(line);
    ASSERT_TRUE(parsed.ok());
    // Seven characters hold the whole number, as in "cmd 7 x" and "cmd 42 ", so 50 distinct
    // prefixes mean no entry was lost or doubled.
    commands.insert((*parsed)["command"].get<std::string>().substr(0, 7));
  }
  EXPECT_EQ(commands.size(), 50u);
}

TEST_F(Audit, FailuresBeforeWriting) {
  // An error in place of the folder is handed back unchanged.
  EXPECT_EQ(
      finish(approvals_, fail("No app data folder"), "s", "s", "c", ActionClass::safe, Decision::auto_allow)
          .error(),
      "No app data folder");

  FixedClock before_epoch(-std::chrono::seconds(5));
  EXPECT_EQ(finish(approvals_, Result<fs::path>(folder_), "s", "s", "c", ActionClass::safe,
                   Decision::auto_allow, before_epoch)
                .error(),
            "Invalid clock");
  EXPECT_FALSE(fs::exists(file_));

  // A regular file stands where a parent directory is needed, so the folder cannot be created.
  testing::write_text(dir_ / "plain-file", "");
  EXPECT_EQ(finish(approvals_, Result<fs::path>(dir_ / "plain-file" / "data"), "s", "s", "c",
                   ActionClass::safe, Decision::auto_allow)
                .error(),
            "Cannot create approval audit");

  // The guard is destroyed while the exception unwinds, which leaves the lock unusable for later
  // callers. This step comes last because the fixture's approvals_ stays in that state.
  try {
    auto guard = approvals_.audit_lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(decide("ls", ActionClass::safe, Decision::auto_allow).error(), "Approval audit unavailable");
}

TEST(SessionMemory, ForgetAndScopes) {
  Approvals approvals;
  ScopeTag scope_a = initiative::Scope{initiative::ScopeKind::Initiative, "a"};
  // Same id as scope_a but another kind, so keys that compared the id alone would collide.
  ScopeTag scope_b = initiative::Scope{initiative::ScopeKind::Project, "a"};
  {
    // The inner block releases both guards before forget runs and before the test takes the same
    // locks again.
    auto actions = approvals.session_actions.lock().value();
    actions->insert(remember_key("one", std::nullopt, ActionClass::networked, "curl https://x"));
    actions->insert(remember_key("two", std::nullopt, ActionClass::networked, "curl https://x"));
    actions->insert(remember_key("one", scope_a, ActionClass::destructive, "Start Claude"));
    auto network = approvals.network.lock().value();
    network->allowed.insert({"one", "CONNECT x:443"});
    network->allowed.insert({"two", "CONNECT x:443"});
  }
  EXPECT_NE(remember_key("one", scope_a, ActionClass::destructive, "Start Claude"),
            remember_key("one", scope_b, ActionClass::destructive, "Start Claude"));
  EXPECT_NE(remember_key("one", std::nullopt, ActionClass::destructive, "Start Claude"),
            remember_key("one", scope_a, ActionClass::destructive, "Start Claude"));

  // Drops both of the session's remembered actions, scoped and unscoped, and its network entry;
  // the equal command and target under "two" stay.
  approvals.forget("one");
  auto actions = approvals.session_actions.lock().value();
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ(actions->begin()->session, "two");
  auto network = approvals.network.lock().value();
  EXPECT_EQ(network->allowed, (std::set<std::pair<std::string, std::string>>{{"two", "CONNECT x:443"}}));
}

}  // namespace
}  // namespace corvinex::approval
