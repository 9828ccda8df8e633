// The updater against a real TLS release server, minisign signatures, a stand-in installed tree and the
// headless shell with scripted alerts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/updater_fixture.hpp"
#include "grants/grants.hpp"
#include "support/as_user.hpp"
#include "support/planted_path.hpp"

namespace corvinex::updater {
namespace {

// The fixed start of the alert for a failed check. Tests append the reason, so the blank line at
// the end belongs to the expected text.
const char* const kCouldNotCheck =
    "Corvinex couldn't check for updates. Check your internet connection and try again.\n\n";

// The application ended with the quit's code 0 on the new tree, and nothing was relaunched.
void expect_quit_after_install(UpdaterWorld& world) {
  // ended() waits for the event loop and joins its thread, so the install done at exit is over
  // before the links and files below are read.
  auto code = world.ended();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(world.current(), "versions/0.1.24");
  EXPECT_FALSE(world.app.instance_released());
  // A relaunched program would write its launches file on its own time, after the loop has ended.
  // The pause gives a wrongly started one the chance to show up before the file is found missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(world.launches));
}

TEST(Updater, OnlyAStrictlyNewerVersionIsDownloadedAndOffered) {
  struct Case {
    std::string version;
    bool offered;
  };
  // The running version is 0.1.23. 0.1.9 is older because 9 < 23, though as text it sorts later; a
  // build suffix adds no rank, and 0.1.23-beta.1 comes before its release. 0.1.24-beta.1 is
  // offered, since its third number is already higher.
  const std::vector<Case> cases = {
      {"0.1.23", false},         {"0.1.22", false},  {"0.1.9", false},         {"0.1.23-beta.1", false},
      {"0.1.23+build.5", false}, {"0.1.24-beta.1", true}, {"0.10.0", true},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.run_loop();
    world.publish(c.version);
    // Answers are queued before the check that shows the alert. 0 picks Later and 1 picks Restart
    // Now, so this world keeps the update held and goes on running.
    world.dialogs->answer(0);
    world.await(check(world.app, true));
    ASSERT_TRUE(world.dialogs->wait_shown(1)) << c.version;
    if (c.offered) {
      EXPECT_EQ(world.alerts(), std::vector{offer_alert(c.version)}) << c.version;
      EXPECT_EQ(world.archive_requests().size(), 1u) << c.version;
      EXPECT_EQ(held_version(world.app), c.version);
    } else {
      EXPECT_EQ(world.alerts(),
                std::vector{ok_alert("You're up to date", "Corvinex 0.1.23 is the newest version.")})
          << c.version;
      // An older or equal version is turned down from the feed alone, before any archive is
      // requested.
      EXPECT_TRUE(world.archive_requests().empty()) << c.version;
      EXPECT_EQ(held_version(world.app), std::nullopt);
    }
  }
}

TEST(Updater, AFailedOrCutDownloadHoldsNothingAndALaterCheckDownloadsAgain) {
  struct Case {
    const char* name;
    std::function<void(UpdaterWorld&, const std::string& archive)> serve;
    std::string message;
  };
  const std::string path = "/v/0.1.24.tar.gz";
  const std::vector<Case> cases = {
      {"a stalled download",
       [&](UpdaterWorld& w, const std::string& archive) {
         // Dropping the last 100 bytes leaves the start of the answer intact. The `true` makes the
         // server stall where the next case cuts the connection, so here the fixture's idle limit
         // of 2 s has to end the download.
         auto answer = TlsServer::answer(200, archive);
         w.reply(path, {answer.substr(0, answer.size() - 100), true});
       },
       "The update download was cut short."},
      {"a cut download",
       [&](UpdaterWorld& w, const std::string& archive) {
         auto answer = TlsServer::answer(200, archive);
         w.reply(path, {answer.substr(0, answer.size() - 100)});
       },
       "The update download was cut short."},
      {"a body longer than its size",
       [&](UpdaterWorld& w, const std::string& archive) { w.reply(path, {TlsServer::answer(200, archive + "x")}); },
       "The update download is larger than the feed says."},
      {"a body shorter than its size",
       [&](UpdaterWorld& w, const std::string& archive) {
         // The answer is built around the shortened body, so it is the size in the feed that shows
         // one byte missing.
         w.reply(path, {TlsServer::answer(200, archive.substr(0, archive.size() - 1))});
       },
       "The update download was cut short."},
      {"a redirect to another host",
       [&](UpdaterWorld& w, const std::string&) {
         w.reply(path, {TlsServer::answer(302, "", "Location: https://localhost:" +
                                                        std::to_string(w.server.port()) + path + "\r\n")});
       },
       "The update download was sent to another address."},
      {"a redirect to http",
       [&](UpdaterWorld& w, const std::string&) {
         // Host, port and path are those of the feed's address; the scheme is the one difference.
         w.reply(path, {TlsServer::answer(302, "", "Location: http://127.0.0.1:" +
                                                        std::to_string(w.server.port()) + path + "\r\n")});
       },
       "The update download was sent to another address."},
      {"a failure status",
       [&](UpdaterWorld& w, const std::string&) { w.reply(path, {TlsServer::answer(503, "busy")}); },
       "The update server answered with status 503."},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.run_loop();
    auto archive = world.release_archive("0.1.24");
    world.publish("0.1.24", archive, world.sign(archive, {"-t", "version:0.1.24"}));
    // The case must come after publish, which sets the replies for both the feed and the archive.
    // Replacing the archive's reply afterwards leaves a valid feed and signature, so the download
    // is what fails.
    c.serve(world, archive);
    ::testing::internal::CaptureStderr();
    world.await(check(world.app, true));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The whole captured text is compared: a failed download adds no line of its own here, and its
    // reason goes to the alert. A failed feed, tested below, does print its reason.
    EXPECT_EQ(err, "Update 0.1.24 found; downloading\n") << c.name;
    ASSERT_TRUE(world.dialogs->wait_shown(1)) << c.name;
    EXPECT_EQ(world.alerts(), std::vector{ok_alert("Software Update", kCouldNotCheck + c.message)}) << c.name;
    EXPECT_EQ(held_version(world.app), std::nullopt) << c.name;
    EXPECT_EQ(world.current(), "versions/0.1.23") << c.name;
    // Besides the unchanged link, the list of folders shows that no staging folder or partial tree
    // was left under versions.
    EXPECT_EQ(world.trees(), std::vector<std::string>{"0.1.23"}) << c.name;

    // Served whole again, the next check downloads it.
    world.publish("0.1.24", archive, world.sign(archive, {"-t", "version:0.1.24"}));
    world.dialogs->answer(0);
    world.await(check(world.app, true));
    // wait_shown counts from the start of the world, so 2 means the failure alert and then the
    // offer.
    ASSERT_TRUE(world.dialogs->wait_shown(2)) << c.name;
    EXPECT_EQ(world.alerts().back(), offer_alert("0.1.24")) << c.name;
    EXPECT_EQ(held_version(world.app), "0.1.24") << c.name;
  }
}

TEST(Updater, FeedFailuresAreReportedWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(UpdaterWorld&)> arrange;
    std::string message;
  };
  // The cases change the shared options or the feed's reply after the loop has started, and the
  // check still sees the change. Taking away extra_ca removes what made the server's own
  // certificate acceptable, so the TLS connection fails and is reported as an unreachable server.
  const std::vector<Case> cases = {
      {"an http endpoint",
       [](UpdaterWorld& w) { w.options->settings.endpoints = {"http://127.0.0.1:1/latest.json"}; },
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"a feed redirected to another host",
       [](UpdaterWorld& w) {
         w.reply("/latest.json", {TlsServer::answer(301, "", "Location: https://localhost:" +
                                                                 std::to_string(w.server.port()) + "/x\r\n")});
       },
       "The update server sent Corvinex to another address."},
      {"an unparsable version",
       [](UpdaterWorld& w) {
         w.reply("/latest.json", {TlsServer::answer(200, R"({"version": "v1", "platforms": {}})")});
       },
       "The update feed is not valid."},
      {"an untrusted certificate",
       [](UpdaterWorld& w) { w.options->extra_ca.reset(); },
       "Corvinex couldn't reach the update server."},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.run_loop();
    world.publish("0.1.24");
    // Arranged after publish, since publish would overwrite a reply set for the feed.
    c.arrange(world);
    ::testing::internal::CaptureStderr();
    world.await(check(world.app, true));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(world.dialogs->wait_shown(1)) << c.name;
    EXPECT_EQ(world.alerts(), std::vector{ok_alert("Software Update", kCouldNotCheck + c.message)}) << c.name;
    EXPECT_EQ(err, "Update check failed: " + c.message + "\n") << c.name;
    EXPECT_TRUE(world.archive_requests().empty()) << c.name;
  }
}

TEST(Updater, RestartNowSwitchesTheTreeAndRelaunchesItWithTheArguments) {
  UpdaterWorld world;
  world.run_loop();
  world.publish("0.1.24");
  world.dialogs->answer(1);
  world.await(check(world.app, true));
  // Nothing here asks the application to quit: the loop ends because the finished install requests
  // the restart exit itself.
  auto code = world.ended();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kRestartCode);
  // The restart code is a signal inside the application; the process that ends with it reports
  // plain success.
  EXPECT_EQ(process_status(*code), 0);
  EXPECT_EQ(world.current(), "versions/0.1.24");
  EXPECT_EQ(testing::read_text(world.root / "current/VERSION"), "0.1.24\n");
  // The quit path in expect_quit_after_install expects the opposite, so this tells a restart from
  // an ordinary quit that also installed.
  EXPECT_TRUE(world.app.instance_released());
  // The relaunched program runs apart from this process, so its file is polled for. The shell
  // creates the file before echo writes into it, which is why the content is polled for
  // separately.
  ASSERT_TRUE(comes_true([&] { return fs::exists(world.launches); }));
  EXPECT_TRUE(comes_true([&] { return testing::read_text(world.launches) == "0.1.24 --from-test pintel://open/a b\n"; }));
}

