// The terminal threads with real pseudo-terminals and shells: the prompt watch and the alert limits on an
// injected clock, the attention hook, a CLI that leaves a child holding the terminal, and the stop of every
// process at exit.
#include <signal.h>
#include <unistd.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "cli/terminal_spawn.hpp"
#include "support/stand_in_cli.hpp"
#include "terminal/terminal_pump.hpp"
#include "terminal_fixture.hpp"

namespace corvinex::terminal {
namespace {

using namespace std::chrono_literals;
using testing::frame_channel;

const Instant t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

TEST(Watch, PromptTable) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // fed one after another, a second apart
    std::vector<std::optional<PromptKind>> kinds;
  };
  const std::string question = "Do you want to make this edit?\r\n \x1b[1m1. Yes\x1b[0m\r\n 2. No\r\n";
  const std::string trust = "Do you trust the files in this folder?\r\n 1. Yes, I trust this folder\r\n";
  const Case cases[] = {
      {"a question with its numbered yes", {question}, {PromptKind::Permission}},
      {"the question without the choice", {"Do you want to make this edit?\r\n"}, {std::nullopt}},
      {"colour, breaks and case do not matter",
       {"\x1b[31mDO  YOU\r\nwant\tTO go?\x1b]0;title\x07 1.\x1b[2CYES"}, {PromptKind::Permission}},
      {"the same prompt redrawn", {question, question}, {PromptKind::Permission, std::nullopt}},
      {"redrawn after other output of more than 31 letters",
       {question, std::string(32, 'z'), question},
       {PromptKind::Permission, std::nullopt, PromptKind::Permission}},
      {"31 letters of other output are not enough",
       {question, std::string(31, 'z'), question},
       {PromptKind::Permission, std::nullopt, std::nullopt}},
      {"different output before it", {"alpha " + question, "omega " + question},
       {PromptKind::Permission, PromptKind::Permission}},
      {"a trust question", {trust}, {PromptKind::Trust}},
      {"trust then a later question in one tail", {trust + question}, {PromptKind::Permission}},
      {"a split escape leaves its rest as text", {"\x1b[3", "1mDo you want to go? 1. Yes"}, {std::nullopt, PromptKind::Permission}},
  };
  for (const auto& c : cases) {
    Watch watch;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(watch.feed(c.chunks[i], t0 + std::chrono::seconds(i)), c.kinds[i]) << c.name << " #" << i;
    }
  }
}

TEST(Watch, ARepeatIsForgottenAfterSixtySeconds) {
  const std::string question = "Do you want to run it? 1. Yes";
  Watch watch;
  EXPECT_EQ(watch.feed(question, t0), PromptKind::Permission);
  EXPECT_EQ(watch.feed(question, t0 + 59s), std::nullopt);
  EXPECT_EQ(watch.feed(question, t0 + 120s), PromptKind::Permission);
}

TEST(Watch, AnEmptyContextCountsAsTheRepeatOfAnyOther) {
  Watch watch;
  EXPECT_EQ(watch.feed("Do you want to run it? 1. Yes", t0), PromptKind::Permission);
  EXPECT_EQ(watch.feed("some words Do you want to run it? 1. Yes", t0 + 1s), std::nullopt);
  EXPECT_EQ(PromptKey::of(PromptKind::Permission, "ab,cdoyouwantto1.yes", 4, 20),
            (PromptKey{PromptKind::Permission, "doyouwantto1yes", "abc"}));
}

TEST(AlertLimits, Table) {
  struct Case {
    std::chrono::seconds at;
    bool raise;
    bool notify;
  };
  // Seven alerts within a minute: the seventh posts nothing; raises at most every ten seconds.
  const Case cases[] = {{0s, true, true},    {5s, false, true},   {10s, true, true}, {11s, false, true},
                        {12s, false, true},  {13s, false, true},  {14s, false, false}, {20s, true, false},
                        {60s, true, true},   {65s, false, true}};
  Limits limits;
  for (const auto& c : cases) {
    EXPECT_EQ(limits.take(t0 + c.at), std::make_pair(c.raise, c.notify)) << c.at.count();
  }
}

struct Pumped : TerminalFixture {
  std::string token = random::hex_token(8);

