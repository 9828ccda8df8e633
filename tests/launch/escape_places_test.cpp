// Places another account can take first: a folder or a link of its own under the name launch folders once had
// in the temporary folder, a runtime folder that is not the user's own and private (XDG_RUNTIME_DIR=/tmp, as
// some remote logins set it), or names made in the runtime folder. Launches still start: in the runtime
// folder only when it is the user's own and private, else below the home, where a "readwrite" grant of
// ~/.local reaches none of them; and a folder the program refuses below the home is named in its message.
// The launching process is root and, in a copy of the test program, unprivileged, each time with another
// account's folders in the way.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "launch/walk_battery.hpp"
#include "support/as_user.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;

// Where the copy started as nobody finds the places root made for it.
constexpr const char* kPlacesVariable = "CORVINEX_TEST_TAKEN_PLACES";

// The places a test walks through, in `at`: the launching user's, and, when `other` is given, another
// account's folders and links in the way. Made by root, who alone can give a folder to another account.
void make_places(const fs::path& at, uid_t launcher, std::optional<uid_t> other) {
  auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
    ASSERT_TRUE(testing::make_folder_of(path, mode, owner)) << path;
  };
  auto link = [](const fs::path& path, const fs::path& target, uid_t owner) {
    ASSERT_TRUE(testing::make_link_of(path, target, owner)) << path;
  };
  // A home whose folder of the launches' folders (or the one that holds it) is made by `make`.
  auto home = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
    folder(at / name, 0700, launcher);
    folder(at / name / ".local", 0700, launcher);
    make(at / name / kLaunchesBelowHome);
  };
  folder(at, 0755, ::geteuid());
  folder(at / "open", 0755, launcher);
  home("home-open", [&](const fs::path& state) {
    folder(state, 0700, launcher);
    folder(state / kLaunchesName, 0755, launcher);
  });
  if (!other) return;
  const std::string old_name = "corvinex-launches-" + std::to_string(launcher);
  folder(at / "others", 0777, *other);
  folder(at / "tmp-folder", 01777, *other);
  folder(at / "tmp-folder" / old_name, 0777, *other);
  folder(at / "tmp-link", 01777, *other);
  link(at / "tmp-link" / old_name, at / "others", *other);
  folder(at / "shared", 01777, *other);
  folder(at / "shared" / kLaunchesName, 0777, *other);
  folder(at / "own", 0700, launcher);
  link(at / "runtime-link", at / "own", *other);
  folder(at / "taken", 0700, launcher);
  folder(at / "taken" / kLaunchesName, 0700, *other);
  folder(at / "taken-link", 0700, launcher);
  link(at / "taken-link" / kLaunchesName, at / "others", *other);
  home("home-link", [&](const fs::path& state) {
    folder(state, 0700, launcher);
    link(state / kLaunchesName, at / "others", *other);
  });
  home("home-other", [&](const fs::path& state) {
    folder(state, 0700, launcher);
    folder(state / kLaunchesName, 0700, *other);
  });
  home("home-state", [&](const fs::path& state) { folder(state, 0755, *other); });
}

