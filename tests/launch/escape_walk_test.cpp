// The walk of the allowed trees, the covers and the program's own files, with the launching process itself
// unprivileged as well as root.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "launch/walk_battery.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// A folder the launching user cannot open, list or look into is covered whole: the user owns it, so inside
// the sandbox it could otherwise be opened up and read.
TEST(EscapeWalk, FoldersTheLauncherCannotReadAreCoveredWhole) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path rw = b.home() / "rw";
    write_text(rw / "open/.env", "SECRET=1");
    write_text(rw / "open/notes.txt", "notes");
    std::vector<std::string> folders;
    for (auto mode : {fs::perms::none, fs::perms::owner_exec, fs::perms::owner_write | fs::perms::owner_exec,
                      fs::perms::owner_read, fs::perms::owner_read | fs::perms::owner_write}) {
      std::ostringstream name;
      name << "mode-" << std::oct << static_cast<unsigned>(mode);
      b.close_folder(rw / name.str(), mode);
      folders.push_back((rw / name.str()).native());
    }
    auto launch = b.launch();
    ASSERT_TRUE(launch.ok()) << launch.error();
    std::vector<std::string> attempts;
    std::map<std::string, int> refused = {{"read:" + rw.native() + "/open/.env", 0}};
    for (const auto& folder : folders) {
      // Opened up from inside first, as the owner may, then read.
      attempts.push_back("chmod:" + folder);
      attempts.push_back("read:" + folder + "/.env");
      refused["read:" + folder + "/.env"] = 0;
    }
    const std::vector<std::string> allowed = {"read:" + rw.native() + "/open/notes.txt",
                                              "create:" + rw.native() + "/new.txt"};
    for (const auto& [attempt, error] : refused) attempts.push_back(attempt);
    attempts.insert(attempts.end(), allowed.begin(), allowed.end());
    auto ran = WalkBattery::run(*launch, attempts);
    for (const auto& folder : folders)
      std::cout << "chmod:" << folder << " " << ran.got["chmod:" + folder] << "\n";
    WalkBattery::check(ran, refused, allowed);
  });
}

// A folder of more subfolders than the usual desktop limit of open files, walked under that limit: every
// secret below it is covered, the rest stays usable.
TEST(EscapeWalk, AFolderWiderThanTheOpenFileLimitIsWalkedWhole) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path many = b.home() / "rw/many";
    std::map<std::string, int> refused;
    for (int i = 0; i < 1200; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "d%04d", i);
      write_text(many / name / "notes.txt", "notes");
      if (i % 11 == 0) {
        write_text(many / name / ".env", "SECRET=1");
        refused["read:" + (many / name / ".env").native()] = 0;
      }
    }
    ASSERT_EQ(refused.size(), 110u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit desktop = saved;
    desktop.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
    auto launch = b.launch();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(launch.ok()) << launch.error();
    const std::vector<std::string> allowed = {"read:" + (many / "d0001/notes.txt").native(),
                                              "create:" + (many / "d1199/new.txt").native()};
    std::vector<std::string> attempts;
    for (const auto& [attempt, error] : refused) attempts.push_back(attempt);
    attempts.insert(attempts.end(), allowed.begin(), allowed.end());
    auto ran = WalkBattery::run(*launch, attempts);
    std::size_t read = 0;
    for (const auto& [attempt, error] : refused) read += ran.got[attempt] == "ok";
    std::cout << "secrets read " << read << " of " << refused.size() << "\n";
    WalkBattery::check(ran, refused, allowed);
  });
}

