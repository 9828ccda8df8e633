#include "connect/claude_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/fd.hpp"
#include "base/files_seam.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::claude_trust {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kKey = "/Users/me/Corvinex/Terminals";
constexpr const char* kNotJson = "Claude's config is not valid JSON; nothing was written";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Every entry of a folder: a temporary file left behind shows up here.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteTrust, WorkedExampleKeepsModeUnderStrictUmask) {
  TempDir home;
  auto config = home / ".claude.json";
  write_text(config, "{\"a\": [1, 2],   \"projects\": {\"/x\": {\"b\": 1}}}\n");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  UmaskScope mask(077);

  auto wrote = write_trust(config, kKey);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(config),
            "{\n"
            "  \"a\": [1, 2],\n"
            "  \"projects\": {\n"
            "    \"/x\": {\"b\": 1},\n"
            "    \"/Users/me/Corvinex/Terminals\": {\n"
            "      \"hasTrustDialogAccepted\": true\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(config), 0644u);
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{".claude.json"});
}

TEST(WriteTrust, MissingFileAndFoldersAreCreatedWithoutFinalLineFeed) {
  TempDir home;
  auto config = home / "a" / "b" / ".claude.json";
  UmaskScope mask(027);
  auto wrote = write_trust(config, kKey);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_EQ(read_text(config),
            "{\n  \"projects\": {\n    \"/Users/me/Corvinex/Terminals\": {\n"
            "      \"hasTrustDialogAccepted\": true\n    }\n  }\n}");
  EXPECT_EQ(mode_of(config), 0600u);
}

TEST(WriteTrust, FinalLineFeedAndFlagPosition) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {R"({"projects":{"/Users/me/Corvinex/Terminals":{"x":1,"hasTrustDialogAccepted":false,"y":[ ]}}})",
       "{\n  \"projects\": {\n    \"/Users/me/Corvinex/Terminals\": {\n      \"x\": 1,\n"
       "      \"hasTrustDialogAccepted\": true,\n      \"y\": [ ]\n    }\n  }\n}"},
      {"{}\n\n",
       "{\n  \"projects\": {\n    \"/Users/me/Corvinex/Terminals\": {\n"
       "      \"hasTrustDialogAccepted\": true\n    }\n  }\n}\n"},
      // Trust through an ancestor is not trust of the folder itself.
      {"{\"z\":0,\"projects\":{\"/Users/me\":{\"hasTrustDialogAccepted\":true}},\"w\":null}\n",
       "{\n  \"z\": 0,\n  \"projects\": {\n    \"/Users/me\": {\"hasTrustDialogAccepted\":true},\n"
       "    \"/Users/me/Corvinex/Terminals\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  },\n"
       "  \"w\": null\n}\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, c.before);
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_EQ(read_text(config), c.after) << c.before;
  }
}

TEST(WriteTrust, AlreadyTrustedWritesNothing) {
  // The last of repeated keys decides, as in Claude's own reading.
  for (const char* text :
       {R"({"projects":{"/Users/me/Corvinex/Terminals":{"hasTrustDialogAccepted":true}}})",
        R"({"projects":null,"projects":{"/Users/me/Corvinex/Terminals":{"hasTrustDialogAccepted":true}}})",
        // The edit keeps a lone surrogate escape as written, so the check must read it the same way.
        R"({"name":"\ud800","projects":{"/Users/me/Corvinex/Terminals":{"hasTrustDialogAccepted":true}}})"}) {
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, text);
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), old_times, 0), 0);
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_FALSE(*wrote);
    EXPECT_EQ(read_text(config), text);
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  }
}

