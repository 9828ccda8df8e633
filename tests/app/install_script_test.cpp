// scripts/install with a release archive, run in a temporary home and root: the runtime packages it asks for,
// the modes of the tree it installs, and a version installed again. dpkg-query and apt-get are stand-ins on
// PATH, so that a package can be missing and nothing is ever installed on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/as_user.hpp"
#include "support/host_app.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace corvinex {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;

const fs::path kSourceTree = CORVINEX_SOURCE_TREE;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The runtime list as scripts/deps gives it.
std::vector<std::string> runtime_packages() {
  auto listed =
      testing::run_process({"/bin/bash", "-c", "source \"$1\" && printf '%s\\n' \"${runtime_packages[@]}\"",
                            "deps", (kSourceTree / "scripts/deps").string()},
                           "", {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  return words(listed.out);
}

void executable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The desktop entry that scripts/install rewrites into the user's data folder.
void desktop_entry(const fs::path& tree) {
  testing::write_text(tree / "share/applications/io.corvinex.pintel.desktop",
                      "[Desktop Entry]\nType=Application\nName=Corvinex\nExec=corvinex %u\n");
}

class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open to a user of its own when the test is root: the script also runs as nobody.
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* sub : {"home", "stand-ins", "archives"}) fs::create_directories(dir_ / sub);
    if (::geteuid() == 0) {
      ASSERT_TRUE(testing::chown_nobody((dir_ / "home").string()));
    }
    stand_in(
        "dpkg-query",
        "#!/bin/sh\n"
        "# dpkg-query -W -f=FORMAT NAME...: each NAME installed unless it is one of $MISSING_PACKAGES, in\n"
        "# the format scripts/deps asks for\n"
        "shift 2\n"
        "status=0\n"
        "for name; do\n"
        "  case \" $MISSING_PACKAGES \" in\n"
        "    *\" $name \"*) echo \"dpkg-query: no packages found matching $name\" >&2; status=1 ;;\n"
        "    *) echo \"install ok installed $name\" ;;\n"
        "  esac\n"
        "done\n"
        "exit $status\n");
    stand_in("apt-get", "#!/bin/sh\necho \"apt-get $*\" >> \"$APT_LOG\"\n");
    stand_in("sudo", "#!/bin/sh\necho \"sudo $*\" >> \"$APT_LOG\"\nexit 1\n");
    // Written by whichever user the script runs as.
    testing::write_text(dir_ / "apt.log", "");
    fs::permissions(dir_ / "apt.log", fs::perms(0666));
  }

  void stand_in(const std::string& name, const std::string& text) {
    testing::write_text(dir_ / "stand-ins" / name, text);
    executable(dir_ / "stand-ins" / name);
  }

  // A release archive of `version` whose program is `program` (a copy of it).
  fs::path archive(const std::string& version, const fs::path& program = "/bin/true") {
    const fs::path tree = dir_ / ("tree-" + std::to_string(archives_));
    fs::create_directories(tree / "bin");
    fs::copy_file(program, tree / "bin/corvinex");
    executable(tree / "bin/corvinex");
    testing::write_text(tree / "VERSION", version + "\n");
    testing::write_text(tree / "share/corvinex/page.html", "<p>" + version + "</p>\n");
    desktop_entry(tree);
    return pack(tree);
  }
  fs::path pack(const fs::path& tree) {
    const fs::path out = dir_ / "archives" / ("release-" + std::to_string(archives_++) + ".tar.gz");
    auto made = testing::run_process({"/bin/tar", "-czf", out.string(), "-C", tree.string(), "."}, "",
                                     {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    fs::permissions(out, fs::perms(0644));
    return out;
  }

  // scripts/install ARCHIVE with the test's home, root and stand-ins; as nobody when `as_nobody` and root.
  ProcessResult install(const fs::path& archive, bool as_nobody = false) {
    std::vector<std::string> argv;
    if (as_nobody && ::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(testing::kNobody),
              "--regid=" + std::to_string(testing::kNogroup), "--clear-groups"};
    argv.insert(argv.end(), {"/bin/bash", (kSourceTree / "scripts/install").string(), archive.string()});
    const fs::path home = dir_ / "home";
    return testing::run_process(
        argv, "",
        {"PATH=" + (dir_ / "stand-ins").string() + ":/usr/bin:/bin", "HOME=" + home.string(),
         "XDG_DATA_HOME=" + (home / "data").string(), "CORVINEX_ROOT=" + root_.string(),
         "MISSING_PACKAGES=" + missing_, "APT_LOG=" + (dir_ / "apt.log").string()});
  }

  std::string apt_log() const { return testing::read_text(dir_ / "apt.log"); }
  std::string current() const {
    std::error_code error;
    return fs::read_symlink(root_ / "current", error).string();
  }
  // The entries of ROOT/versions.
  std::vector<std::string> trees() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "versions"))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "home/Corvinex";
  std::string missing_;  // the packages the stand-in dpkg-query reports as not installed
  int archives_ = 0;
};

