// The timer pop-out's preferences file, page URL, caller rule and permission records.
#include <gtest/gtest.h>

#include "host/timer.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::timer {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// These tests pin down the exact text and values the timer code produces, so a change in spacing,
// key order or wording fails them. The id, preferences, URL, caller and permission tests pass
// plain values to free functions and compare the results. The two store tests work on real files
// in a temporary folder, because they depend on what the file system holds before and after a
// save.
const std::string kService = "https://" + std::string(nav::kServiceHost);

// A text that does not parse fails the test without stopping it. The built-in origin is returned
// then, so the empty optional is not dereferenced.
url::Url url_of(std::string_view text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : nav::builtin_origin();
}

TEST(TimerPrefs, PlainIds) {
  // The length limit is inclusive: 64 characters pass and 65 are refused below, as is the empty
  // id.
  for (const std::string& id : std::vector<std::string>{"T1", "a", "task_42-b", std::string(64, 'z')}) EXPECT_TRUE(plain_id(id)) << id;
  // The two bytes after "t" are one UTF-8 letter, so letters outside ASCII are refused. The last
  // entry shows that a trailing newline is not overlooked.
  for (const std::string& id : std::vector<std::string>{"", std::string(65, 'z'), "a b", "a/b", "t\xc3\xa4", "a.b", "a\n"}) {
    EXPECT_FALSE(plain_id(id)) << id;
  }
}

TEST(TimerPrefs, FileBytes) {
  EXPECT_EQ(serialize({}), R"({"open":false,"on_top":false,"task":null,"ws":null})");
  EXPECT_EQ(serialize({true, true, "T1", "W2"}), R"({"open":true,"on_top":true,"task":"T1","ws":"W2"})");
  // An id that is not plain is written as null instead of being quoted, while the other fields
  // keep their values.
  EXPECT_EQ(serialize({true, false, "T1", "has space"}), R"({"open":true,"on_top":false,"task":"T1","ws":null})");
}

// Damage is handled at two levels. A string that is not a plain id, such as "a/b", empties only
// its own field, so "open" stays true. A wrong type, a repeated key, a top-level array, trailing
// text or bytes that are not JSON discard everything and give the defaults. Missing keys take
// their defaults and unknown keys such as "extra" are ignored.
TEST(TimerPrefs, Reading) {
  const Prefs none;
  struct Case {
    std::string bytes;
    Prefs prefs;
  } cases[] = {
      {R"({"open":true,"on_top":true,"task":"T1","ws":"W2"})", {true, true, "T1", "W2"}},
      {R"({"open":true})", {true, false, std::nullopt, std::nullopt}},
      {R"( { "ws" : "W", "extra": [1], "on_top": false } )", {false, false, std::nullopt, "W"}},
      {R"({"open":true,"task":"a/b","ws":null})", {true, false, std::nullopt, std::nullopt}},
      {R"({"open":"yes","task":"T1"})", none},
      {R"({"open":true,"task":5})", none},
      {R"({"open":true,"open":false})", none},
      {R"([true,false,"T1",null])", none},
      {R"({"open":true} x)", none},
      {"", none},
      {"\xff", none},
  };
  for (const auto& c : cases) EXPECT_EQ(timer::parse(c.bytes), c.prefs) << c.bytes;
}

TEST(TimerPrefs, StoreSavesThroughTemporaryFileAndReadsBack) {
  TempDir home;
  const auto path = home / "config/io.corvinex.pintel/timer-popout.json";
  auto store = Store::load(path);
  EXPECT_EQ(store->get(), Prefs{});
  const Prefs updated = store->update([](Prefs& prefs) {
    prefs.open = true;
    prefs.task = "T1";
  });
  EXPECT_EQ(updated, (Prefs{true, false, "T1", std::nullopt}));
  // The file is read straight after the update with no wait, so the write must have finished by
  // the time update returns.
  EXPECT_EQ(read_text(path), R"({"open":true,"on_top":false,"task":"T1","ws":null})");
  EXPECT_FALSE(std::filesystem::exists(home / "config/io.corvinex.pintel/timer-popout.json.tmp"));
  // A second store on the same path shows that the value comes from the file and not from the
  // first store's memory.
  EXPECT_EQ(Store::load(path)->get(), updated);

  // Without a path nothing is read or written, and the value lives for the run.
  auto memory = Store::load(std::nullopt);
  EXPECT_EQ(memory->update([](Prefs& prefs) { prefs.on_top = true; }).on_top, true);
  EXPECT_TRUE(memory->get().on_top);
}