TEST(WriteTrust, RefusesFilesItCannotEditSafely) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", kNotJson},
      {"[1]", kNotJson},
      {R"({"projects":null})", kNotJson},
      {R"({"a":1,"a":2})", kNotJson},
      {R"({"projects":{"/Users/me/Corvinex/Terminals":[]}})", kNotJson},
      {R"({"projects":{"/Users/me/Corvinex/Terminals":{"b":1,"b":2}}})", kNotJson},
      {"{} {}", kNotJson},
      {"{\"a\":\"\xff\"}", "Claude's config could not be read; nothing was written"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, c.text);
    auto wrote = write_trust(config, kKey);
    ASSERT_FALSE(wrote.ok()) << c.text;
    EXPECT_EQ(wrote.error(), c.message) << c.text;
    EXPECT_EQ(read_text(config), c.text);
    EXPECT_EQ(entries(home.path()).size(), 1u);
  }

  TempDir home;
  fs::create_directories(home / "folder");
  EXPECT_EQ(write_trust(home / "folder", kKey).error(), "Claude's config is not a file; nothing was written");
  fs::create_symlink(home / "nowhere", home / "dangling");
  EXPECT_EQ(write_trust(home / "dangling", kKey).error(),
            "Claude's config is a broken link; nothing was written");
  auto big = home / "big.json";
  write_text(big, "{}");
  fs::resize_file(big, kConfigLimit + 1);  // sparse: costs no disk
  EXPECT_EQ(write_trust(big, kKey).error(), "Claude's config is too large to change; nothing was written");
  EXPECT_EQ(read_config(home / "absent")->has_value(), false);
}

TEST(WriteTrust, LinkedConfigStaysALink) {
  TempDir home;
  auto real = home / "dotfiles" / "claude.json";
  write_text(real, "{\"k\": 1}\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink("dotfiles/claude.json", home / ".claude.json");
  auto wrote = write_trust(home / ".claude.json", kKey);
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(fs::is_symlink(home / ".claude.json"));
  EXPECT_NE(read_text(real).find("\"hasTrustDialogAccepted\": true"), std::string::npos);
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(entries(home / "dotfiles"), std::vector<std::string>{"claude.json"});
}

TEST(WriteTrust, ConcurrentWriterIsNeverOverwritten) {
  TempDir home;
  auto config = home / ".claude.json";
  write_text(config, "{\"n\": 0}");
  int writes = 0;
  auto rewrite = [&] { write_text(config, "{\"n\": " + std::to_string(++writes) + "}"); };
  auto wrote = write_trust(config, kKey, {.before_change_check = rewrite});
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error(), "Claude's config kept changing; nothing was written. Try again.");
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(read_text(config), "{\"n\": 3}");
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{".claude.json"});

  // One change only: the next attempt edits the other writer's text.
  writes = 0;
  auto once = [&] {
    if (writes == 0) rewrite();
  };
  wrote = write_trust(config, kKey, {.before_change_check = once});
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(config).substr(0, 15), "{\n  \"n\": 1,\n  \"");

  // A write that lands after the check, just before the new file goes in, is swapped back and edited.
  write_text(config, "{\"n\": 0}");
  writes = 0;
  auto late = [&] {
    if (writes == 0) rewrite();
  };
  wrote = write_trust(config, kKey, {.before_replace = late});
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(read_text(config).substr(0, 15), "{\n  \"n\": 1,\n  \"");
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{".claude.json"});
}

// Claude's own way of saving: a new file, written whole, renamed over the configuration.
void save_by_rename(const fs::path& config, const std::string& text, mode_t mode = 0600) {
  const fs::path next = config.parent_path() / "claude-writes.json";
  write_text(next, text);
  ASSERT_EQ(::chmod(next.c_str(), mode), 0);
  ASSERT_EQ(::rename(next.c_str(), config.c_str()), 0);
}

std::string version(int n) {
  return "{\"n\": " + std::to_string(n) + "}";
}

// The text of `n` with the folder's trust added by the edit.
std::string trusted_version(int n) {
  return "{\n  \"n\": " + std::to_string(n) + ",\n  \"projects\": {\n    \"" + kKey +
         "\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}";
}