  // Starts `script` under /bin/sh on a new terminal `id` of "main", as the opener would, and pumps it; null
  // (with the failure recorded) when it could not be started.
  std::shared_ptr<testing::FrameSink> start(const std::string& id, const std::string& script,
                                            std::optional<std::string> headline = std::nullopt) {
    auto [channel, sink] = frame_channel();
    if (!start_on(channel, id, script, std::move(headline))) return nullptr;
    return sink;
  }
  [[nodiscard]] bool start_on(shell::Channel channel, const std::string& id, const std::string& script,
                              std::optional<std::string> headline = std::nullopt) {
    auto pair = open_pty(PtySize{24, 80});
    if (!pair) {
      ADD_FAILURE() << "no terminal: " << pair.error();
      return false;
    }
    auto reader = pair->master.reader();
    if (!reader) {
      ADD_FAILURE() << "no reader: " << reader.error();
      return false;
    }
    Fd folder(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto child = spawn_pinned(pair->master, "/bin/sh", {"-c", script},
                              {{"PATH", "/usr/bin:/bin"}, {"CORVINEX_TEST_TOKEN", token}}, folder.get());
    if (!child) {
      ADD_FAILURE() << child.error();
      return false;
    }
    auto procs = group(child->pid(), child->keeper());
    auto killer = std::make_shared<proc::Child>(std::move(*child));
    auto output = new_output(channel);
    auto inner = registry->inner.lock();
    (**inner).entries[id] = Entry{"main", 0,
                                  std::make_unique<Terminal>(Terminal{killer, std::move(pair->master), procs, output,
                                                                      nullptr, 80, 24, Vendor::Claude})};
    const bool pumped = pump(app, id, std::move(*reader), killer, output, procs, std::move(headline));
    EXPECT_TRUE(pumped);
    return pumped;
  }

  // Processes that carry this test's token in their environment.
  std::vector<pid_t> survivors() const { return testing::processes_carrying(token); }
};

bool has_end(const std::vector<std::string>& frames) {
  return !frames.empty() && frames.back().starts_with(R"({"t":"x")");
}

TEST_F(Pumped, OutputInOrderThenTheExitReport) {
  auto sink = start("t1", "i=0; while [ $i -lt 300 ]; do echo line$i; i=$((i+1)); done; exit 3");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->wait(has_end));
  std::string text;
  std::uint64_t expected = 1;
  auto frames = sink->parsed();
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i]["t"], "o");
    EXPECT_EQ(frames[i]["s"], expected++);
    text += *encoding::from_base64(frames[i]["d"].get<std::string>());
  }
  EXPECT_NE(text.find("line0\r\nline1\r\n"), std::string::npos);
  EXPECT_NE(text.find("line299\r\n"), std::string::npos);
  EXPECT_EQ(sink->frames().back(), R"({"t":"x","code":3,"signal":null,"reason":"exited"})");
  // The ended terminal leaves the registry and is handed to a stop.
  EXPECT_TRUE(with_inner([](Inner& inner) { return inner.entries.empty() && inner.exiting == 0; }));
}

TEST_F(Pumped, AChildHoldingTheTerminalIsKilledAfterTheGrace) {
  auto sink = start("t1", "trap '' HUP; sleep 1000 & exit 0");
  ASSERT_TRUE(sink);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink->wait(has_end, 60s));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 2500ms);
  EXPECT_EQ(sink->frames().back(), R"({"t":"x","code":0,"signal":null,"reason":"exited"})");
  EXPECT_TRUE(survivors().empty());
}

TEST_F(Pumped, ADaemonThatLeftBeforeTheFirstScanEndsWithItsTerminal) {
  // The daemon leaves in every way a shell offers: a session of its own, a parent that ends at once, hang-up
  // and termination ignored; and the CLI exits before the tracker first looks. It does not hold the terminal,
  // so the reader ends at once and nothing before the stop kills it.
  testing::write_text(home / "d.sh",
                      "trap '' HUP TERM; exec >/dev/null 2>&1 </dev/null; while :; do sleep 1; done\n");
  auto sink = start("t1", "trap '' HUP TERM; ( setsid sh d.sh & ); exit 0");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->wait(has_end, 60s));
  EXPECT_EQ(sink->frames().back(), R"({"t":"x","code":0,"signal":null,"reason":"exited"})");
  close_all(app, true);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!survivors().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto left = survivors();
  EXPECT_TRUE(left.empty());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

TEST_F(Pumped, CloseAllLeavesNoProcessBehind) {
  ASSERT_TRUE(start("t1", "setsid sleep 1000 & sleep 1000 & sleep 1000"));
  ASSERT_TRUE(start("t2", "trap '' HUP; sleep 1000 & sleep 1000"));
  // Counted once: a shell that is replacing itself by its last command shows no environment for a moment.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t running = 0;
  while ((running = survivors().size()) < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(running, 5u);
  close_all(app, true);
  // SIGKILL is delivered when each process is next scheduled: on a loaded machine that takes a moment.
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!survivors().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(survivors().empty());
}

// The terminal's text so far, from its output frames.
std::string text_of(const std::vector<std::string>& frames) {
  std::string text;
  for (const auto& frame : frames) {
    auto parsed = json::Json::parse(frame);
    if (parsed["t"] == "o") text += encoding::from_base64(parsed["d"].get<std::string>()).value_or("");
  }
  return text;
}

TEST_F(Pumped, AKeeperStoppedByTheTerminalsProcessesDoesNotHoldTheStop) {
  // The CLI stops its keeper (its parent) and stays; hang-up and termination do not end it.
  auto sink = start("t1",
                    "trap '' HUP TERM; echo keeper=$PPID; kill -STOP $PPID; echo stopped; "
                    "while :; do sleep 1; done");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->wait(
      [](const auto& frames) { return text_of(frames).find("stopped") != std::string::npos; }, 60s));
  const std::string text = text_of(sink->frames());
  const pid_t keeper = std::atoi(text.c_str() + text.find("keeper=") + 7);
  ASSERT_GT(keeper, 1);

  // The stop waits for the keeper only up to its deadline, then kills it.
  const auto began = std::chrono::steady_clock::now();
  close_all(app, true);
  ASSERT_TRUE(registry->wait_threads(60s));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 200ms + proc::kKeeperEndDeadline + 5s);
  const int gone = ::kill(keeper, 0) == 0 ? 0 : errno;
  EXPECT_EQ(gone, ESRCH) << "the keeper is killed and reaped";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!survivors().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(survivors().empty());
}