// The relaunched program gets the exiting one's PATH through the one filter: none planted relative to the
// folder it starts in, in an empty entry or below a "readwrite" grant runs; one in an ungranted folder does.
TEST(Updater, TheRelaunchedProgramRunsNothingFromFoldersAgentsCanWrite) {
  UpdaterWorld world;
  const fs::path granted = world.home / "project";
  fs::create_directories(granted);
  // Saved in the data folder the fixture gave the application, which is where the relaunch looks
  // for grants.
  ASSERT_TRUE(sandbox::save(world.home / "data", Vendor::Claude, {{granted, GrantMode::ReadWrite}}).ok());
  testing::PlantedPath planted(world.dir / "planted", world.dir / "planted/start", granted);
  auto tree = world.program_tree(world.dir / "release-planted", "0.1.24");
  // Replaces the usual program before packing, so that the relaunched one reports which of the
  // planted commands it ran.
  testing::write_text(tree / "bin/corvinex", planted.script());
  auto archive = world.archive_of(tree);
  world.publish("0.1.24", archive, world.sign(archive, {"-t", "version:0.1.24"}));
  world.run_loop();
  // The working folder and PATH belong to the whole process and pass to the relaunched program.
  // They are changed after the archive has been packed and signed, so those steps still run in the
  // usual surroundings.
  testing::InFolder start(world.dir / "planted/start");
  world.home.env().set("PATH", planted.path());
  world.dialogs->answer(1);
  world.await(check(world.app, true));
  ASSERT_TRUE(world.ended());
  // runs() stays empty until the relaunched program has reported, so this wait also proves that it
  // started.
  ASSERT_TRUE(comes_true([&] { return planted.runs().has_value(); }));
  EXPECT_EQ(planted.runs(), planted.expected());
}