// Claude writing between the edit's check and its swap, and between the swap and the look at what the swap
// brought out: whatever Claude wrote last ends in place, trusted, and no file of Claude's is removed.
TEST(WriteTrust, ClaudesNewestWriteAroundTheSwapStaysInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before_swap;  // given the config's path
    std::function<void(const fs::path&)> after_swap;
    int in_place;                     // the version that ends in place
    std::vector<std::string> others;  // what else the folder holds in the end
  };
  std::optional<Fd> held;  // Claude's file as it had it open before the swap
  const std::vector<Case> cases = {
      {"version 2 before the swap, version 3 between the swaps",
       [](const fs::path& c) { save_by_rename(c, version(2)); },
       [](const fs::path& c) { save_by_rename(c, version(3)); }, 3, {version(2)}},
      {"version 3 between the swaps", {}, [](const fs::path& c) { save_by_rename(c, version(3)); }, 3, {}},
      {"version 2 before the swap", [](const fs::path& c) { save_by_rename(c, version(2)); }, {}, 2, {}},
      {"version 2 before the swap, version 3 written in place into the new file between the swaps",
       [](const fs::path& c) { save_by_rename(c, version(2)); },
       [](const fs::path& c) { write_text(c, version(3)); }, 3, {version(2)}},
      {"version 3 written in place, between the swaps, into the file Claude had open",
       [&](const fs::path& c) { held.emplace(::open(c.c_str(), O_WRONLY | O_CLOEXEC)); },
       [&](const fs::path&) {
         const std::string text = version(3);
         ASSERT_EQ(::pwrite(held->get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         held.reset();
       },
       3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, version(1));
    int attempts = 0;
    Hooks hooks{.before_replace = [&] {
                  if (attempts == 0 && c.before_swap) c.before_swap(config);
                },
                .after_swap = [&] {
                  if (attempts++ == 0 && c.after_swap) c.after_swap(config);
                }};
    auto wrote = write_trust(config, kKey, hooks);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(read_text(config), trusted_version(c.in_place));
    std::vector<std::string> others;
    for (const auto& name : entries(home.path()))
      if (name != ".claude.json") others.push_back(read_text(home / name));
    EXPECT_EQ(others, c.others);
  }
}

// Claude's writes beside thousands of trust edits, by rename in bursts or in place. After every burst, at a
// moment when no edit is under way, the file in place must hold the burst's last version (or the edit of it),
// as valid JSON with its mode: a version that was the newest is only ever followed by a newer one. The edits'
// syncs to disk, which decide nothing here, are left out so that thousands take a second.
TEST(WriteTrust, ClaudesWritesBesideThousandsOfEditsAreNeverLost) {
  constexpr int kEdits = 2000;
  constexpr int kBursts = 100;  // at the least, however the threads are scheduled
  struct NoSync {
    files::seam::Sync was = files::seam::replace_sync([](int) { return 0; });
    ~NoSync() { files::seam::replace_sync(was); }
  } no_sync;
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "writes in place" : "saves by rename");
    TempDir home;
    const fs::path config = home / ".claude.json";
    auto claude_text = [](int n) { return "{\"writer\": " + std::to_string(n) + ", \"projects\": {}}"; };
    write_text(config, claude_text(0));
    ASSERT_EQ(::chmod(config.c_str(), 0640), 0);

    auto write_by_rename = [&](int n) {
      const fs::path next = home / "claude-writes.json";
      Fd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
      const std::string text = claude_text(n);
      return fd && ::fchmod(fd.get(), 0640) == 0 && ::write(fd.get(), text.data(), text.size()) > 0 &&
             ::rename(next.c_str(), config.c_str()) == 0;
    };
    // Over the text in place, padded with spaces to its length, so that no reader meets a cut file. A write
    // into a file the edit has just taken out never reaches the configuration, whatever the edit does; so a
    // writer in place writes again until its file is the one in place after the write.
    auto write_in_place = [&](int n) {
      for (;;) {
        Fd fd(::open(config.c_str(), O_WRONLY | O_CLOEXEC));
        struct stat written {}, now {};
        if (!fd || ::fstat(fd.get(), &written) != 0) return false;
        std::string text = claude_text(n);
        text.resize(std::max<std::size_t>(text.size(), static_cast<std::size_t>(written.st_size)), ' ');
        if (::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
        if (::stat(config.c_str(), &now) == 0 && now.st_ino == written.st_ino) return true;
      }
    };
    // What is wrong with the file in place when `n` is Claude's last version; empty when nothing is.
    auto wrong = [&](int n) -> std::string {
      struct stat st {};
      if (::lstat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no file in place";
      if ((st.st_mode & 07777) != 0640) return "mode " + std::to_string(st.st_mode & 07777);
      const std::string text = read_text(config);
      auto parsed = nlohmann::json::parse(text, nullptr, false);
      if (parsed.is_discarded()) return "not JSON: " + text;
      if (!parsed.contains("writer") || parsed["writer"] != n) {
        std::string listing;
        for (const auto& name : entries(home.path())) listing += " | " + name + ": " + read_text(home / name);
        return "version " + std::to_string(n) + " lost:" + listing;
      }
      return "";
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool editing = false, checking = false;
    std::atomic<bool> edits_done{false};
    std::atomic<int> bursts{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread editor([&] {
      for (int i = 0; (i < kEdits || bursts < kBursts) && std::chrono::steady_clock::now() < deadline; ++i) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return !checking; });
          editing = true;
        }
        (void)write_trust(config, "/k/" + std::to_string(i));
        {
          std::lock_guard lock(mutex);
          editing = false;
        }
        changed.notify_all();
      }
      edits_done = true;
    });

    std::mt19937 random(in_place ? 2 : 1);
    std::vector<std::string> faults;
    int n = 0;
    while (!edits_done) {
      for (int burst = 1 + static_cast<int>(random() % 6); burst > 0; --burst) {
        ++n;
        if (!(in_place ? write_in_place(n) : write_by_rename(n))) faults.push_back("Claude could not write");
      }
      ++bursts;
      {
        std::unique_lock lock(mutex);
        checking = true;
        changed.wait(lock, [&] { return !editing; });
      }
      if (auto fault = wrong(n); !fault.empty() && faults.size() < 5) faults.push_back(fault);
      {
        std::lock_guard lock(mutex);
        checking = false;
      }
      changed.notify_all();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    }
    editor.join();

    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GE(bursts, kBursts);
    // Claude has stopped: the last edit reports success and its flag is in the final file.
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(wrong(n), "");
    EXPECT_TRUE(trusts(read_text(config), kKey));
  }
}