TEST_F(Pumped, APromptAlertsThroughTheAttentionHook) {
  {
    auto limits = LIMITS().lock();
    **limits = Limits{};
  }
  struct Seen {
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
  };
  auto seen = std::make_shared<Seen>();
  app.manage(std::make_shared<Attention>(Attention{
      [seen](shell::App&, const std::string& label, const std::string& headline, const std::string& body) {
        std::lock_guard lock(seen->mutex);
        seen->calls.push_back({label, headline, body});
      }}));
  auto window = app.window("main");
  window->set_focused(false);
  ASSERT_TRUE(start("t1", "printf 'Do you want to create a file?\\n 1. Yes\\n 2. No\\n'; sleep 1000",
                    "Claude needs you in Docs"));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(seen->mutex);
      if (!seen->calls.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->calls[0], (std::vector<std::string>{"main", "Claude needs you in Docs",
                                                      "It is asking for permission to go on."}));
  auto calls = window->calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST_F(Pumped, NoAlertWhileTheUserLooksAtTheTerminal) {
  {
    auto limits = LIMITS().lock();
    **limits = Limits{};
  }
  auto called = std::make_shared<std::atomic<int>>(0);
  app.manage(std::make_shared<Attention>(
      Attention{[called](shell::App&, const std::string&, const std::string&, const std::string&) { ++*called; }}));
  auto sink = start("t1", "printf 'Do you want to go?\\n 1. Yes\\n'; sleep 1000", "Codex needs you in X");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->wait([](const std::vector<std::string>& frames) { return !frames.empty(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(called->load(), 0);
}

TEST_F(Pumped, APageThatRunsNothingStopsTheReaderAtTheBound) {
  // 8 MiB of output from a CLI that then lingers, to a page that runs none of it for a while.
  constexpr std::size_t kBytes = 8u << 20;
  const std::string script = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x; sleep 1";
  // Each way the wait ends: the page runs what it was sent, another page replaces it, the terminal is closed.
  enum class End { Runs, Replaced, Closed };
  for (End end : {End::Runs, End::Replaced, End::Closed}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto main = app.window("main");
    main->set_page_busy(true);
    const std::uint32_t channel = 7 + static_cast<std::uint32_t>(end);
    const std::string id = "t" + std::to_string(channel);
    ASSERT_TRUE(start_on(main->webview().channel(channel), id, script));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (main->unrun_bytes() < kUnrunBound && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(main->unrun_bytes(), kUnrunBound);
    // The reader stays stopped: at most the frame that crossed the bound is past it, and the CLI still waits
    // to write the rest.
    std::this_thread::sleep_for(1s);
    EXPECT_LT(main->unrun_bytes(), kUnrunBound + 2 * kChunkBytes);
    EXPECT_FALSE(survivors().empty());

    if (end == End::Runs) {
      main->set_page_busy(false);
      auto has_exit = [&] {
        auto frames = main->channel_messages(channel);
        return !frames.empty() && frames.back().starts_with(R"({"t":"x")");
      };
      deadline = std::chrono::steady_clock::now() + 120s;
      while (!has_exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(has_exit());
      // Every byte arrived, in order, in frames numbered without a gap.
      std::uint64_t next = 1;
      std::size_t got = 0;
      for (const auto& text : main->channel_messages(channel)) {
        auto frame = json::Json::parse(text);
        if (frame["t"] != "o") continue;
        EXPECT_EQ(frame["s"].get<std::uint64_t>(), next++);
        auto bytes = encoding::from_base64(frame["d"].get<std::string>());
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->find_first_not_of('x'), std::string::npos);
        // Output that waited for the page may come in larger frames, never above a chunk.
        EXPECT_LE(bytes->size(), kChunkBytes);
        got += bytes->size();
      }
      EXPECT_EQ(got, kBytes);
    } else if (end == End::Replaced) {
      // The new page gets nothing of the old one's terminal; the reader goes on and the CLI finishes.
      ASSERT_TRUE(main->webview().load(page).ok());
      main->set_page_busy(false);
      deadline = std::chrono::steady_clock::now() + 120s;
      while (!survivors().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(survivors().empty());
      EXPECT_TRUE(main->channel_messages(channel).empty());
    } else {
      close_all(app, true);
      deadline = std::chrono::steady_clock::now() + 60s;
      while (!survivors().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(survivors().empty());
      // The reader left its wait: every terminal thread ends although the page still runs nothing.
      EXPECT_TRUE(registry->wait_threads(60s));
      main->set_page_busy(false);
    }
  }
}

}  // namespace
}  // namespace corvinex::terminal
