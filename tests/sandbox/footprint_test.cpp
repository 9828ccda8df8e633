// The installed-CLI footprint over real files in a temporary home: which files and folders a CLI needs,
// which CLIs are refused, and the rules written for them.
#include "sandbox/footprint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0755)) {
  testing::write_text(path, content);
  fs::permissions(path, mode);
}

std::string allow(const fs::path& path, bool folder = false) {
  return std::string("(allow file-read* process-exec* (") + (folder ? "subpath" : "literal") + " \"" +
         path.string() + "\"))\n";
}

class FootprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env().set("PATH", "/usr/bin:/bin");
    fs::create_directories(home_ / "Corvinex");
  }
  testing::TempHome home_;
  const fs::path h_ = fs::canonical(home_.path());
  testing::TempDir other_;
  const fs::path t_ = fs::canonical(other_.path());
};

struct Launch {
  fs::path cli;
  std::string path_var;
  std::vector<fs::path> writable;
  BrewPrefixes prefixes{"/nonexistent/homebrew", "/nonexistent/local"};
};

TEST_F(FootprintTest, RulesAndRefusals) {
  const fs::path node = t_ / "tools/node";
  auto script = [&](const fs::path& at, const std::string& first_line) {
    make_file(at, first_line + "\nconsole.log(1)\n");
    return at;
  };
  struct Case {
    const char* name;
    std::function<Launch()> layout;
    std::function<std::string()> expected;  // the rules, or the message
  };
  std::vector<Case> cases{
      {"binary CLI",
       [&] {
         make_file(t_ / "bin/claude",
                   "\x7f"
                   "ELF");
         return Launch{t_ / "bin/claude", "", {}};
       },
       [&] { return allow(t_ / "bin/claude"); }},
      {"binary CLI inside a Cellar",
       [&] {
         make_file(t_ / "brew/Cellar/claude/1/bin/claude",
                   "\x7f"
                   "ELF");
         return Launch{t_ / "brew/Cellar/claude/1/bin/claude", "", {}, {t_ / "brew", "/nonexistent"}};
       },
       [&] { return allow(t_ / "brew/Cellar/claude/1/bin/claude"); }},
      {"env -S with assignments, node in the second folder",
       [&] {
         make_file(t_ / "second/node", "");
         fs::create_directories(t_ / "first");
         make_file(t_ / "first/node", "", fs::perms(0644));
         return Launch{script(t_ / "bin/claude", "#!/usr/bin/env -S FOO=1 node"),
                       "relative:" + (t_ / "first").string() + ":" + (t_ / "second").string(),
                       {}};
       },
       [&] { return allow(t_ / "bin/claude") + allow(t_ / "second/node"); }},
      {"env alone",
       [&] {
         return Launch{script(t_ / "bin/claude", "#!/usr/bin/env"), "/usr/bin", {}};
       },
       [] { return std::string("Installed CLI unavailable"); }},
      {"line of 254 bytes judged",
       [&] {
         make_file(node, "");
         std::string line = "#!" + node.string() + " ";
         line += std::string(254 + 2 - line.size() - 1, 'a') + "\xC3\xA9";  // é cut after byte 256
         return Launch{script(t_ / "bin/claude", line), "", {}};
       },
       [] { return std::string("Installed CLI unavailable"); }},
      {"long line cut at an ASCII byte",
       [&] {
         make_file(node, "");
         return Launch{script(t_ / "bin/claude", "#!" + node.string() + " " + std::string(400, 'a')), "", {}};
       },
       [&] { return allow(t_ / "bin/claude") + allow(node); }},
      {"interpreter only in a writable folder",
       [&] {
         make_file(t_ / "w/node", "");
         home_.env().set("PATH", (t_ / "w").string() + ":/usr/bin:/bin");
         return Launch{script(t_ / "bin/claude", "#!/usr/bin/env node"), "", {t_ / "w"}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {"missing CLI",
       [&] {
         return Launch{t_ / "bin/none", "", {}};
       },
       [] { return std::string("Installed CLI lookup unavailable"); }},
      {"one-byte CLI",
       [&] {
         make_file(t_ / "bin/claude", "#");
         return Launch{t_ / "bin/claude", "", {}};
       },
       [] { return std::string("Installed CLI unavailable"); }},
      {"CLI that is a FIFO",
       [&] {
         fs::create_directories(t_ / "bin");
         ::mkfifo((t_ / "bin/claude").c_str(), 0755);
         return Launch{t_ / "bin/claude", "", {}};
       },
       [] { return std::string("Installed CLI unavailable"); }},
      {"real .claude/local",
       [&] {
         make_file(h_ / ".claude/local/claude",
                   "\x7f"
                   "ELF");
         return Launch{h_ / ".claude/local/claude", "", {}};
       },
       [&] { return allow(h_ / ".claude/local/claude"); }},
      {"elsewhere in .claude",
       [&] {
         make_file(h_ / ".claude/bin/claude",
                   "\x7f"
                   "ELF");
         return Launch{h_ / ".claude/bin/claude", "", {}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {".claude/local linked to .codex",
       [&] {
         make_file(h_ / ".codex/claude",
                   "\x7f"
                   "ELF");
         fs::create_directories(h_ / ".claude");
         fs::create_directory_symlink(h_ / ".codex", h_ / ".claude/local");
         return Launch{h_ / ".codex/claude", "", {}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {"CLI in a writable folder",
       [&] {
         make_file(t_ / "w/claude",
                   "\x7f"
                   "ELF");
         return Launch{t_ / "w/claude", "", {t_ / "w"}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {"CLI in the workspace root",
       [&] {
         make_file(h_ / "Corvinex/bin/claude",
                   "\x7f"
                   "ELF");
         return Launch{h_ / "Corvinex/bin/claude", "", {h_ / "Corvinex"}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {"CLI file in a folder that holds a writable folder",
       [&] {
         make_file(t_ / "bin/claude",
                   "\x7f"
                   "ELF");
         fs::create_directories(t_ / "bin/w");
         return Launch{t_ / "bin/claude", "", {t_ / "bin/w"}};
       },
       [&] { return allow(t_ / "bin/claude"); }},
      {"package",
       [&] {
         make_file(node, "");
         testing::write_text(t_ / "pkg/package.json", R"({"bin": {"claude": "cli.js", "n": 1}})");
         return Launch{script(t_ / "pkg/cli.js", "#!" + node.string()), "", {}};
       },
       [&] { return allow(t_ / "pkg/cli.js") + allow(t_ / "pkg", true) + allow(node); }},
      {"package holding a writable folder",
       [&] {
         make_file(node, "");
         testing::write_text(t_ / "pkg/package.json", R"({"bin": "cli.js"})");
         fs::create_directories(t_ / "pkg/cache");
         return Launch{script(t_ / "pkg/cli.js", "#!" + node.string()), "", {t_ / "pkg/cache"}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {"interpreter in a writable folder",
       [&] {
         make_file(t_ / "w/node", "");
         return Launch{script(t_ / "bin/claude", "#!" + (t_ / "w/node").string()), "", {t_ / "w"}};
       },
       [] { return std::string("Installed CLI refused"); }},
      {"bin entry through a link",
       [&] {
         make_file(node, "");
         script(t_ / "pkg/dist/cli.js", "#!" + node.string());
         fs::create_symlink("dist/cli.js", t_ / "pkg/cli-link.js");
         testing::write_text(t_ / "pkg/package.json", R"({"bin": "cli-link.js"})");
         return Launch{t_ / "pkg/dist/cli.js", "", {}};
       },
       [&] { return allow(t_ / "pkg/dist/cli.js") + allow(t_ / "pkg", true) + allow(node); }},
      {"bin object without a text",
       [&] {
         make_file(node, "");
         testing::write_text(t_ / "pkg/package.json", R"({"bin": {"a": 1, "b": null}})");
         return Launch{script(t_ / "pkg/cli.js", "#!" + node.string()), "", {}};
       },
       [&] { return allow(t_ / "pkg/cli.js") + allow(node); }},
      {"package.json of 1 MiB",
       [&] {
         make_file(node, "");
         std::string text = R"({"bin": "cli.js"})";
         testing::write_text(t_ / "pkg/package.json", text + std::string(1048576 - text.size(), ' '));
         return Launch{script(t_ / "pkg/cli.js", "#!" + node.string()), "", {}};
       },
       [&] { return allow(t_ / "pkg/cli.js") + allow(t_ / "pkg", true) + allow(node); }},
      {"package.json one byte over",
       [&] {
         make_file(node, "");
         std::string text = R"({"bin": "cli.js"})";
         testing::write_text(t_ / "pkg/package.json", text + std::string(1048577 - text.size(), ' '));
         return Launch{script(t_ / "pkg/cli.js", "#!" + node.string()), "", {}};
       },
       [&] { return allow(t_ / "pkg/cli.js") + allow(node); }},
      {"package.json that is a FIFO",
       [&] {
         make_file(node, "");
         fs::create_directories(t_ / "pkg");
         ::mkfifo((t_ / "pkg/package.json").c_str(), 0644);
         return Launch{script(t_ / "pkg/cli.js", "#!" + node.string()), "", {}};
       },
       [&] { return allow(t_ / "pkg/cli.js") + allow(node); }},
      {"package at the home folder",
       [&] {
         make_file(node, "");
         testing::write_text(h_ / "package.json", R"({"bin": "cli.js"})");
         return Launch{script(h_ / "cli.js", "#!" + node.string()), "", {}};
       },
       [&] { return allow(h_ / "cli.js") + allow(node); }},
      {"launcher run by a system shell",
       [&] {
         make_file(node, "");
         testing::write_text(t_ / "pkg/package.json", R"({"name": "x"})");
         script(t_ / "pkg/node_modules/.bin/claude", "#!" + node.string());
         testing::write_text(t_ / "pkg/node_modules/.bin/package.json", R"({"bin": "claude"})");
         return Launch{script(t_ / "pkg/bin/claude", "#!/bin/sh"), "", {}};
       },
       [&] {
         return allow(t_ / "pkg/bin/claude") + allow(t_ / "pkg/node_modules/.bin", true) +
                allow(t_ / "pkg/node_modules/.bin/claude") + allow(node);
       }},
      {"Homebrew interpreter",
       [&] {
         make_file(t_ / "brew/Cellar/node/20.1/bin/node", "");
         return Launch{script(t_ / "bin/claude", "#!" + (t_ / "brew/Cellar/node/20.1/bin/node").string()),
                       "",
                       {},
                       {"/nonexistent", t_ / "brew"}};
       },
       [&] {
         const std::string p = (t_ / "brew").string();
         return allow(t_ / "bin/claude") + allow(t_ / "brew/Cellar/node/20.1/bin/node") +
                "(allow file-read* (subpath \"" + p + "/Cellar/node/20.1\") (subpath \"" + p +
                "/etc/ca-certificates\") (regex #\"^" + p +
                "/etc/openssl@[0-9.]+/(openssl[.]cnf|cert[.]pem|certs(/|$))\"))\n";
       }},
      {"Homebrew interpreter whose TLS folder is writable",
       [&] {
         make_file(t_ / "brew/Cellar/node/20.1/bin/node", "");
         return Launch{script(t_ / "bin/claude", "#!" + (t_ / "brew/Cellar/node/20.1/bin/node").string()),
                       "",
                       {t_ / "brew/etc/openssl@3/certs"},
                       {t_ / "brew", "/nonexistent"}};
       },
       [] { return std::string("Installed CLI refused"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(t_);
    fs::create_directories(t_);
    for (const char* name : {".claude", ".codex", "package.json", "cli.js"}) fs::remove_all(h_ / name);
    home_.env().set("PATH", "/usr/bin:/bin");
    Launch launch = c.layout();
    auto rules = exec_rules(launch.cli, h_, launch.path_var, launch.writable, launch.prefixes);
    EXPECT_EQ(rules ? render(*rules) : rules.error(), c.expected()) << c.name;
  }
}

TEST_F(FootprintTest, LocalInstallException) {
  struct Case {
    const char* name;
    std::function<void()> layout;
    std::function<std::vector<fs::path>()> exceptions;
  };
  std::vector<Case> cases{
      {"missing", [] {}, [] { return std::vector<fs::path>{}; }},
      {"real folder", [&] { fs::create_directories(h_ / ".claude/local"); },
       [&] { return std::vector<fs::path>{h_ / ".claude/local"}; }},
      {"link elsewhere",
       [&] {
         fs::create_directories(h_ / ".claude");
         fs::create_directories(t_ / "claude-local");
         fs::create_directory_symlink(t_ / "claude-local", h_ / ".claude/local");
       },
       [&] {
         return std::vector<fs::path>{h_ / ".claude/local", t_ / "claude-local"};
       }},
      {"link to .codex",
       [&] {
         fs::create_directories(h_ / ".claude");
         fs::create_directories(h_ / ".codex");
         fs::create_directory_symlink(h_ / ".codex", h_ / ".claude/local");
       },
       [] { return std::vector<fs::path>{}; }},
      {"link to a folder holding the home folder",
       [&] {
         fs::create_directories(h_ / ".claude");
         fs::create_directory_symlink(h_.parent_path(), h_ / ".claude/local");
       },
       [] { return std::vector<fs::path>{}; }},
      {"link to a reserved folder",
       [&] {
         fs::create_directories(h_ / ".claude");
         fs::create_directories(h_ / "Corvinex/Projects/p");
         fs::create_directory_symlink(h_ / "Corvinex/Projects/p", h_ / ".claude/local");
       },
       [] { return std::vector<fs::path>{}; }},
  };
  for (const auto& c : cases) {
    for (const char* name : {".claude", ".codex", "Corvinex/Projects"}) fs::remove_all(h_ / name);
    c.layout();
    EXPECT_EQ(vendor_state_dirs(h_).exceptions, c.exceptions()) << c.name;
  }
}

TEST_F(FootprintTest, TlsFilesAgentsCouldChange) {
  const fs::path p = t_ / "brew";
  fs::create_directories(p / "etc");
  fs::create_directories(t_ / "w/certs");
  fs::create_directory_symlink(t_ / "w/certs", p / "etc/ca-certificates");
  struct Case {
    fs::path writable;
    bool expected;
  };
  std::vector<Case> cases{
      {p / "etc/openssl@3", true},
      {p / "etc/openssl@3/certs", true},
      {p / "etc/openssl@3.1", true},
      {p / "etc", true},
      {p, true},
      {"/", true},
      {p / "etc/openssl@", false},
      {p / "etc/openssl@3a", false},
      {p / "etc/other", false},
      {t_ / "w", true},
      {t_ / "w/certs/x", true},
      {t_ / "elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(brew_etc_writable(p, {c.writable}), c.expected) << c.writable;
}

TEST_F(FootprintTest, SharedFolders) {
  for (const fs::path& folder :
       {fs::path("/"), fs::path("/usr/local"), fs::path("/opt/homebrew"), h_, h_.parent_path()})
    EXPECT_TRUE(shared(folder, h_)) << folder;
  for (const fs::path& folder : {fs::path("/usr/local/lib"), h_ / "pkg", fs::path("/opt/x")})
    EXPECT_FALSE(shared(folder, h_)) << folder;
}

}  // namespace
}  // namespace corvinex::sandbox