// Launches among the places of `at`; `other` says whether another account's are there.
void launch_among(const fs::path& at, bool other) {
  WalkBattery b;
  const std::string unset;
  const fs::path own_runtime = *paths::canonical(std::getenv("XDG_RUNTIME_DIR"));
  const fs::path below_home = b.home() / kLaunchesBelowHome / kLaunchesName;
  struct Case {
    std::string name;
    std::string runtime;  // XDG_RUNTIME_DIR, or unset
    bool needs_other;
    fs::path launches;  // where the launches' folders go
  };
  const Case cases[] = {
      {"a private runtime folder of the user's own", own_runtime.native(), false,
       own_runtime / kLaunchesName},
      {"no runtime folder", unset, false, below_home},
      {"the runtime folder /tmp", "/tmp", false, below_home},
      {"a runtime folder others may enter", (at / "open").native(), false, below_home},
      {"another account's shared runtime folder", (at / "shared").native(), true, below_home},
      {"another account's link to a runtime folder", (at / "runtime-link").native(), true, below_home},
      {"another account's folder in the runtime folder", (at / "taken").native(), true, below_home},
      {"another account's link in the runtime folder", (at / "taken-link").native(), true, below_home},
  };
  const std::string temp = std::getenv("TMPDIR");
  // A launch below the home, held while the others run: whichever place theirs go to, it stays out of reach.
  b.env().unset("XDG_RUNTIME_DIR");
  auto held = b.launch();
  ASSERT_TRUE(held.ok()) << held.error();
  const fs::path held_folder = held->resources.launch_folder();
  ASSERT_EQ(held_folder.parent_path(), below_home);
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_other && !other) {
      std::cout << "SKIPPED  " << c.name << ": only root can make a folder of another account here\n";
      continue;
    }
    if (c.runtime.empty()) {
      b.env().unset("XDG_RUNTIME_DIR");
    } else {
      b.env().set("XDG_RUNTIME_DIR", c.runtime);
    }
    // The old name of the folder of the launches in the temporary folder, taken as a folder or as a link.
    b.env().set("TMPDIR", other ? (at / (++n % 2 ? "tmp-folder" : "tmp-link")).native() : temp);
    auto launch = b.launch();
    b.env().set("TMPDIR", temp);
    ASSERT_TRUE(launch.ok()) << c.name << ": " << launch.error();
    const fs::path folder = launch->resources.launch_folder();
    EXPECT_EQ(folder.parent_path(), c.launches) << c.name;
    // The launch starts; the folders of the launches stay hidden from it, though one lies in its grant of
    // ~/.local, and nothing reaches the other account's folder.
    std::map<std::string, int> refused = {{"create:" + (c.launches / "planted").native(), 0},
                                          {"create:" + (held_folder / "planted").native(), 0},
                                          {"read:" + (held_folder / ".corvinex/proxy.sock").native(), 0}};
    if (other) refused["create:" + (at / "others/planted").native()] = 0;
    WalkBattery::run_checked(*launch, refused,
                             {"create:" + (folder / "scratch").native(),
                              "create:" + (b.home() / (".local/made-" + std::to_string(n))).native()});
  }

  // Below the home, a folder that is not the user's own and private is named, with why it is refused.
  b.env().unset("XDG_RUNTIME_DIR");
  const fs::path real = *paths::canonical(at);
  struct Refused {
    std::string home;
    bool needs_other;
    std::string why;
  };
  const Refused refusals[] = {
      {"home-open", false, "/.local/state/corvinex-launches is open to other accounts"},
      {"home-link", true, "/.local/state/corvinex-launches is a link"},
      {"home-other", true, "/.local/state/corvinex-launches is owned by another account"},
      {"home-state", true, "/.local/state is owned by another account"},
  };
  for (const auto& r : refusals) {
    if (r.needs_other && !other) {
      std::cout << "SKIPPED  " << r.home << ": only root can make a folder of another account here\n";
      continue;
    }
    b.env().set("HOME", (at / r.home).native());
    auto launch = b.launch();
    ASSERT_FALSE(launch.ok()) << r.home;
    EXPECT_EQ(launch.error(), "Cannot create launch folder: " + (real / r.home).native() + r.why);
  }
  if (other) {
    EXPECT_TRUE(fs::is_empty(at / "others"));
  }
}

TEST(EscapePlaces, LaunchesStartWhereAnotherAccountMadeTheNamesFirst) {
  if (in_unprivileged_run()) {
    launch_among(std::getenv(kPlacesVariable), true);
    return;
  }
  testing::TempDir places;
  ASSERT_EQ(::chmod(places.path().c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  std::cout << (root ? "launched as root\n" : "launched unprivileged\n");
  make_places(places / "launcher", ::geteuid(), root ? std::optional<uid_t>(testing::kNobody) : std::nullopt);
  launch_among(places / "launcher", root);
  if (!root) return;
  // For the copy started as nobody, root's folders are another account's.
  make_places(places / "nobody", testing::kNobody, 0);
  run_again_unprivileged({std::string(kPlacesVariable) + "=" + (places / "nobody").native()});
}

}  // namespace
}  // namespace corvinex::sandbox