TEST_F(InstallScript, MissingRuntimePackagesAreNamedAndNothingIsInstalled) {
  const auto runtime = runtime_packages();
  ASSERT_GE(runtime.size(), 3u);
  const std::vector<std::string> gone{runtime[1], runtime.back()};
  missing_ = gone[0] + " " + gone[1];
  // A package that is not on the list is never asked for, whatever its state.
  missing_ += " minisign";

  auto run = install(archive("1.0.0"), true);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string named = "which are not installed: ";
  const auto at = run.err.find(named);
  ASSERT_NE(at, std::string::npos) << run.err;
  EXPECT_EQ(words(run.err.substr(at + named.size(), run.err.find('\n', at) - at - named.size())), gone);
  EXPECT_NE(run.err.find("sudo apt-get install " + gone[0] + " " + gone[1] + ")"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Nothing was installed."), std::string::npos) << run.err;
  EXPECT_EQ(apt_log(), "");
  EXPECT_FALSE(fs::exists(root_)) << "nothing of the program is installed";
  EXPECT_FALSE(fs::exists(dir_ / "home/data/applications"));

  // With every package there, the same user installs it.
  missing_.clear();
  run = install(archive("1.0.0"), true);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(current(), "versions/1.0.0");
  EXPECT_EQ(apt_log(), "");
}

TEST_F(InstallScript, RootInstallsExactlyTheMissingRuntimePackagesFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs packages only as root";
  const auto runtime = runtime_packages();
  ASSERT_GE(runtime.size(), 3u);
  missing_ = runtime.front() + " " + runtime[2] + " minisign";
  auto run = install(archive("1.0.0"));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(apt_log(), "apt-get update -qq\napt-get install -y -qq --no-install-recommends " +
                           runtime.front() + " " + runtime[2] + "\n");
  EXPECT_EQ(current(), "versions/1.0.0");
}

TEST_F(InstallScript, EveryFolderAndFileLosesGroupAndOtherWrite) {
  const fs::path tree = dir_ / "loose";
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / "share/corvinex/deep");
  fs::copy_file("/bin/true", tree / "bin/corvinex");
  testing::write_text(tree / "VERSION", "2.0.0\n");
  testing::write_text(tree / "share/corvinex/deep/page.html", "<p>2</p>\n");
  fs::create_symlink("deep/page.html", tree / "share/corvinex/page-link");
  desktop_entry(tree);
  fs::permissions(tree / "share/applications/io.corvinex.pintel.desktop", fs::perms(0666));
  fs::permissions(tree / "bin", fs::perms(0777));
  fs::permissions(tree / "bin/corvinex", fs::perms(0777));
  fs::permissions(tree / "share", fs::perms(0775));
  fs::permissions(tree / "share/corvinex/deep", fs::perms(0757));
  fs::permissions(tree / "share/corvinex/deep/page.html", fs::perms(0666));
  fs::permissions(tree / "VERSION", fs::perms(0646));
  fs::permissions(tree, fs::perms(0777));
  const fs::path made = pack(tree);

  auto run = install(made);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path installed = root_ / "versions/2.0.0";
  EXPECT_EQ(testing::shared_writable(installed), std::vector<std::string>{});
  struct stat info {};
  ASSERT_EQ(::stat(installed.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u);
  // What the archive gave beyond write stays: the program runs, the page is read.
  EXPECT_EQ(fs::status(installed / "bin/corvinex").permissions(), fs::perms(0755));
  EXPECT_EQ(testing::read_text(root_ / "current/share/corvinex/page-link"), "<p>2</p>\n");
}

TEST_F(InstallScript, ReinstallingTheCurrentVersionKeepsCurrentOnAWholeTree) {
  const fs::path made = archive("3.0.0");
  ASSERT_EQ(install(made).exit_code, 0);
  const fs::path version_file = root_ / "current/VERSION";
  const fs::path program = root_ / "current/bin/corvinex";
  ASSERT_TRUE(fs::is_regular_file(version_file));

  // Meanwhile, whoever opens the program through ROOT/current finds a whole tree, every time.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0}, holes{0};
  std::thread watcher([&] {
    while (!stop) {
      for (const fs::path& file : {version_file, program}) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          ++holes;
        } else {
          ::close(fd);
        }
      }
      ++looks;
    }
  });
  for (int round = 0; round < 3; ++round) {
    auto run = install(made);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  stop = true;
  watcher.join();
  EXPECT_GT(looks.load(), 100);
  EXPECT_EQ(holes.load(), 0);
  EXPECT_EQ(current(), "versions/3.0.0");
  // Nothing is left beside it: the old trees and the stand-in for the switch are gone.
  EXPECT_EQ(trees(), std::vector<std::string>{"3.0.0"});
}

TEST_F(InstallScript, AVersionAProgramRunsFromIsNotReplaced) {
  const fs::path made = archive("4.0.0", "/bin/sleep");
  ASSERT_EQ(install(made).exit_code, 0);
  const fs::path tree = root_ / "versions/4.0.0";
  struct stat was {};
  ASSERT_EQ(::stat((tree / "bin/corvinex").c_str(), &was), 0);

  testing::RunningProgram program({(root_ / "current/bin/corvinex").string(), "300"});
  ASSERT_TRUE(testing::comes_true([&] { return program.runs(tree / "bin/corvinex"); }));
  auto run = install(made);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(
      run.err.find("install: Corvinex 4.0.0 is running from " + tree.string() + " (process " +
                   std::to_string(program.pid()) + "); quit it, then install again. Nothing was installed."),
      std::string::npos)
      << run.err;
  struct stat now {};
  ASSERT_EQ(::stat((tree / "bin/corvinex").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "the running program's tree is the same tree";
  EXPECT_EQ(current(), "versions/4.0.0");
  EXPECT_EQ(trees(), std::vector<std::string>{"4.0.0"});

  // Once it has quit, the version is replaced.
  program.stop();
  run = install(made);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(::stat((tree / "bin/corvinex").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, was.st_ino);
  EXPECT_EQ(current(), "versions/4.0.0");
  EXPECT_EQ(trees(), std::vector<std::string>{"4.0.0"});
}

}  // namespace
}  // namespace corvinex
