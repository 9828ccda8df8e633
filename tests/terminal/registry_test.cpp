// The terminal registry, the output buffer and the terminal commands that answer within the dispatcher: stamps
// and admission, the limits with live stop threads, chunking, the bound, gaps and attach, and the argument
// checks that come before any lookup.
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "base/encoding.hpp"
#include "grants/grants.hpp"
#include "terminal_fixture.hpp"

namespace corvinex::terminal {
namespace {

using testing::frame_channel;

// An id is read only from a string under the key "output" of an object: the prefix in exact case,
// then decimal digits that fit 32 bits, with a leading plus accepted. So 4294967295 gives an id
// and 4294967296 gives none.
TEST(ChannelId, Table) {
  struct Case {
    json::Json args;
    std::optional<std::uint32_t> id;
  };
  const Case cases[] = {
      {{{"output", "__CHANNEL__:7"}}, 7},
      {{{"output", "__CHANNEL__:+7"}}, 7},
      {{{"output", "__CHANNEL__:4294967295"}}, 4294967295u},
      {{{"output", "__CHANNEL__:"}}, std::nullopt},
      {{{"output", "__CHANNEL__:-7"}}, std::nullopt},
      {{{"output", "__CHANNEL__:4294967296"}}, std::nullopt},
      {{{"output", "__CHANNEL__:7 "}}, std::nullopt},
      {{{"output", "__channel__:7"}}, std::nullopt},
      {{{"output", 7}}, std::nullopt},
      {{{"other", "__CHANNEL__:7"}}, std::nullopt},
      {json::Json::array({"__CHANNEL__:7"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_id(c.args), c.id) << c.args.dump();
}

// Acceptance takes two matches: the label must be exactly "main", and the scheme, host and port of
// the URL must equal those of the origin. Path, query and fragment play no part, and an explicit
// :443 equals the https default. Both kinds of refusal give the same message.
TEST(Authorized, Table) {
  const auto origin = nav::origin_from(std::nullopt);  // https://corvinex.io
  const auto local = nav::origin_from("http://127.0.0.1:8123");
  struct Case {
    std::string label;
    std::string url;
    const nav::Origin* origin;
    bool accepted;
  };
  const Case cases[] = {
      {"main", "https://corvinex.io/home", &origin, true},
      {"main", "https://corvinex.io:443/x?y#z", &origin, true},
      {"main", "http://127.0.0.1:8123/", &local, true},
      {"main", "http://127.0.0.1:8124/", &local, false},
      {"main", "http://corvinex.io/home", &origin, false},
      {"main", "https://app.corvinex.io/home", &origin, false},
      {"main", "https://example.com/", &origin, false},
      {"main", "corvinex://localhost/agent.html", &origin, false},
      {"main", "file:///etc/passwd", &origin, false},
      {"main", "not a url", &origin, false},
      {"suite-1", "https://corvinex.io/home", &origin, false},
      {"timer", "https://corvinex.io/task/timer-popout", &origin, false},
      {"Main", "https://corvinex.io/home", &origin, false},
  };
  for (const auto& c : cases) {
    auto verdict = authorized(c.label, c.url, *c.origin);
    EXPECT_EQ(verdict.ok(), c.accepted) << c.label << " " << c.url;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "Main app origin required");
    }
  }
}

// A stamp records a window and a channel, and a matching admit uses up one record. Two stamps of
// main/7 therefore admit "a" and "b", and the third open finds nothing left.
TEST(Stamps, AdmissionConsumesTheOldestMatchingStamp) {
  Inner inner;
  inner.stamp("main", 7);
  inner.stamp("main", 7);
  EXPECT_TRUE(inner.admit("a", "main", 7).ok());
  EXPECT_TRUE(inner.admit("b", "main", 7).ok());
  auto third = inner.admit("c", "main", 7);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "Terminal open cancelled");
  // Another window's or another channel's stamp is no stamp for this open.
  inner.stamp("suite-1", 8);
  inner.stamp("main", 9);
  EXPECT_FALSE(inner.admit("d", "main", 8).ok());
}

// The stamp of channel 1 and the 32 after it, channels 100 to 131, make 33, and the oldest is
// dropped. Channel 100 is then the oldest one left; admitting it shows that no more than one was
// pushed out.
TEST(Stamps, ThirtyThreeNewerOpensPushTheOldestOut) {
  Inner inner;
  inner.stamp("main", 1);
  for (std::uint32_t channel = 100; channel < 132; ++channel) inner.stamp("main", channel);
  EXPECT_EQ(inner.admit("a", "main", 1).error(), "Terminal open cancelled");
  EXPECT_TRUE(inner.admit("b", "main", 100).ok());
}

// Stamps and entries belong to the generation their window had when they were made, and raising
// the counter here stands for a page load. An old entry stays in the registry but is no longer
// current.
TEST(Stamps, APageLoadMakesEarlierStampsAndPendingOpensStale) {
  Inner inner;
  inner.stamp("main", 1);
  inner.stamp("main", 2);
  ASSERT_TRUE(inner.admit("pending", "main", 2).ok());
  EXPECT_TRUE(inner.current("pending"));
  ++inner.generations["main"];
  EXPECT_FALSE(inner.current("pending"));
  EXPECT_EQ(inner.admit("a", "main", 1).error(), "Terminal open cancelled");
  // The stale stamp was consumed: a fresh stamp of the same channel admits.
  inner.stamp("main", 1);
  // admit takes the oldest match first, so a stale stamp left in place would be met again here and
  // refuse this open too.
  EXPECT_TRUE(inner.admit("a", "main", 1).ok());
  EXPECT_TRUE(inner.current("a"));
  EXPECT_FALSE(inner.current("missing"));
}

struct Limits : TerminalFixture {
  // Admits and stores `count` running terminals of "main" on channels from `first`.
  void run(int count, std::uint32_t first) {
    with_inner([&](Inner& inner) {
      for (int i = 0; i < count; ++i) {
        std::string id = "t" + std::to_string(first + static_cast<std::uint32_t>(i));
        inner.stamp("main", first + static_cast<std::uint32_t>(i));
        // Inside a lambda ASSERT_TRUE leaves only the lambda: a refused admission ends the loop,
        // while the test itself goes on.
        ASSERT_TRUE(inner.admit(id, "main", first + static_cast<std::uint32_t>(i)).ok());
        inner.entries[id].terminal = idle_terminal();
      }
    });
  }
  // Tries one more open with a stamp of its own, so a refusal comes from a limit and not from a
  // missing stamp.
  Result<void> admit(std::uint32_t channel) {
    return with_inner([&](Inner& inner) {
      inner.stamp("main", channel);
      return inner.admit("x" + std::to_string(channel), "main", channel);
    });
  }
};

// An open is refused at four terminals, and also at sixteen once those stopped by page loads are
// added. Page-load stops stay out of the first count, or run would fail right after page_left.
TEST_F(Limits, FourAtOnceAndPageLoadsCountOnlyTowardSixteen) {
  // Five seconds are meant to keep the stop threads alive to the end of the test, so that each
  // stop still counts.
  with_inner([](Inner& inner) { return inner.timings.stop_delay = std::chrono::seconds(5); });
  run(4, 10);
  EXPECT_EQ(admit(20).error(), "Terminal limit reached");
  // Each page load stops its four; the new page opens four again at once, and no fifth.
  for (std::uint32_t load = 1; load <= 3; ++load) {
    page_left(app, "main");
    run(4, 10 + load * 20);
    EXPECT_EQ(admit(20 + load * 20).error(), "Terminal limit reached");
  }
  // Twelve page-load stops and four live terminals: n = 16. Even the next fresh page gets nothing.
  page_left(app, "main");
  EXPECT_EQ(admit(100).error(), "Terminal limit reached");
  with_inner([](Inner& inner) {
    EXPECT_EQ(inner.stopping.size(), 16u);
    for (auto& stop : inner.stopping) EXPECT_FALSE(stop.done->load());
  });
}

// Unlike a page load, terminal_close frees no place at once: three running and one stopping still
// make four.
TEST_F(Limits, AClosedTerminalCountsAgainstTheFourWhileItStops) {
  with_inner([](Inner& inner) { return inner.timings.stop_delay = std::chrono::seconds(5); });
  run(4, 10);
  ASSERT_TRUE(call("terminal_close", {{"id", "t10"}}).ok());
  EXPECT_EQ(admit(20).error(), "Terminal limit reached");
}

TEST_F(Limits, FinishedStopThreadsArePrunedAtTheNextAdmission) {
  with_inner([](Inner& inner) { return inner.timings.stop_delay = std::chrono::milliseconds(10); });
  run(4, 10);
  page_left(app, "main");
  close_all(app, true);
  // The four admissions succeed because finished stops no longer count. Admission is also where
  // they leave the list, so the list is looked at only afterwards.
  for (std::uint32_t channel = 40; channel < 44; ++channel) EXPECT_TRUE(admit(channel).ok());
  with_inner([](Inner& inner) { EXPECT_TRUE(inner.stopping.empty()); });
}

// push cuts its input into chunks of at most 12288 bytes and numbers them from 1: 30000 bytes
// become 12288, 12288 and 5424.
TEST(OutputBuffer, ChunksNumbersAndTheBound) {
  auto [channel, sink] = frame_channel();
  Output output(channel);
  output.push(std::string(30000, 'a'));
  auto frames = sink->parsed();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["t"], "o");
    EXPECT_EQ(frames[i]["s"], i + 1);
    sizes.push_back(encoding::from_base64(frames[i]["d"].get<std::string>())->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{12288, 12288, 5424}));
  // Compared as raw text, because parsed JSON does not show the order in which the keys were
  // written.
  EXPECT_EQ(sink->frames()[0].substr(0, 14), R"({"t":"o","s":1)");