TEST(Updater, QuitWithAnUpdateHeldInstallsItWithoutRelaunch) {
  UpdaterWorld world;
  world.run_loop();
  world.publish("0.1.24");
  world.dialogs->answer(0);  // Later
  world.await(check(world.app, true));
  ASSERT_EQ(held_version(world.app), "0.1.24");
  // No install runs at this point, so the quit goes ahead at once and the update is installed by
  // the exit step.
  quit(world.app);
  expect_quit_after_install(world);
}

// Publishes `archive` as 0.1.24, answers its offer with "Restart Now" and expects the install to fail with a
// message starting with `message`, leaving the tree as it was and nothing outside it.
void expect_install_refused(UpdaterWorld& world, const std::string& archive, const std::string& message,
                            const std::string& name) {
  world.publish("0.1.24", archive, world.sign(archive, {"-t", "version:0.1.24"}));
  world.dialogs->answer(1);  // Restart Now
  ::testing::internal::CaptureStderr();
  world.await(check(world.app, true));
  // The first alert is the offer and the second the failure. Standard error is read after the
  // second one, because the install starts only once the offer has been answered.
  ASSERT_TRUE(world.dialogs->wait_shown(2)) << name;
  std::string err = ::testing::internal::GetCapturedStderr();
  auto shown = world.alerts().back();
  EXPECT_EQ(shown.texts.at(0), "Software Update") << name;
  // Only the start is compared, as a refusal may go on with details of the entry.
  EXPECT_TRUE(shown.texts.at(1).starts_with("Corvinex couldn't install the update.\n\n" + message))
      << name << ": " << shown.texts.at(1);
  EXPECT_NE(err.find("Update install failed: " + message), std::string::npos) << name << err;
  EXPECT_EQ(world.current(), "versions/0.1.23") << name;
  EXPECT_EQ(world.trees(), std::vector<std::string>{"0.1.23"}) << name;
  // The two places the archives below aim at: "outside" is the absolute name, and "versions/x" is
  // where "../x" lands when unpacked in a folder directly under versions.
  EXPECT_FALSE(fs::exists(world.dir / "outside")) << name;
  EXPECT_FALSE(fs::exists(world.root / "versions/x")) << name;
}

TEST(Updater, UnsafeArchivesAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<std::string(UpdaterWorld&)> archive;
  };
  // Entries in name order, so each case's order is the one it names.
  auto with_entry = [](UpdaterWorld& w, const std::string& transform_from, const std::string& transform_to,
                       const std::function<void(const fs::path&)>& add) {
    auto tree = w.program_tree(w.dir / "unsafe", "0.1.24");
    add(tree);
    std::vector<std::string> extra = {"--sort=name"};
    if (!transform_from.empty())
      extra.insert(extra.end(), {"--transform", "s," + transform_from + "," + transform_to + ",", "-P"});
    return w.archive_of(tree, extra);
  };
  // Links (name, target), each with the folders it sits in.
  auto with_links = [&](UpdaterWorld& w, std::vector<std::pair<std::string, std::string>> links) {
    // Take "a/up" to ".." and "z" to "a/up/..". Read as text, z's target shrinks to "a", which is
    // inside. Followed on disk, a/up is the top of the tree and the next ".." is its parent,
    // versions. A check of each target's text alone would therefore pass both links.
    return with_entry(w, "", "", [&](const fs::path& t) {
      for (const auto& [name, target] : links) {
        // A link in a subfolder needs that folder first; for a name such as "z" the parent is the
        // tree itself and this does nothing.
        fs::create_directories((t / name).parent_path());
        fs::create_symlink(target, t / name);
      }
    });
  };
  const std::vector<Case> cases = {
      {"a name with ..",
       [&](UpdaterWorld& w) {
         return with_entry(w, "./escape", "../x", [](const fs::path& t) { testing::write_text(t / "escape", "x"); });
       }},
      {"an absolute name",
       [&](UpdaterWorld& w) {
         // The name points into this world's own temporary folder, so a file that did get written
         // would be noticed by expect_install_refused and removed with the world.
         auto target = (w.dir / "outside").string();
         return with_entry(w, "./escape", target, [](const fs::path& t) { testing::write_text(t / "escape", "x"); });
       }},
      {"a link out of the tree",
       [&](UpdaterWorld& w) {
         // From bin, the first ".." is the tree, the second versions and the third the install
         // root, so the link leaves the tree by two levels.
         return with_entry(w, "", "", [&](const fs::path& t) { fs::create_symlink("../../..", t / "bin/up"); });
       }},
      {"an absolute link",
       [&](UpdaterWorld& w) {
         return with_entry(w, "", "", [&](const fs::path& t) { fs::create_symlink("/etc", t / "etc"); });
       }},
      {"a set-id program",
       [&](UpdaterWorld& w) {
         // The 4 in front is the set-user-id bit; the rest, 755, is an ordinary program mode.
         return with_entry(w, "", "", [&](const fs::path& t) { ::chmod((t / "bin/corvinex").c_str(), 04755); });
       }},
      {"a fifo",
       [&](UpdaterWorld& w) { return with_entry(w, "", "", [&](const fs::path& t) { ::mkfifo((t / "pipe").c_str(), 0644); }); }},
      {"no program", [&](UpdaterWorld& w) {
         return with_entry(w, "", "", [&](const fs::path& t) { fs::remove(t / "bin/corvinex"); });
       }},
      // Each link of a chain stays inside by itself; together they reach ROOT/versions.
      {"a chain of links, the inner one first",
       [&](UpdaterWorld& w) { return with_links(w, {{"a/up", ".."}, {"z", "a/up/.."}}); }},
      {"a chain of links, the outer one first",
       [&](UpdaterWorld& w) { return with_links(w, {{"z/up", ".."}, {"a", "z/up/.."}}); }},
      {"a chain of links to a name that does not exist",
       [&](UpdaterWorld& w) { return with_links(w, {{"a/up", ".."}, {"z", "a/up/../elsewhere"}}); }},
      // A hard link to a link is the same link in a place where its target means something else.
      {"a hard link to a link",
       [&](UpdaterWorld& w) {
         return with_entry(w, "", "", [&](const fs::path& t) {
           fs::create_directories(t / "deep/er");
           // From deep/er, "../.." is the top of the tree, so this link stays inside. The same
           // link under the name l2 sits at the top, where "../.." means the folder above
           // versions.
           fs::create_symlink("../..", t / "deep/er/l");
           // Sorted by name, deep/er/l is packed first, so tar stores l2 as a hard link to an
           // entry that is itself a symbolic link.
           fs::create_hard_link(t / "deep/er/l", t / "l2");
         });
       }},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.run_loop();
    expect_install_refused(world, c.archive(world), "The update archive", c.name);
  }
}