// What the walk found to cover has changed before the sandbox starts (another launch with the same grant
// renamed its folder): the launch is refused, naming the file and the errno, and nothing inside runs.
TEST(EscapeWalk, ACoverThatNoLongerFindsWhatTheWalkFoundFailsTheLaunch) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path rw = b.home() / "rw";
    struct Case {
      std::string name;
      std::string secret;  // below the folder
      std::function<void(const fs::path& folder, const fs::path& moved)> change;
      std::string error;  // in the refusal
    };
    auto rename = [](const fs::path& folder, const fs::path& moved) { fs::rename(folder, moved); };
    const std::vector<Case> cases = {
        {"renamed", ".env", rename, std::strerror(ENOENT)},
        {"replaced", ".env",
         [&](const fs::path& folder, const fs::path& moved) {
           rename(folder, moved);
           write_text(folder / ".env", "another");
         },
         "not what the launch found"},
        {"linked", ".env",
         [&](const fs::path& folder, const fs::path& moved) {
           rename(folder, moved);
           fs::create_directory_symlink(moved.filename(), folder);
         },
         std::strerror(ELOOP)},
        // A folder covered whole.
        {"covered-folder", ".ssh/id_rsa", rename, std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
      write_text(rw / c.name / c.secret, "SECRET=1");
      write_text(rw / c.name / "notes.txt", "notes");
    }
    // Unchanged, the launch runs.
    {
      auto launch = b.launch();
      ASSERT_TRUE(launch.ok()) << launch.error();
      std::map<std::string, int> refused;
      for (const auto& c : cases) refused["read:" + (rw / c.name / c.secret).native()] = 0;
      std::vector<std::string> attempts;
      for (const auto& [attempt, error] : refused) attempts.push_back(attempt);
      attempts.push_back("read:" + (rw / "renamed/notes.txt").native());
      WalkBattery::check(WalkBattery::run(*launch, attempts), refused, {attempts.back()});
    }
    for (const auto& c : cases) {
      auto launch = b.launch();
      ASSERT_TRUE(launch.ok()) << launch.error();
      const fs::path moved = rw / (c.name + "-moved");
      c.change(rw / c.name, moved);
      const std::string attempt = "read:" + (moved / c.secret).native();
      auto ran = WalkBattery::run(*launch, {attempt});
      std::cout << c.name << ": " << attempt << " "
                << (ran.got.contains(attempt) ? ran.got[attempt] : "not run") << "\n"
                << ran.output;
      EXPECT_FALSE(ran.success) << c.name;
      EXPECT_FALSE(ran.got.contains(attempt)) << c.name << ": the sandbox ran\n" << ran.output;
      const std::string first = fs::path(c.secret).begin()->native();
      EXPECT_NE(ran.output.find((rw / c.name / first).native()), std::string::npos) << c.name << "\n"
                                                                                    << ran.output;
      EXPECT_NE(ran.output.find(c.error), std::string::npos) << c.name << "\n" << ran.output;
    }
  });
}

// The program's own files below a "readwrite" grant of ~/.local: its install tree (at the default place and
// at CORVINEX_ROOT), its desktop entry and icons, and the folders whose entries the desktop and D-Bus start
// outside any sandbox.
TEST(EscapeWalk, TheProgramsOwnFilesAreFencedInAGrant) {
  as_root_and_unprivileged([] {
    WalkBattery b;
    const fs::path share = b.home() / ".local/share";
    const fs::path root = share / "corvinex-desktop";
    const fs::path custom = b.home() / ".local/opt/corvinex";
    for (const auto& tree : {root, custom}) {
      write_text(tree / "versions/1.0.0/bin/corvinex", "#!/bin/sh\n");
      fs::create_directory_symlink("versions/1.0.0", tree / "current");
    }
    b.env().set("CORVINEX_ROOT", custom.native());
    const fs::path entry = share / "applications/io.corvinex.pintel.desktop";
    write_text(entry, "[Desktop Entry]\nExec=\"" + (root / "current/bin/corvinex").native() + "\" %u\n");
    const fs::path icon = share / "icons/hicolor/256x256/apps/io.corvinex.pintel.png";
    write_text(icon, "png");
    auto launch = b.launch();
    ASSERT_TRUE(launch.ok()) << launch.error();
    const std::string s = share.native();
    const std::map<std::string, int> refused = {
        {"write:" + (root / "current/bin/corvinex").native(), EROFS},
        {"create:" + (root / "versions/planted").native(), EROFS},
        {"rename:" + (root / "current").native() + ":" + (root / "previous").native(), EROFS},
        {"rename:" + root.native() + ":" + s + "/moved", EBUSY},
        {"write:" + (custom / "current/bin/corvinex").native(), EROFS},
        {"rename:" + custom.native() + ":" + b.home().native() + "/.local/opt/moved", EBUSY},
        {"write:" + entry.native(), EROFS},
        {"create:" + s + "/applications/planted.desktop", EROFS},
        {"rename:" + s + "/applications:" + s + "/moved-applications", EBUSY},
        {"write:" + icon.native(), EROFS},
        {"create:" + s + "/dbus-1/services/org.example.Planted.service", EROFS},
        {"rename:" + s + "/dbus-1:" + s + "/moved-dbus", EBUSY},
    };
    const std::vector<std::string> allowed = {"read:" + entry.native(), "create:" + s + "/notes.txt",
                                              "create:" + b.home().native() + "/.local/bin-tool"};
    WalkBattery::run_checked(*launch, refused, allowed);
    EXPECT_EQ(testing::read_text(entry).find("planted"), std::string::npos);
    EXPECT_FALSE(fs::exists(share / "dbus-1/services/org.example.Planted.service"));
  });
}

}  // namespace
}  // namespace corvinex::sandbox