  Output exact(std::nullopt);
  for (int i = 0; i < 64; ++i) exact.push(std::string(4096, 'b'));
  EXPECT_EQ(exact.total, kOutputBound);
  EXPECT_EQ(exact.chunks.front().first, 1u);
  // One byte over the bound drops the whole oldest chunk, not a single byte: 262144 - 4096 + 1
  // leaves 258049.
  exact.push("c");
  EXPECT_EQ(exact.chunks.front().first, 2u);
  EXPECT_EQ(exact.total, kOutputBound - 4096 + 1);
}

// attach takes the last number the page already has and sends what follows it, then the end if
// there is one. Replaying does not empty the buffer, so one Output serves all the rows.
TEST(OutputBuffer, AttachTable) {
  Output output(std::nullopt);
  for (int i = 0; i < 64; ++i) output.push(std::string(4096, 'b'));
  output.push("c");  // chunk 1 dropped; 2..65 held
  output.finish(std::nullopt, std::nullopt, "closed");
  output.finish(0, std::nullopt, "exited");  // the first end wins
  const std::string end = R"({"t":"x","code":null,"signal":null,"reason":"closed"})";
  struct Case {
    // 0 asks for chunk 1, which is gone, so a gap frame names 2 as the first one held; 1 continues
    // at chunk 2 without a gap. The largest 64-bit value is there because adding 1 to it wraps to
    // 0, which must not start a full replay.
    std::uint64_t from;
    std::optional<std::string> first;
    std::size_t count;
  };
  const Case cases[] = {
      {0, R"({"t":"gap","first":2})", 1 + 64 + 1},
      {1, std::nullopt, 64 + 1},
      {64, std::nullopt, 1 + 1},
      {65, end, 1},
      {1000, end, 1},
      {std::numeric_limits<std::uint64_t>::max(), end, 1},
  };
  for (const auto& c : cases) {
    auto [channel, sink] = frame_channel();
    output.attach(channel, c.from);
    auto frames = sink->frames();
    ASSERT_EQ(frames.size(), c.count) << c.from;
    if (c.first) {
      EXPECT_EQ(frames.front(), *c.first) << c.from;
    }
    EXPECT_EQ(frames.back(), end);
  }
  Output empty(std::nullopt);
  auto [channel, sink] = frame_channel();
  empty.attach(channel, 0);
  EXPECT_TRUE(sink->frames().empty());
}