TEST(Updater, AnArchiveUnpackingPastTheLimitIsRefusedBeforeItIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> add;
  };
  const std::vector<Case> cases = {
      // 1 MiB of limit; the archive itself is a few kilobytes.
      {"one file of zeros past the limit",
       [](const fs::path& t) { testing::write_text(t / "zeros", std::string(std::size_t{4} << 20, '\0')); }},
      {"many empty files, each counted one block",
       [](const fs::path& t) {
         // The 300 files add up to 0 bytes of content, so a sum of file sizes would not reach the
         // limit of 1,048,576. Counted at one block each they do: with blocks of 4096 bytes, 300
         // files make 1,228,800.
         fs::create_directory(t / "empty");
         for (int i = 0; i < 300; ++i) testing::write_text(t / "empty" / std::to_string(i), "");
       }},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.options->unpack_limit = std::uint64_t{1} << 20;
    world.run_loop();
    auto tree = world.program_tree(world.dir / "bomb", "0.1.24");
    c.add(tree);
    auto archive = world.archive_of(tree, {"--sort=name"});
    // Shows that the packed size is far below the limit, so the refusal must come from counting
    // what the archive unpacks to.
    EXPECT_LT(archive.size(), std::size_t{64} << 10) << c.name;
    expect_install_refused(world, archive, "The update archive unpacks to more than Corvinex allows.",
                           c.name);
  }
}

TEST(Updater, ANewTreeTakesTheModeOfItsArchivesTopEntry) {
  struct Case {
    const char* name;
    std::optional<fs::perms> top;  // none: an archive without a top entry
    fs::perms expected;
  };
  using P = fs::perms;
  // Group and others lose write, then the owner gets full rights: 0777 becomes 0755, 0750 stays as
  // it is, and 0500 becomes 0700. Without a top entry there is no mode to take and 0755 is used.
  const std::vector<Case> cases = {
      {"0755", P(0755), P(0755)},
      {"0750", P(0750), P(0750)},
      {"0777: no write for anyone but the owner", P(0777), P(0755)},
      {"0500: the owner keeps full rights", P(0500), P(0700)},
      {"no top entry", std::nullopt, P(0755)},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.run_loop();
    auto tree = world.program_tree(world.dir / "release", "0.1.24");
    // Links that stay inside, also through each other, are kept.
    fs::create_directory(tree / "sub");
    // sub/up leads back to the top of the tree, so version-link, going through it, reaches
    // VERSION. This is the allowed counterpart of the refused chains: the check has to follow
    // links, not forbid them.
    fs::create_symlink("..", tree / "sub/up");
    fs::create_symlink("sub/up/VERSION", tree / "version-link");
    std::string archive;
    if (c.top) {
      // The mode is set just for the packing and put back afterwards; a folder left at 0500 could
      // not be emptied by an owner who is not root.
      fs::permissions(tree, *c.top);
      archive = world.archive_of(tree, {"--sort=name"});
      fs::permissions(tree, P(0755));
    } else {
      // Naming the members instead of "." leaves out the entry for the tree's own folder.
      archive = world.archive_of(tree, {"--sort=name"}, {"bin", "sub", "VERSION", "version-link"});
    }
    world.publish("0.1.24", archive, world.sign(archive, {"-t", "version:0.1.24"}));
    world.dialogs->answer(0);  // Later
    world.await(check(world.app, true));
    ASSERT_EQ(held_version(world.app), "0.1.24") << c.name;
    quit(world.app);
    expect_quit_after_install(world);
    EXPECT_EQ(fs::status(world.root / "versions/0.1.24").permissions(), c.expected) << c.name;
    EXPECT_EQ(testing::read_text(world.root / "current/version-link"), "0.1.24\n") << c.name;
  }
}

TEST(Updater, ADrippingServerEndsTheCheckAtItsDeadline) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a dripping feed", "/latest.json", "The update server took too long to answer."},
      {"a dripping download", "/v/0.1.24.tar.gz", "The update download took too long."},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    // The idle limit (2 s) never fires: a byte comes every half second. Only the dripping part gets the short
    // deadline, so that a loaded machine's slow answer to the other part is not taken for a dripping one.
    if (c.path == "/latest.json")
      world.options->feed_deadline = std::chrono::seconds(2);
    else
      world.options->archive_deadline_floor = std::chrono::seconds(2);
    world.run_loop();
    world.publish("0.1.24");
    {
      // The server's thread reads the replies under this mutex. The drip is added after publish,
      // which stores new replies without one; for the same reason the later publish ends the
      // dripping.
      std::lock_guard lock(world.mutex);
      world.replies[c.path].drip = std::chrono::milliseconds(500);
    }
    auto started = std::chrono::steady_clock::now();
    // At two bytes a second an answer of 400 bytes would take 200 s, and the idle limit would not
    // stop it. The deadline is 2 s; the 10 s below leave room for a slow machine, and the 30 s
    // here keep a hanging check from blocking the test for longer.
    world.await(check(world.app, true), std::chrono::seconds(30));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    ASSERT_TRUE(world.dialogs->wait_shown(1)) << c.name;
    EXPECT_EQ(world.alerts(), std::vector{ok_alert("Software Update", kCouldNotCheck + c.message)}) << c.name;
    EXPECT_EQ(held_version(world.app), std::nullopt) << c.name;

    // The check has ended: the next one runs and, served whole, downloads the update. Its deadlines are
    // the usual ones again, so that a loaded machine's slow download is not taken for a dripping one.
    const Options usual;
    world.options->feed_deadline = usual.feed_deadline;
    world.options->archive_deadline_floor = usual.archive_deadline_floor;
    world.publish("0.1.24");
    world.dialogs->answer(0);
    world.await(check(world.app, true));
    ASSERT_TRUE(world.dialogs->wait_shown(2)) << c.name;
    EXPECT_EQ(world.alerts().back(), offer_alert("0.1.24")) << c.name;
  }
}

