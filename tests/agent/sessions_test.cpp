/*
 * Tests the agent session functions directly, below the command layer: listing, input, killing,
 * resizing, scope changes, proposals and the parsing of requests. The fixture holds a runtime, a
 * headless app with one agent window, and the session registry they share; most session tests
 * insert a /bin/sh child into that registry and then call a function with the window as caller.
 * Results are read from three places: the returned value, the registry under its lock, and the
 * scripts pushed to the window. Input goes through a coroutine on the runtime, while the
 * transcript reader gets a thread of its own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "agent/agent.hpp"
#include "approval/approval.hpp"
#include "base/proc.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"
#include "support/host_app.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::agent {
namespace {

using namespace std::chrono_literals;

const Scope kScratch{initiative::ScopeKind::Project, "scratch"};
const Scope kOther{initiative::ScopeKind::Initiative, "0b9a4c1e-5d2f-4a6b-8c7d-9e0f1a2b3c4d"};

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does: a closed pipe must fail a write, not end the process
    app_.manage(runtime_);
    app_.manage(sessions_);
    window_ = app_.add_window("agent", shell::local_page_url("/agent.html"));
  }

  // The write_input task run on the runtime, waited for.
  Result<json::Ordered> write_input(InputRequest request) {
    // Shared between this frame and the coroutine, which sets the value from a runtime thread.
    auto answer = std::make_shared<std::promise<Result<json::Ordered>>>();
    auto future = answer->get_future();
    runtime_->spawn(write_and_answer(window_, app_, *sessions_, std::move(request), answer));
    // Blocks the calling thread until the task answers, so it must be called from outside the
    // runtime's own threads.
    return future.get();
  }
  // Takes the app and the registry by reference, which holds only because write_input above waits
  // for the answer before the fixture can go away. The request is taken by value, so it lives in
  // the coroutine's frame.
  static asio::awaitable<void> write_and_answer(std::shared_ptr<shell::Window> caller, shell::App& app,
                                                Sessions& sessions, InputRequest request,
                                                std::shared_ptr<std::promise<Result<json::Ordered>>> answer) {
    answer->set_value(co_await agent::write_input(std::move(caller), app, sessions, std::move(request)));
  }

  // Adds a session running `script` under /bin/sh with its standard input on a pipe.
  void add_session(const std::string& id, const Scope& scope, const std::string& script = "exec sleep 1000",
                   std::string proposal = "p") {
    proc::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stdin_mode = proc::Stdio::Pipe;
    auto child = proc::spawn(command);
    // A failed assertion leaves only this helper; the test goes on without the session.
    ASSERT_TRUE(child.ok()) << child.error();
    Session session;
    session.proposal_id = std::move(proposal);
    session.agent_id = "agent-id";
    session.scope = scope;
    session.initiative = "Scratch";
    // Must precede the move of the child on the next line, which leaves nothing to take the pipe
    // from.
    session.input = std::make_shared<SessionInput>(std::move(child->stdin_pipe()));
    session.child = std::make_unique<proc::Child>(std::move(*child));
    auto inner = sessions_->inner.lock();
    ASSERT_TRUE(inner.ok());
    (*inner)->sessions.emplace(id, std::move(session));
  }

  // Works only while the session is registered: at throws for an unknown id. Tests that need the
  // pid after a kill must ask before it.
  pid_t pid_of(const std::string& id) {
    auto inner = sessions_->inner.lock();
    return (*inner)->sessions.at(id).child->pid();
  }

  std::shared_ptr<runtime::Runtime> runtime_ = std::make_shared<runtime::Runtime>();
  shell::headless::HeadlessApp app_;
  std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
  std::shared_ptr<shell::headless::HeadlessWindow> window_;
};

TEST_F(SessionsTest, ListsInByteOrderAndChecksTheCaller) {
  add_session("session-2", kScratch);
  add_session("session-10", kScratch);
  auto rows = list_sessions(*window_, *sessions_);
  ASSERT_TRUE(rows.ok());
  // Text order, not numeric: the ids first differ at their ninth character, where "1" sorts before
  // "2", so session-10 precedes session-2 although it was added later.
  EXPECT_EQ((*rows)[0]["session"], "session-10");
  EXPECT_EQ(json::dump((*rows)[1]),
            R"({"session":"session-2","initiative":"Scratch","vendor":"Claude",)"
            R"("scope":{"kind":"project","id":"scratch"},"agent_id":"agent-id"})");
  // The page is the same and only the window's label differs, so the refusal rests on the label.
  auto other = app_.add_window("main", shell::local_page_url("/agent.html"));
  EXPECT_EQ(list_sessions(*other, *sessions_).error(), "Local agent window required");
}

TEST_F(SessionsTest, WriteInputSendsOneJsonLineAndCountsBytes) {
  testing::TempDir dir;
  auto out = dir / "in.txt";
  add_session("session-1", kScratch, "exec cat > '" + out.string() + "'");
  ASSERT_TRUE(write_input({"session-1", "a\"b\n"}).ok());
  std::string multibyte(8190, 'x');
  multibyte += "\u00e9";  // two bytes: 8192 in all
  EXPECT_TRUE(write_input({"session-1", multibyte}).ok());
  // One byte over: 8190 + 2 + 1 = 8193. The limit counts bytes, since the text has only 8192
  // characters here.
  EXPECT_EQ(write_input({"session-1", multibyte + "y"}).error(), "Input must be 1\u20138192 bytes");
  EXPECT_EQ(write_input({"session-1", ""}).error(), "Input must be 1\u20138192 bytes");
  EXPECT_EQ(write_input({"", "x"}).error(), "Invalid identifier");
  EXPECT_EQ(write_input({"session-9", "x"}).error(), "Unknown session");
  // Only the two accepted inputs count, so the size check at the end also proves that the refused
  // ones wrote nothing.
  auto expected_size = input_line("a\"b\n").size() + input_line(multibyte).size();
  // A successful write means the pipe took the bytes, not that cat has stored them. This waits up
  // to 5 s (500 times 10 ms) before the kill, which could otherwise cut the file short.
  for (int i = 0; i < 500 && testing::read_text(out).size() < expected_size; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(kill(*window_, app_, *sessions_, {"session-1"}).ok());
  auto written = testing::read_text(out);
  // The newline inside the input is escaped in the JSON, so the first raw newline in the file is
  // the end of the first message.
  EXPECT_EQ(written.substr(0, written.find('\n') + 1),
            "{\"message\":{\"content\":\"a\\\"b\\n\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(written.size(), expected_size);
}

TEST_F(SessionsTest, CliThatStopsReadingFailsTheWriteWithoutBlockingTheRegistry) {
  sessions_->input_timeout = 300ms;
  add_session("session-1", kScratch);  // sleeps, never reads
  std::string big(8192, 'x');
  // 64 inputs of 8192 bytes come to 512 KiB, far above the default capacity of a Linux pipe, so
  // one of them has to run into the timeout.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) {
      auto r = write_input({"session-1", big});
      if (!r) return r.error();
    }
    return std::string("never full");
  });
  // While the writer waits for the full pipe, the registry stays usable.
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(list_sessions(*window_, *sessions_).ok());
    // A write that kept the registry locked while waiting could hold this call for up to 300 ms,
    // well past the 100 ms allowed. The 20 rounds take about 200 ms, so they overlap the stalled
    // write.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(writer.get(), "Session input failed");
}

TEST_F(SessionsTest, AFloodingCliWaitsForThePageWhichGetsEveryPushInOrder) {
  window_->set_page_busy(true);
  // About 3 MB of pushes, three times what the page may leave unrun.
  constexpr int kEvents = 6000;
  const std::string pad(400, 'x');
  const std::string head = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
  const std::string tail = " " + pad + R"("}]}})";
  // Builds the same text as the shell's printf below, so the expected pushes can be computed here
  // without reading the child's output. Head and tail contain no percent sign, which printf would
  // interpret.
  auto line = [&](int i) { return head + std::to_string(i) + tail; };
  proc::Command command;
  command.program = "/bin/sh";
  // The counter is raised before printing, so the lines are numbered 1 to 6000, matching the loop
  // that builds the expected list.
  command.args = {"-c", "i=0; while [ $i -lt " + std::to_string(kEvents) + " ]; do i=$((i+1)); printf '" +
                            head + "%d" + tail + R"(\n' $i; done)"};
  command.stdin_mode = proc::Stdio::Pipe;
  command.stdout_mode = proc::Stdio::Pipe;
  auto child = proc::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  // Taken before the child moves into the session, because the reader thread needs to own this
  // end.
  Fd output = std::move(child->stdout_pipe());
  {
    Session session;
    session.proposal_id = "p";
    session.input = std::make_shared<SessionInput>(std::move(child->stdin_pipe()));
    session.child = std::make_unique<proc::Child>(std::move(*child));
    (*sessions_->inner.lock())->sessions.emplace("session-1", std::move(session));
  }
  // Counted before the thread starts; read_session gives the count back, which the check for zero
  // after the join relies on.
  sessions_->readers.fetch_add(1);
  // A thread copies its arguments, so the app and the registry are passed as references and must
  // outlive it; the join below sees to that.
  std::thread reader(read_session, std::ref(app_), std::ref(*sessions_), "session-1", Vendor::Claude,
                     std::move(output));

  std::size_t largest = 0;
  std::vector<std::string> expected;
  for (int i = 1; i <= kEvents; ++i) {
    for (const auto& event : transcript::parse_line(Vendor::Claude, line(i))) {
      expected.push_back(*chat_script("session-1", {ChatUpdate::Event{event}}));
      // The largest single push gives the tolerance for the bound check below.
      largest = std::max(largest, expected.back().size());
    }
  }
  // Each line must yield exactly one event, or the comparison at the end would not match pushes to
  // lines.
  ASSERT_EQ(expected.size(), std::size_t{kEvents});
  expected.push_back(*chat_script("session-1", {ChatUpdate::Ended{0}}));

  // The reader stops at the bound, one push past it at most, and the CLI waits in its write meanwhile.
  ASSERT_TRUE(testing::comes_true([&] { return window_->unrun_bytes() >= kChatUnrunBound; }));
  std::this_thread::sleep_for(500ms);
  // Sampled twice, half a second apart: the first value shows that the bound holds, an unchanged
  // second one that the reader has really stopped and is not just slow.
  const std::size_t held = window_->unrun_bytes();
  EXPECT_LE(held, kChatUnrunBound + largest);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(window_->unrun_bytes(), held);
  // The session stays registered while its output is held back, since the reader has not reached
  // the end.
  EXPECT_EQ((*sessions_->inner.lock())->sessions.count("session-1"), 1u);

  // Once the page runs what it holds, the rest follows: every push, in order, then the end.
  window_->set_page_busy(false);
  // The join comes before the comparison, so that no push is still on its way when the scripts are
  // read.
  reader.join();
  EXPECT_EQ(sessions_->readers.load(), 0);
  EXPECT_EQ(window_->scripts(), expected);
}

TEST_F(SessionsTest, KillReapsOnceAndForgetsApprovals) {
  auto approvals = std::make_shared<approval::Approvals>();
  app_.manage(approvals);
  (*approvals->network.lock())->allowed.insert({"p1", "curl x"});
  // The last argument is the proposal id, the same "p1" as in the approval above; it ties that
  // approval to this session, so the kill clears it.
  add_session("session-1", kScratch, "exec sleep 1000", "p1");
  pid_t pid = pid_of("session-1");
  EXPECT_TRUE(kill(*window_, app_, *sessions_, {"session-1"}).ok());
  struct stat st {};
  // A process that has exited but was not waited for keeps its /proc entry, so a failing stat
  // shows that kill also collected it.
  EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);  // reaped, not a zombie
  EXPECT_TRUE((*approvals->network.lock())->allowed.empty());
  EXPECT_EQ(kill(*window_, app_, *sessions_, {"session-1"}).error(), "Unknown session");
  EXPECT_EQ(kill(*window_, app_, *sessions_, {""}).error(), "Invalid identifier");
}

// The cases fix which refusal is given: an empty id, then dimensions out of range, then an id that
// is not registered, and for a valid request the fixed transport message. 500 by 300 still passes
// the range check, while 301 rows or 0 columns do not.
TEST_F(SessionsTest, ResizeNeverSucceeds) {
  add_session("session-1", kScratch);
  struct Case {
    ResizeRequest request;
    const char* message;
  } cases[] = {
      {{"session-1", 80, 24}, "PTY resize requires P1.2 terminal transport"},
      {{"session-1", 500, 300}, "PTY resize requires P1.2 terminal transport"},
      {{"session-9", 500, 300}, "Unknown session"},
      {{"session-1", 0, 24}, "Invalid terminal dimensions"},
      {{"session-1", 80, 301}, "Invalid terminal dimensions"},
      {{"", 80, 24}, "Invalid identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(resize(*window_, *sessions_, c.request).error(), c.message);
}

TEST_F(SessionsTest, SelectScopeEndsSessionsOfOtherScopes) {
  add_session("session-1", kScratch);
  add_session("session-2", kOther);
  auto same = select_scope(*window_, app_, *sessions_, {kScratch});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(json::dump(*same), R"(["session-2"])");
  // Selecting the same scope again ends nothing: session-1 belongs to it and session-2 is already
  // gone.
  EXPECT_EQ(json::dump(*select_scope(*window_, app_, *sessions_, {kScratch})), "[]");
  // No scope matches no session, so the one left is ended too.
  EXPECT_EQ(json::dump(*select_scope(*window_, app_, *sessions_, {std::nullopt})), R"(["session-1"])");
  EXPECT_FALSE((*sessions_->inner.lock())->current.has_value());
}

TEST_F(SessionsTest, ProposeKeepsKnownIdsStopsAt128AndPublishes) {
  propose(app_, "note-1", "First");
  EXPECT_EQ(window_->scripts().back(),
            R"(window.renderProposals?.([{"id":"note-1","title":"First","vendor":"codex","status":"PENDING"}]))");
  // A known id keeps its first title, but the list is still published again, hence two scripts.
  propose(app_, "note-1", "Changed");
  EXPECT_EQ((*sessions_->inner.lock())->proposals.at("note-1").title, "First");
  EXPECT_EQ(window_->scripts().size(), 2u);

  // One byte over each limit, in the id and then in the title. Both are dropped without a push;
  // the call after them uses exactly 128 and 2048 and is accepted.
  propose(app_, std::string(129, 'i'), "t");
  propose(app_, "note-2", std::string(2049, 't'));
  EXPECT_EQ(window_->scripts().size(), 2u);
  propose(app_, std::string(128, 'i'), std::string(2048, 't'));
  EXPECT_EQ(window_->scripts().size(), 3u);

  // Two proposals are already stored and 200 more are offered, so the size equals the cap only
  // because the later ones are dropped.
  for (int i = 0; i < 200; ++i) propose(app_, "n" + std::to_string(i), "t");
  EXPECT_EQ((*sessions_->inner.lock())->proposals.size(), kMaxProposals);
  auto pushes = window_->scripts().size();
  propose(app_, "one-more", "t");
  EXPECT_EQ(window_->scripts().size(), pushes);  // silent: neither stored nor published
}

TEST_F(SessionsTest, ProposalIsStoredWhenTheWindowIsClosedAndEmptyListIsPushed) {
  publish(app_);
  EXPECT_EQ(window_->scripts().back(), "window.renderProposals?.([])");
  ASSERT_TRUE(window_->destroy().ok());
  // With its only window destroyed the app has nowhere to push, yet the proposal must still reach
  // the registry.
  propose(app_, "note-1", "First");
  EXPECT_EQ((*sessions_->inner.lock())->proposals.size(), 1u);
}

TEST(Requests, ReadObjectOrArrayForms) {
  // Dereferences the result at once, so the texts below must be valid JSON; what is tested is the
  // reading of the request, not the parser.
  auto parse = [](const char* text) { return *json::parse_strict(text); };
  EXPECT_EQ(read_input_request(parse(R"({"session_id":"s","input":"i"})"))->input, "i");
  EXPECT_EQ(read_input_request(parse(R"(["s","i"])"))->session_id, "s");
  EXPECT_FALSE(read_input_request(parse(R"({"session_id":"s"})")).ok());
  EXPECT_FALSE(read_input_request(parse(R"({"session_id":"s","input":5})")).ok());  // nothing leaks
  EXPECT_FALSE(read_resize_request(parse(R"(["s",80,-1])")).ok());
  // An unknown key is refused even when all the required ones are present.
  EXPECT_FALSE(read_input_request(parse(R"({"session_id":"s","input":"i","x":1})")).ok());
  // Reading only checks that the numbers fit the fields; the terminal's own range is checked
  // later, by resize.
  EXPECT_EQ(read_resize_request(parse(R"(["s",500,300])"))->cols, 500);
  EXPECT_FALSE(read_resize_request(parse(R"(["s",70000,1])")).ok());
  // A whole value written as a decimal is not taken as an integer.
  EXPECT_FALSE(read_resize_request(parse(R"(["s",80.0,24])")).ok());
  // A missing scope and an explicit null both mean that no scope is selected.
  EXPECT_FALSE(read_select_request(parse("{}"))->scope.has_value());
  EXPECT_FALSE(read_select_request(parse(R"({"scope":null})"))->scope.has_value());
  // The array form works for the nested scope as well: kind first, then id.
  EXPECT_EQ(read_select_request(parse(R"({"scope":["project","scratch"]})"))->scope, kScratch);
  EXPECT_FALSE(read_kill_request(parse(R"({"session_id":5})")).ok());
}

}  // namespace
}  // namespace corvinex::agent