// A failed send clears the channel but keeps the chunk, so numbering goes on and a later attach
// can fill in what was missed.
TEST(OutputBuffer, ARefusedSendDropsTheChannelUntilTheNextAttach) {
  auto [channel, sink] = frame_channel();
  Output output(channel);
  output.push("one");
  sink->refusing = true;
  output.push("two");
  EXPECT_FALSE(output.channel.has_value());
  sink->refusing = false;
  output.push("three");
  EXPECT_EQ(sink->frames().size(), 1u);
  auto [again, again_sink] = frame_channel(2);
  output.attach(again, 1);
  ASSERT_EQ(again_sink->frames().size(), 2u);
  EXPECT_EQ(again_sink->parsed()[0]["s"], 2);
  output.push("four");
  EXPECT_EQ(again_sink->parsed().back()["s"], 4);
}

struct Commands : TerminalFixture {
  // A running terminal stored under `id` for "main", output on `channel`.
  void store(const std::string& id, std::optional<shell::Channel> channel = std::nullopt) {
    with_inner([&](Inner& inner) {
      inner.entries[id] = Entry{"main", inner.generation("main"), idle_terminal(std::move(channel))};
    });
  }
};

// No terminal has the id "nope", so the message shows which check spoke first: one about the
// argument means a refusal before the lookup, and "Unknown terminal" means the argument passed.
// 500 columns, 300 rows and 65536 bytes still pass; one more of each does not.
TEST_F(Commands, BoundsComeBeforeTheLookup) {
  struct Case {
    std::string command;
    json::Json args;
    std::string message;
  };
  const std::string big(65537, 'x');
  const Case cases[] = {
      {"terminal_resize", {{"id", "nope"}, {"cols", 0}, {"rows", 24}}, "Invalid terminal dimensions"},
      {"terminal_resize", {{"id", "nope"}, {"cols", 501}, {"rows", 24}}, "Invalid terminal dimensions"},
      {"terminal_resize", {{"id", "nope"}, {"cols", 80}, {"rows", 0}}, "Invalid terminal dimensions"},
      {"terminal_resize", {{"id", "nope"}, {"cols", 80}, {"rows", 301}}, "Invalid terminal dimensions"},
      {"terminal_resize", {{"id", "nope"}, {"cols", 500}, {"rows", 300}}, "Unknown terminal"},
      {"terminal_write", {{"id", "nope"}, {"data", big}}, "Terminal input exceeds 64 KiB"},
      {"terminal_write", {{"id", "nope"}, {"data", std::string(65536, 'x')}}, "Unknown terminal"},
      {"terminal_attach", {{"id", "nope"}, {"from", 0}, {"output", "__CHANNEL__:3"}}, "Unknown terminal"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command;
    EXPECT_EQ(answer.error(), c.message) << c.command << " " << c.args.dump().substr(0, 80);
  }
  EXPECT_EQ(call("terminal_close", {{"id", "nope"}}).value(), nullptr);
  // Another window or another site is refused before anything else.
  auto other = app.call_command("main", "https://example.com/", "terminal_list", json::Json::object());
  EXPECT_FALSE(other.ok());
}

TEST_F(Commands, ListResizeAttachAndCloseThenExit) {
  auto [channel, sink] = frame_channel();
  store("b1", channel);
  store("a2");
  with_inner([](Inner& inner) {
    inner.entries["c3"] = Entry{"main", inner.generation("main"), nullptr};  // pending: not listed
  });
  ASSERT_TRUE(call("terminal_resize", {{"id", "b1"}, {"cols", 120}, {"rows", 40}}).ok());
  auto listed = call("terminal_list");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(json::dump(*listed),
            R"([{"id":"a2","vendor":"claude","cols":80,"rows":24,"lastSeq":0},)"
            R"({"id":"b1","vendor":"claude","cols":120,"rows":40,"lastSeq":0}])");
  // A shared handle taken now keeps the output within reach after terminal_close has removed the
  // entry.
  SharedOutput output = with_inner([](Inner& inner) { return inner.entries["b1"].terminal->output; });
  {
    auto held = output->lock();
    (**held).push("hello");
  }
  auto attached = call("terminal_attach", {{"id", "b1"}, {"from", 0}, {"output", "__CHANNEL__:5"}});
  ASSERT_TRUE(attached.ok()) << attached.error();
  auto window = app.window("main");
  ASSERT_EQ(window->channel_messages(5).size(), 1u);
  EXPECT_EQ(json::Json::parse(window->channel_messages(5)[0])["d"], encoding::base64("hello"));

  ASSERT_TRUE(call("terminal_close", {{"id", "b1"}}).ok());
  {
    // Plays a process exit that arrives after the close. The close already set the end, so this
    // one changes nothing and sends no second frame.
    auto held = output->lock();
    (**held).finish(0, std::nullopt, "exited");
  }
  auto ends = window->channel_messages(5);
  EXPECT_EQ(ends.back(), R"({"t":"x","code":null,"signal":null,"reason":"closed"})");
  // The quoted x marks an end frame; output text cannot contain it, as it travels in base64.
  EXPECT_EQ(std::count_if(ends.begin(), ends.end(), [](const std::string& f) { return f.find("\"x\"") != std::string::npos; }), 1);
  EXPECT_EQ(call("terminal_resize", {{"id", "b1"}, {"cols", 80}, {"rows", 24}}).error(), "Unknown terminal");
  EXPECT_EQ(call("terminal_resize", {{"id", "c3"}, {"cols", 80}, {"rows", 24}}).error(), "Unknown terminal");
}

// Approval frames go to the channel of the moment and are not kept in the output buffer, so an
// attach does not replay them.
TEST_F(Commands, ApprovalCardsGoToWhateverChannelIsAttached) {
  store("t1");
  auto card = approval_card(app, "t1");
  ASSERT_TRUE(card.has_value());  // no channel: the pending frame is lost, the card stands
  EXPECT_EQ(card->size(), 32u);
  ASSERT_TRUE(call("terminal_attach", {{"id", "t1"}, {"from", 0}, {"output", "__CHANNEL__:9"}}).ok());
  approval_settled(app, "t1", *card, true);
  EXPECT_EQ(app.window("main")->channel_messages(9),
            std::vector<std::string>{R"({"t":"appr","id":")" + *card + R"(","state":"allowed"})"});
  EXPECT_FALSE(approval_card(app, "unknown").has_value());
  with_inner([](Inner& inner) { inner.entries["p"] = Entry{"main", 0, nullptr}; });
  EXPECT_FALSE(approval_card(app, "p").has_value());
}

TEST_F(Commands, GrantsListAndTheirFailures) {
  auto root = home / "data";
  std::filesystem::create_directories(root);
  auto keep = home / "work/Keep";
  auto gone = home / "work/Gone";
  std::filesystem::create_directories(keep);
  std::filesystem::create_directories(gone);
  ASSERT_TRUE(sandbox::save(root, Vendor::Codex, {{keep, GrantMode::ReadWrite}}).ok());
  auto listed = call("terminal_grants", {{"vendor", "codex"}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  // A grant's id is the first 16 hex digits of the SHA-256 of its canonical path.
  auto id = crypto::sha256_hex(std::filesystem::canonical(keep).string()).substr(0, 16);
  EXPECT_EQ(json::dump(*listed), R"([{"id":")" + id + R"(","name":"Keep","mode":"readwrite"}])");
  // The mode is no part of the id: the grant was saved as read-write and is found here with read.
  EXPECT_EQ(resolve_grant({{keep, GrantMode::Read}}, id)->path, keep);
  EXPECT_EQ(resolve_grant({{keep, GrantMode::Read}}, "0000000000000000").error(),
            "Unknown or revoked folder grant");

  ASSERT_TRUE(sandbox::save(root, Vendor::Codex, {{gone, GrantMode::Read}, {keep, GrantMode::Read}}).ok());
  std::filesystem::remove(gone);
  // The store refuses to read a grant whose folder vanished, and a store that cannot be read lists nothing.
  auto vanished = call("terminal_grants", {{"vendor", "codex"}});
  ASSERT_TRUE(vanished.ok()) << vanished.error();
  EXPECT_EQ(json::dump(*vanished), "[]");
  // Among grants taken as they are, a vanished earlier folder hides the later ones.
  EXPECT_EQ(resolve_grant({{gone, GrantMode::Read}, {keep, GrantMode::Read}}, id).error(), "Folder does not exist");
  EXPECT_EQ(grant_view({gone, GrantMode::Read}).error(), "Folder does not exist");

  // An unreadable store lists nothing.
  testing::write_text(root / "folder-grants.json", "{not json");
  auto unreadable = call("terminal_grants", {{"vendor", "codex"}});
  ASSERT_TRUE(unreadable.ok()) << unreadable.error();
  EXPECT_EQ(json::dump(*unreadable), "[]");
}

}  // namespace
}  // namespace corvinex::terminal