TEST(Updater, ATreeOfAnotherLayoutFailsClearlyAndChangesNothing) {
  UpdaterWorld world;
  world.run_loop();
  auto build_tree = world.program_tree(world.dir / "build", "0.1.23");
  // The program now sits in build/bin, with no versions folder or `current` link above it. The
  // check does not look at this: the update is still downloaded and offered, and the failure comes
  // with the install, as the second alert.
  world.options->executable = build_tree / "bin/corvinex";
  world.publish("0.1.24");
  world.dialogs->answer(1);
  world.await(check(world.app, true));
  ASSERT_TRUE(world.dialogs->wait_shown(2));
  EXPECT_EQ(world.alerts().back(),
            ok_alert("Software Update",
                     "Corvinex couldn't install the update.\n\nCorvinex can't update itself here. Install it from a "
                     "release archive into a folder of your own to get updates."));
  EXPECT_EQ(world.current(), "versions/0.1.23");
  EXPECT_EQ(world.trees(), std::vector<std::string>{"0.1.23"});
}

TEST(Updater, RefusedSignaturesHoldNothingAsMinisignAgrees) {
  struct Case {
    const char* name;
    // The archive served and the signature published for it.
    std::function<std::pair<std::string, std::string>(UpdaterWorld&, const std::string& archive)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one flipped byte",
       [](UpdaterWorld& w, const std::string& a) {
         std::string flipped = a;
         // Flipped in a copy while the signature is made for the untouched archive. The length
         // stays the same, so the size check passes and the signature check has to catch it.
         flipped[flipped.size() / 2] ^= 0x01;
         return std::pair{flipped, w.sign(a, {"-t", "version:0.1.24"})};
       },
       "The update signature is not valid."},
      {"another key",
       [](UpdaterWorld& w, const std::string& a) {
         testing::MinisignKey other(w.dir / "other", "other");
         auto file = w.dir / "other.tar.gz";
         testing::write_text(file, a);
         // The version token is right and the signature is good in itself, so the key is the one
         // thing wrong.
         return std::pair{a, other.sign(file, {"-t", "version:0.1.24"})};
       },
       "The update was signed with another key."},
      {"no version token", [](UpdaterWorld& w, const std::string& a) { return std::pair{a, w.sign(a, {"-t", "release"})}; },
       kUnsignedVersionMessage},
      {"another version's token",
       [](UpdaterWorld& w, const std::string& a) { return std::pair{a, w.sign(a, {"-t", "version:0.1.25"})}; },
       "The update signature was made for version 0.1.25, not 0.1.24."},
  };
  for (const auto& c : cases) {
    UpdaterWorld world;
    world.run_loop();
    auto [archive, signature] = c.make(world, world.release_archive("0.1.24"));
    world.publish("0.1.24", archive, signature);
    auto file = world.dir / "served.tar.gz";
    testing::write_text(file, archive);
    // minisign reads the trusted comment but does not compare versions: only the first two are its refusals.
    bool minisign_refuses = c.message.find("version") == std::string::npos;
    // Cross-checks the expectations with the real tool. Whether minisign should refuse is read
    // from the message: those with the word "version" are for archives it accepts. Rewording a
    // message can therefore change what is expected here.
    EXPECT_EQ(world.key.accepts(file, signature), !minisign_refuses) << c.name;
    world.await(check(world.app, true));
    ASSERT_TRUE(world.dialogs->wait_shown(1)) << c.name;
    EXPECT_EQ(world.alerts(), std::vector{ok_alert("Software Update", kCouldNotCheck + c.message)}) << c.name;
    EXPECT_EQ(held_version(world.app), std::nullopt) << c.name;
  }
}

TEST(Updater, AnOlderFindNeverReplacesTheHeldUpdate) {
  UpdaterWorld world;
  world.run_loop();
  world.publish("0.1.25");
  world.dialogs->answer(0);
  world.await(check(world.app, true));
  ASSERT_EQ(held_version(world.app), "0.1.25");
  // The feed now names the older version. The newer one stays held and is offered again without a
  // second download, as the list of requests at the end shows.
  world.publish("0.1.24");
  world.dialogs->answer(0);
  world.await(check(world.app, true));
  ASSERT_TRUE(world.dialogs->wait_shown(2));
  EXPECT_EQ(world.alerts().back(), offer_alert("0.1.25"));
  EXPECT_EQ(held_version(world.app), "0.1.25");
  EXPECT_EQ(world.archive_requests(), std::vector<std::string>{"/v/0.1.25.tar.gz"});
}