TEST(TimerPrefs, UnwritableFolderReportsAndKeepsValue) {
  TempDir home;
  // The temporary file cannot be made where a folder of its name stands, whoever runs the test.
  const auto path = home / "timer-popout.json";
  write_text(path, R"({"open":true})");
  std::filesystem::create_directories(home / "timer-popout.json.tmp");
  auto store = Store::load(path);
  ::testing::internal::CaptureStderr();
  const Prefs updated = store->update([](Prefs& prefs) { prefs.on_top = true; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Timer pop-out preferences could not be saved\n");
  EXPECT_TRUE(updated.on_top);
  // "open" came from the file and "on_top" from the update, so a failed save does not roll back
  // the value in memory. The old file also survives whole, as the next check shows.
  EXPECT_EQ(store->get(), (Prefs{true, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_text(path), R"({"open":true})");

  // A folder that cannot be made fails the same way.
  write_text(home / "blocker", "");
  auto blocked = Store::load(home / "blocker/timer-popout.json");
  ::testing::internal::CaptureStderr();
  // The parent in this path is a regular file. Calling save directly shows that the report does
  // not depend on a change having been made.
  blocked->save();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Timer pop-out preferences could not be saved\n");
}

TEST(TimerPage, UrlAndCallerRule) {
  const nav::Origin origin = nav::builtin_origin();
  struct UrlCase {
    std::optional<std::string> task;
    std::optional<std::string> ws;
    std::string url;
  } urls[] = {
      {"T1", "W2", kService + "/task/timer-popout?task=T1&ws=W2"},
      {"T1", "has space", kService + "/task/timer-popout?task=T1"},
      {std::nullopt, "W2", kService + "/task/timer-popout?ws=W2"},
      {"a/b", std::nullopt, kService + "/task/timer-popout"},
  };
  for (const auto& c : urls) EXPECT_EQ(page_url(origin, c.task, c.ws).href(), c.url);
  EXPECT_EQ(page_url(nav::origin_from("http://127.0.0.1:8080"), "T1", std::nullopt).href(),
            "http://127.0.0.1:8080/task/timer-popout?task=T1");

  // Each refused row breaks one condition. The rows ending in "/x" and starting with "u@" have the
  // right label but fail on the path and on the user name in the URL. The last row has the right
  // page but comes from "main" where "timer" is wanted. A query or fragment after the exact path
  // does no harm.
  struct CallerCase {
    std::string label;
    std::string wanted;
    std::string url;
    bool timer_page;
    bool allowed;
  } callers[] = {
      {"main", "main", kService + "/home", false, true},
      {"suite-1", "main", kService + "/home", false, false},
      {"main", "main", "https://203.0.113.5/home", false, false},
      {"timer", "timer", kService + "/task/timer-popout", true, true},
      {"timer", "timer", kService + "/task/timer-popout?task=T1&x#y", true, true},
      {"timer", "timer", kService + "/task/timer-popout/x", true, false},
      {"timer", "timer", "https://u@" + std::string(nav::kServiceHost) + "/task/timer-popout", true, false},
      {"main", "timer", kService + "/task/timer-popout", true, false},
  };
  for (const auto& c : callers) {
    const Result<void> result = authorized(c.label, c.wanted, url_of(c.url), origin, c.timer_page);
    EXPECT_EQ(result.ok(), c.allowed) << c.label << " " << c.url;
    if (!result) {
      EXPECT_EQ(result.error(), "Not allowed from this window");
    }
  }
}

TEST(TimerPage, PermissionRecords) {
  // The "/x" is dropped, since records are built from the origin alone. The port stays, so the
  // patterns match only that port.
  const auto records = capabilities(nav::origin_from("http://localhost:5173/x"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0],
            R"({"identifier":"main-timer-popout","local":false,"permissions":["allow-desktop-timer-popout"],)"
            R"("remote":{"urls":["http://localhost:5173/*"]},"windows":["main"]})");
  // Two patterns are needed, one for the bare page and one for the page with a query. A single
  // trailing wildcard on the path would also admit "/task/timer-popout/x".
  EXPECT_EQ(records[1],
            R"({"identifier":"timer-popout","local":false,"permissions":["allow-desktop-timer-on-top"],)"
            R"("remote":{"urls":["http://localhost:5173/task/timer-popout","http://localhost:5173/task/timer-popout?*"]},)"
            R"("windows":["timer"]})");
}

}  // namespace
}  // namespace corvinex::timer