// Claude Code beside the program as it behaves: it reads its whole config, adds an entry of its own and saves
// it, a millisecond apart, for half a minute, while trust edits for new folders run every 300 µs. The config
// starts at about 90 KB, so that reading it takes a while. Every entry Claude added must be in the file at
// the end, and no copy of it may be left under an edit's temporary name.
class ClaudeBesideEdits : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;
  static constexpr auto kRun = std::chrono::seconds(30);

  void SetUp() override {
    Json projects = Json::object();
    for (int i = 0; projects.dump().size() < 90 * 1024; ++i)
      projects["/home/me/work/project-" + std::to_string(i)] = {{"allowedTools", Json::array()},
                                                                {"notes", std::string(160, 'x')}};
    write_text(config_, Json{{"numStartups", 1}, {"projects", projects}}.dump(2));
  }

  // Runs `claude_writes` (given the number of its next entry) a millisecond apart for kRun, beside the edits;
  // the number of entries Claude added.
  int run(const std::function<void(int n)>& claude_writes) {
    std::atomic<bool> stop{false};
    std::thread edits([&] {
      for (int i = 0; !stop; ++i) {
        (void)write_trust(config_, "/n/" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    int n = 0;
    for (const auto end = std::chrono::steady_clock::now() + kRun; std::chrono::steady_clock::now() < end;) {
      claude_writes(++n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    edits.join();
    return n;
  }

  static std::string entry(int n) { return "claude-" + std::to_string(n); }
  static std::string member(int n) { return "\"" + entry(n) + "\": "; }
  // Claude's entry `n` added at the head of `text`, a JSON object.
  static std::string with_entry(const std::string& text, int n) {
    return "{" + member(n) + std::to_string(n) + "," + text.substr(text.find('{') + 1);
  }

  // Every one of Claude's `n` entries is in the file in place, and the folder holds nothing else.
  void expect_every_entry_in_place(int n) {
    auto doc = Json::parse(read_text(config_), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    int missing = 0;
    for (int i = 1; i <= n; ++i) missing += !doc.contains(entry(i));
    EXPECT_EQ(missing, 0) << "of " << n;
    EXPECT_EQ(entries(home_.path()), std::vector<std::string>{".claude.json"});
  }

  TempDir home_;
  const fs::path config_ = home_ / ".claude.json";
};

TEST_F(ClaudeBesideEdits, SavesByRenameAreNeverLeftOut) {
  const fs::path next = home_ / "claude-writes.json";
  int n = run([&](int i) {
    write_text(next, with_entry(read_text(config_), i));
    ASSERT_EQ(::rename(next.c_str(), config_.c_str()), 0);
  });
  expect_every_entry_in_place(n);
}

// A writer that reads the file, then truncates it and writes it again, as a program's one-call file write
// does. Reading its own last entry back missing means an edit put an older copy in place.
TEST_F(ClaudeBesideEdits, WritesInPlaceAreNeverLeftOut) {
  int older = 0;
  int n = run([&](int i) {
    const std::string read = read_text(config_);
    older += i > 1 && read.find(member(i - 1)) == std::string::npos;
    write_text(config_, with_entry(read, i));
  });
  expect_every_entry_in_place(n);
  std::printf("%d writes in place, an older copy read back %d times\n", n, older);
  EXPECT_LE(older, n / 1000);
}

// An edit killed after writing its new file leaves a full copy of Claude's config beside it. A later edit
// removes it once it is older than an edit could take; a recent one, and files that only look like it, stay.
TEST(WriteTrust, ALaterEditRemovesTheCopyAKilledEditLeft) {
  TempDir home;
  auto config = home / ".claude.json";
  write_text(config, version(1));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)write_trust(config, kKey, {.before_replace = [] { ::raise(SIGKILL); }});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto names = entries(home.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string left = names[0];
  ASSERT_TRUE(left.starts_with("..claude.json.corvinex-")) << left;

  // Not of the edit's naming, or not a file: never removed.
  const std::vector<std::string> kept = {
      "..claude.json.corvinex-0123456789ABCDEF.tmp", "..claude.json.corvinex-0123456789abcde.tmp",
      "..claude.json.corvinex-notes.tmp", ".claude.json.corvinex-0123456789abcdef.tmp",
      "..claude.json.corvinex-1111111111111111.tmp"};
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) write_text(home / kept[i], version(0));
  fs::create_symlink(config, home / kept.back());
  for (const auto& name : kept) ASSERT_TRUE(testing::make_older(home / name, 3600)) << name;

  // Still recent: it may be an edit running in another process.
  ASSERT_TRUE(*write_trust(config, "/one"));
  EXPECT_TRUE(fs::exists(home / left));
  ASSERT_TRUE(testing::make_older(home / left, 3600));
  ASSERT_TRUE(*write_trust(config, "/two"));
  EXPECT_FALSE(fs::exists(home / left));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(home / name))) << name;
  EXPECT_EQ(entries(home.path()).size(), kept.size() + 1);
}

// Random documents with every kind of value text that a generic JSON writer would change: each value that is
// not one of the three edited levels must come back byte for byte.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : rng_(seed) {}

  std::string space() {
    static const char* spaces[] = {"", " ", "  ", "\n", "\t", "\r\n  "};
    return spaces[pick(6)];
  }

  std::string value(int depth) {
    static const char* atoms[] = {"1.10",
                                  "1e5",
                                  "-0",
                                  "18446744073709551616",
                                  "-1.5E-7",
                                  "0.0",
                                  "true",
                                  "false",
                                  "null",
                                  R"("\u00e9\"\\\/\b\f\n\r\t")",
                                  R"("\ud83d\ude00")",
                                  "\"caf\xc3\xa9\"",
                                  R"({"k":1,"k" : [2]})",
                                  "[]",
                                  "{}"};
    if (depth > 2 || pick(3) == 0) return atoms[pick(15)];
    std::string out;
    bool object = pick(2) == 0;
    out += object ? "{" : "[";
    int n = static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      if (i) out += space() + "," + space();
      if (object) out += "\"k" + std::to_string(pick(3)) + "\"" + space() + ":" + space();
      out += value(depth + 1);
    }
    out += space() + (object ? "}" : "]");
    return out;
  }

  // An object of `n` members with distinct keys, some written with escapes; `forced` members go first.
  std::string object(int n, std::vector<std::pair<std::string, std::string>> forced = {}) {
    std::vector<std::pair<std::string, std::string>> members = std::move(forced);
    for (int i = 0; i < n; ++i) members.emplace_back("\"m" + std::to_string(i) + "\\u0021\"", value(0));
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{" + space();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += space() + "," + space();
      out += members[i].first + space() + ":" + space() + members[i].second;
    }
    return out + space() + "}";
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

void expect_same_members_except(const Ordered& before, const Ordered& after, const std::string& edited) {
  std::size_t j = 0;
  for (const auto& m : before.members()) {
    ASSERT_LT(j, after.members().size());
    EXPECT_EQ(after.members()[j].key, m.key);
    if (m.key != edited) {
      EXPECT_EQ(after.members()[j].raw, m.raw) << m.key;
    }
    ++j;
  }
}

TEST(WriteTrust, GeneratedDocumentsKeepEveryUneditedValueByteForByte) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    DocumentMaker make(seed);
    std::vector<std::pair<std::string, std::string>> projects;
    if (seed % 2) {
      projects.emplace_back(std::string("\"") + kKey + "\"",
                            make.object(3, {{"\"hasTrustDialogAccepted\"", "false"}}));
    }
    std::string text = make.object(6, {{"\"projects\"", make.object(3, projects)}}) + (seed % 3 ? "\n" : "");

    TempDir home;
    auto config = home / ".claude.json";
    write_text(config, text);
    auto wrote = write_trust(config, kKey);
    ASSERT_TRUE(wrote.ok()) << wrote.error() << "\n" << text;
    std::string out = read_text(config);

    // The edit means exactly one flag to a generic reader (where nested repeats take their last value).
    auto expected = nlohmann::json::parse(text);
    expected["projects"][kKey]["hasTrustDialogAccepted"] = true;
    EXPECT_EQ(nlohmann::json::parse(out), expected) << out;
    EXPECT_EQ(out.ends_with('\n'), text.ends_with('\n'));

    auto root_before = *Ordered::parse(text);
    auto root_after = *Ordered::parse(out);
    expect_same_members_except(root_before, root_after, "projects");
    auto projects_before = *Ordered::parse(*root_before.find("projects"));
    auto projects_after = *Ordered::parse(*root_after.find("projects"));
    expect_same_members_except(projects_before, projects_after, kKey);
    if (const std::string* entry = projects_before.find(kKey)) {
      expect_same_members_except(*Ordered::parse(*entry), *Ordered::parse(*projects_after.find(kKey)),
                                 "hasTrustDialogAccepted");
    }
  }
}

TEST(ReplaceFile, KeepsModeAndWritesNewFilesPrivate) {
  TempDir dir;
  auto record = dir / "claude-trust.json";
  UmaskScope mask(0);
  ASSERT_TRUE(*replace_file(record, "{}"));
  EXPECT_EQ(mode_of(record), 0600u);
  ASSERT_EQ(::chmod(record.c_str(), 0604), 0);
  ASSERT_TRUE(*replace_file(record, "{\"a\":1}"));
  EXPECT_EQ(mode_of(record), 0604u);
  EXPECT_EQ(read_text(record), "{\"a\":1}");
  EXPECT_EQ(replace_file(dir / "missing-folder" / "x", "{}").error(), "Cannot write beside Claude's config");
  EXPECT_EQ(replace_file("relative.json", "{}").error(), "No folder for Claude's config");
  EXPECT_EQ(replace_file("/", "{}").error(), "No folder for Claude's config");
  fs::create_directories(dir / "occupied" / "inner");
  EXPECT_EQ(replace_file(dir / "occupied", "{}").error(), "Cannot replace Claude's config");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"claude-trust.json", "occupied"}));
}

}  // namespace
}  // namespace corvinex::claude_trust