TEST(Updater, ABackgroundOfferWaitsForTheMainWindowAndLaterSilencesIt) {
  UpdaterWorld world;
  // Set before the loop starts, so the first background check already finds the window without
  // focus.
  world.main->set_focused(false);
  world.run_loop();
  world.publish("0.1.24");
  ::testing::internal::CaptureStderr();
  // Starts the scheduled checks. The fixture has the first one run after 50 ms and the next an
  // hour later, so no other scheduled check gets in the way.
  start(world.app);
  ASSERT_TRUE(comes_true([&] { return !world.app.notifications().empty(); }));
  auto shown = world.app.notifications().front();
  EXPECT_EQ(shown.title, "Corvinex 0.1.24 is ready");
  EXPECT_EQ(shown.body, "Restart Corvinex to update.");
  // Waiting offers look at the window every 50 ms, so 300 ms cover several looks, each of which
  // must leave the alert unshown.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(world.alerts().empty());
  // Queued before the window gets focus, because the alert can appear at the very next look.
  world.dialogs->answer(0);  // Later
  world.main->set_focused(true);
  ASSERT_TRUE(world.dialogs->wait_shown(1));
  EXPECT_EQ(world.alerts(), std::vector{offer_alert("0.1.24")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Update 0.1.24 found; downloading\nUpdate 0.1.24 downloaded and verified\n");

  // A background check that finds the declined version again shows nothing; an interactive one offers it.
  world.await(check(world.app, false));
  // There is no event to wait for when nothing should happen, so the test allows time for a wrong
  // alert and then counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(world.alerts().size(), 1u);
  world.dialogs->answer(0);
  world.await(check(world.app, true));
  ASSERT_TRUE(world.dialogs->wait_shown(2));
  EXPECT_EQ(world.alerts().back(), offer_alert("0.1.24"));
  // All three checks found the same version, and the archive was fetched once: the later two used
  // the update already held.
  EXPECT_EQ(world.archive_requests().size(), 1u);
}

TEST(Updater, AQuitDuringAnInstallIsHeldBackThenCarriedOutWithoutRelaunch) {
  UpdaterWorld world;
  std::promise<void> reached;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  // Stops the install just before it begins: `reached` tells the test it got there, and the
  // install then waits for `go`. The hook may run once only, as setting a promise a second time
  // throws.
  world.options->before_install = [&reached, go_future] {
    reached.set_value();
    go_future.wait();
  };
  world.run_loop();
  world.publish("0.1.24");
  world.dialogs->answer(1);  // Restart Now
  // Spawned and not awaited, so that this thread stays free to quit, to check again and to release
  // the hook.
  world.runtime->spawn(check(world.app, true));
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  quit(world.app);
  world.app.request_exit(7);  // a second quit is held back as well and keeps the first code
  world.app.flush();
  // Gives a quit that was wrongly let through the time to end the loop before running() is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(world.running());
  // An interactive check meanwhile reports the install.
  world.runtime->spawn(check(world.app, true));
  ASSERT_TRUE(world.dialogs->wait_shown(2));
  EXPECT_EQ(world.alerts().back(),
            ok_alert("Software Update", "Corvinex is installing an update and restarts when it's done."));
  // The install now finishes and the held quit is carried out. The helper expects code 0, so the 7
  // of the second quit must be gone, and no relaunch, though Restart Now was chosen.
  go.set_value();
  expect_quit_after_install(world);
}

TEST(Updater, AnInstallKilledAnywhereLeavesCurrentOnAWholeTree) {
  UpdaterWorld world;
  auto tree = world.program_tree(world.dir / "big", "0.1.24");
  // 300 files of 8 KiB, about 2.4 MB, make unpacking last long enough to be interrupted midway.
  // Each is filled with one letter chosen by its number, so a file cut short or mixed up can be
  // recognised.
  for (int i = 0; i < 300; ++i) testing::write_text(tree / "lib" / ("part-" + std::to_string(i)), std::string(8192, 'a' + i % 26));
  const std::string archive = world.archive_of(tree);
  const Release release{"0.1.24", world.origin() + "/v/0.1.24.tar.gz", archive.size(),
                        world.sign(archive, {"-t", "version:0.1.24"})};
  auto facility = Facility::make(world.options->settings, "0.1.23");
  ASSERT_TRUE(facility);
  const Options& options = *world.options;
  int switched = 0;
  for (int round = 0; round < 24; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child installs on the real folders and leaves through _exit, so it does not tear down
    // the server and temporary folders it shares with the parent.
    if (child == 0) ::_exit(install(options, *facility, release, archive) ? 0 : 1);
    // The last round runs to its end.
    if (round < 23) {
      // The kill comes 0 ms after the fork in the first round and 88 ms in round 22, in steps of 4
      // ms, which spreads the interruptions over the course of the install.
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 4));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::string current = world.current();
    // current() gives an empty string when the link is missing, so this also fails if a kill lands
    // between removing an old link and making a new one.
    ASSERT_TRUE(current == "versions/0.1.23" || current == "versions/0.1.24") << current;
    std::string version = current.substr(current.find('/') + 1);
    EXPECT_EQ(testing::read_text(world.root / "current/VERSION"), version + "\n");
    EXPECT_TRUE(fs::is_regular_file(world.root / "current/bin/corvinex"));
    if (version == "0.1.24") {
      ++switched;
      // The last file by number must be complete: 299 % 26 is 13, so it holds 8192 times the
      // letter n.
      EXPECT_EQ(testing::read_text(world.root / "current/lib/part-299"), std::string(8192, 'a' + 299 % 26));
      // Puts the link back so that the next round starts from 0.1.23 again. It has to happen
      // before the clearing below, which keeps the current tree and would otherwise remove 0.1.23.
      fs::remove(world.root / "current");
      fs::create_directory_symlink("versions/0.1.23", world.root / "current");
    }
    // What the next start clears: staging folders and trees other than the current one.
    remove_stale(*options.executable);
    EXPECT_EQ(world.trees(), std::vector<std::string>{"0.1.23"});
  }
  // The last round is not killed, so at least one install must have switched the link; without
  // this the loop could pass with installs that do nothing.
  EXPECT_GT(switched, 0);
}

// The release of 0.1.24 as `install` takes it: the archive with its signature, and the facility that checks
// it.
struct DirectInstall {
  Release release;
  std::string archive;
  std::optional<Facility> facility;
  // Members are initialised in the order they are declared. `release` comes first and reads the
  // size and signature from `bytes`; `archive` then moves them away. Declaring `archive` before
  // `release` would measure and sign an emptied string.
  DirectInstall(UpdaterWorld& world, std::string bytes)
      : release{"0.1.24", world.origin() + "/v/0.1.24.tar.gz", bytes.size(),
                world.sign(bytes, {"-t", "version:0.1.24"})},
        archive(std::move(bytes)) {
    auto made = Facility::make(world.options->settings, "0.1.23");
    EXPECT_TRUE(made);
    if (made) facility.emplace(std::move(*made));
  }
  // Goes straight to the install, with no feed, offer or event loop, so a test gets its error as a
  // value. The facility must have been made.
  Result<void> run(const Options& options) const { return install(options, *facility, release, archive); }
};

TEST(Updater, EveryFolderAndFileOfANewTreeLosesGroupAndOtherWrite) {
  UpdaterWorld world;
  auto tree = world.program_tree(world.dir / "loose", "0.1.24");
  testing::write_text(tree / "share/deep/page.html", "<p>page</p>\n");
  // Only the file is given to tar below, so the archive has no entry for implied or implied/inner
  // and unpacking has to create both folders itself.
  testing::write_text(tree / "implied/inner/file", "made below folders the archive does not hold\n");
  fs::create_symlink("deep/page.html", tree / "share/page-link");
  using P = fs::perms;
  for (const auto& [name, mode] : std::vector<std::pair<std::string, P>>{{"bin", P(0777)},
                                                                         {"bin/corvinex", P(0777)},
                                                                         {"share", P(0775)},
                                                                         {"share/deep", P(0757)},
                                                                         {"share/deep/page.html", P(0666)},
                                                                         {"VERSION", P(0646)},
                                                                         {"implied/inner/file", P(0662)},
                                                                         {".", P(0777)}})
    fs::permissions(tree / name, mode);
  // --no-recursion packs just the names listed. Otherwise "." would bring in the whole tree,
  // including the two folders that are meant to be absent.
  const DirectInstall direct(
      world, world.archive_of(tree, {"--no-recursion"},
                              {".", "bin", "bin/corvinex", "share", "share/deep", "share/deep/page.html",
                               "share/page-link", "VERSION", "implied/inner/file"}));
  // Whatever this process's umask, which libarchive applies to the folders it makes on its own.
  const mode_t umask_was = ::umask(0);
  // The result is kept and the umask put back before anything is asserted, because a failed ASSERT
  // leaves the test at once and later tests would run with umask 0.
  auto done = direct.run(*world.options);
  ::umask(umask_was);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(world.current(), "versions/0.1.24");
  const fs::path installed = world.root / "versions/0.1.24";
  EXPECT_EQ(testing::shared_writable(installed), std::vector<std::string>{});
  EXPECT_EQ(fs::status(installed).permissions(), P(0755));
  EXPECT_EQ(fs::status(installed / "bin").permissions(), P(0755));
  EXPECT_EQ(fs::status(installed / "bin/corvinex").permissions(), P(0755));
  EXPECT_EQ(fs::status(installed / "share/deep").permissions(), P(0755));
  EXPECT_EQ(fs::status(installed / "share/deep/page.html").permissions(), P(0644));
  EXPECT_EQ(testing::read_text(installed / "share/page-link"), "<p>page</p>\n");
  EXPECT_TRUE(fs::is_directory(installed / "implied/inner"));
}

TEST(Updater, ATreeAProgramRunsFromIsNeitherReplacedNorRemoved) {
  UpdaterWorld world;
  // 0.1.24 left from before, and a program of it still running.
  const fs::path left = world.root / "versions/0.1.24";
  world.make_tree("0.1.24");
  // The script is replaced by a real binary: a running script counts as its shell, so no process
  // would be running this file. It is removed first because copy_file fails when the target
  // exists.
  fs::remove(left / "bin/corvinex");
  fs::copy_file("/bin/sleep", left / "bin/corvinex");
  struct stat was {};
  ASSERT_EQ(::stat((left / "bin/corvinex").c_str(), &was), 0);
  testing::RunningProgram program({(left / "bin/corvinex").string(), "300"});
  // A child just forked still runs the test's own program, so the test waits until the file in the
  // tree is the one being run.
  ASSERT_TRUE(comes_true([&] { return program.runs(left / "bin/corvinex"); }));

  const DirectInstall direct(world, world.release_archive("0.1.24"));
  auto done = direct.run(*world.options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "The update could not replace an earlier copy of 0.1.24: a program is running from it.");
  EXPECT_EQ(world.current(), "versions/0.1.23");
  EXPECT_EQ(world.trees(), (std::vector<std::string>{"0.1.23", "0.1.24"}));
  struct stat now {};
  ASSERT_EQ(::stat((left / "bin/corvinex").c_str(), &now), 0);
  // The same inode number means the same file, not a new one put in its place under the same name.
  EXPECT_EQ(now.st_ino, was.st_ino);
  // Nor does the next start clear it away while the program runs.
  remove_stale(*world.options->executable);
  EXPECT_EQ(world.trees(), (std::vector<std::string>{"0.1.23", "0.1.24"}));

  // Once it has ended, the next start clears it and the install goes through.
  program.stop();
  remove_stale(*world.options->executable);
  EXPECT_EQ(world.trees(), std::vector<std::string>{"0.1.23"});
  done = direct.run(*world.options);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(world.current(), "versions/0.1.24");
  EXPECT_EQ(testing::read_text(world.root / "current/VERSION"), "0.1.24\n");
}

// A release of 0.1.24 whose archive holds a folder of mode 0555 with a folder of mode 0555 and a file in
// it; for `refused`, also a link out of the tree after them, which stops the install once they are unpacked.
std::string locked_release(UpdaterWorld& world, bool refused) {
  auto tree = world.program_tree(world.dir / (refused ? "locked-refused" : "locked"), "0.1.24");
  // The file is written before the modes are set, since an owner who is not root cannot add
  // anything to a folder of mode 0555. The two variants use different folders for the same reason:
  // both are made in one world.
  testing::write_text(tree / "a-locked/inner/file", "read-only\n");
  // With entries sorted by name, "zz-out" comes after a-locked, so the read-only folders are
  // already on disk when the install is refused and has to clean up.
  if (refused) fs::create_symlink("/etc/passwd", tree / "zz-out");
  fs::permissions(tree / "a-locked/inner", fs::perms(0555));
  fs::permissions(tree / "a-locked", fs::perms(0555));
  return world.archive_of(tree, {"--sort=name"});
}

// What an install before this one could leave: a folder of mode 0555 holding a file.
void leave_locked(const fs::path& tree) {
  testing::write_text(tree / "locked/file", "left\n");
  fs::permissions(tree / "locked", fs::perms(0555));
}

// Gives the install tree to nobody, and lets nobody through the folders above it.
void give_to_nobody(UpdaterWorld& world) {
  // Nobody needs search permission on the world's folder to reach the install tree inside it.
  ASSERT_EQ(::chmod(world.dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(testing::chown_nobody(world.root.string()));
  // The iterator lists what is below the root but not the root itself, which is why that is given
  // away separately above.
  for (const auto& entry : fs::recursive_directory_iterator(world.root))
    ASSERT_TRUE(testing::chown_nobody(entry.path().string())) << entry.path();
}

// Runs `body` in a child, as nobody when `unprivileged`, its standard error kept in `err`.
std::string in_child(bool unprivileged, const fs::path& err, const std::function<std::string()>& body) {
  testing::write_text(err, "");
  // The file belongs to the test's user, so nobody needs the open mode to write to it.
  EXPECT_EQ(::chmod(err.c_str(), 0666), 0);
  auto with_err = [&]() -> std::string {
    // O_TRUNC empties the file for each child, so afterwards it holds the messages of the last run
    // alone.
    const int fd = ::open(err.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    // The text matches none of the results the tests expect, so a child that could not be set up
    // fails the comparison and shows why.
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return "child failed: standard error";
    return body();
  };
  return unprivileged ? testing::run_as_nobody(with_err) : testing::run_in_child(with_err);
}

// Root removes a read-only folder's content regardless; the owner of the install, when not root, must first
// open the folder up. Both are run.
TEST(Updater, ReadOnlyFoldersOfARefusedOrAReplacedReleaseAreClearedAway) {
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as nobody" : "as the test's user");
    UpdaterWorld world;
    // Left by installs of an earlier program: a staging folder and a tree no longer current.
    leave_locked(world.root / "versions/.staging-left");
    leave_locked(world.root / "versions/0.1.22");
    const DirectInstall refused(world, locked_release(world, true));
    const DirectInstall installed(world, locked_release(world, false));
    // Given away after the leftovers are in place, so they belong to nobody as well, as they would
    // if nobody had installed them.
    if (unprivileged) give_to_nobody(world);
    const fs::path err = world.dir / "err";
    auto run = [&](const DirectInstall& direct) {
      return in_child(unprivileged, err, [&] {
        auto done = direct.run(*world.options);
        return done ? std::string("installed") : done.error();
      });
    };

    EXPECT_EQ(run(refused), "The update archive holds an entry that is not allowed.");
    // The refused install removed its own staging folder, read-only content included. The older
    // leftovers stay, as clearing them is left to the next start.
    EXPECT_EQ(world.trees(), (std::vector<std::string>{".staging-left", "0.1.22", "0.1.23"}));
    EXPECT_EQ(run(installed), "installed");
    EXPECT_EQ(testing::read_text(err), "");
    ASSERT_EQ(world.current(), "versions/0.1.24");
    const fs::path tree = world.root / "versions/0.1.24";
    // The owner's write permission is added to what the archive says: 0555 becomes 0755. That also
    // lets a later start empty these folders without being root.
    EXPECT_EQ(fs::status(tree / "a-locked").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(tree / "a-locked/inner").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(tree / "a-locked/inner/file").permissions(), fs::perms(0644));

    // An update past 0.1.24 leaves it neither current nor running: the next start clears it with the rest.
    fs::remove(world.root / "current");
    fs::create_directory_symlink("versions/0.1.23", world.root / "current");
    EXPECT_EQ(in_child(unprivileged, err,
                       [&] {
                         remove_stale(*world.options->executable);
                         return std::string("cleared");
                       }),
              "cleared");
    EXPECT_EQ(world.trees(), std::vector<std::string>{"0.1.23"});
    EXPECT_EQ(testing::read_text(err), "");
  }
}

TEST(Updater, ARemovalThatFailsNamesWhatStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  UpdaterWorld world;
  const fs::path stale = world.root / "versions/0.1.22";
  world.make_tree("0.1.22");
  give_to_nobody(world);
  // A folder nobody may not change, inside a tree of nobody's.
  ASSERT_TRUE(testing::make_folder_of((stale / "theirs").string(), 0755, 0));
  // Made after the tree was given away, so this folder and its file stay with root. Nobody owns
  // everything around them but can neither empty the folder nor change its mode.
  testing::write_text(stale / "theirs/file", "root's\n");
  const fs::path err = world.dir / "err";
  EXPECT_EQ(in_child(true, err,
                     [&] {
                       remove_stale(*world.options->executable);
                       return std::string("cleared");
                     }),
            "cleared");
  // The message names the whole tree that stays, not the folder inside it that could not be
  // removed.
  EXPECT_EQ(testing::read_text(err), "Couldn't remove " + stale.string() + "\n");
  EXPECT_EQ(world.trees(), (std::vector<std::string>{"0.1.22", "0.1.23"}));
  // One entry that cannot be removed does not stop the rest from going: VERSION is gone though the
  // tree itself is still listed.
  EXPECT_FALSE(fs::exists(stale / "VERSION"));
}

TEST(Updater, ExitStatusesOfARealChild) {
  struct Case {
    std::int32_t code;
    int status;
  };
  // Codes from 0 to 255 pass through unchanged, apart from the restart code, which becomes 0.
  // Values outside that range become 1, so that 256 is not cut down to a 0 that looks like
  // success.
  for (const auto& c : std::vector<Case>{{kRestartCode, 0}, {0, 0}, {3, 3}, {255, 255}, {256, 1}, {-1, 1}}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(process_status(c.code));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.code;
  }
}

}  // namespace
}  // namespace corvinex::updater
