// Whole profiles over a fixture home against texts written by hand, and the edge cases of each rule family.
#include "sandbox/profile.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "sandbox/private_state.hpp"
#include "sandbox/workspace_rules.hpp"
#include "support/claude_dir_double.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/harness.hpp"

namespace corvinex::sandbox {
namespace {

namespace fs = std::filesystem;

// Adds quotes but escapes nothing inside them, while the renderer escapes a double quote and a
// backslash. The expected texts therefore hold for fixture paths without those two characters. The
// closing quote also helps the searches below: a search for q("/t/x") does not hit a rule for
// "/t/xy".
std::string q(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// "(literal A)" for every folder above `path`, joined by spaces, or one write denial a line.
std::string literals_above(const fs::path& path) {
  // The walk starts at the parent, so `path` itself is left out, and it runs from the nearest
  // folder upwards: "/opt/homebrew/bin" gives (literal "/opt/homebrew") (literal "/opt") (literal
  // "/").
  std::string out;
  for (fs::path p = path.parent_path();; p = p.parent_path()) {
    out += (out.empty() ? "" : " ") + std::string("(literal ") + q(p) + ")";
    // The root is its own parent, which ends the walk. The check comes after the append, so "/" is
    // part of the output; a check in the loop head would drop it.
    if (p == p.parent_path()) break;
  }
  return out;
}
std::string denials_above(const fs::path& path) {
  std::string out;
  for (fs::path p = path.parent_path();; p = p.parent_path()) {
    out += "(deny file-write* (literal " + q(p) + "))\n";
    if (p == p.parent_path()) break;
  }
  return out;
}
// Denies writes to the folder with its contents, then to the folders above it by literal, which
// covers those folders themselves but not what else they hold. Without the literals a parent could
// be renamed, and the fenced folder would then lie at a path that the subpath rule no longer
// matches.
std::string fence(const fs::path& folder) {
  return "(deny file-write* (subpath " + q(folder) + "))\n" + denials_above(folder);
}

// Used in two roles: head() allows reading these paths and denies writing them, and the secret
// denials name them as an exception. The exception is needed because the last matching rule
// decides in a sandbox profile: "/etc/ssl/cert.pem" matches [.]pem in kPatterns, so the later
// denial would otherwise undo the early allow.
const std::string kTrust =
    R"x((subpath "/etc/ssl") (subpath "/private/etc/ssl") (subpath "/System/Library/Keychains") (literal "/Library/Keychains/System.keychain"))x";
// The raw strings need the delimiter x, since the patterns contain a closing bracket followed by a
// quote, which would end a plain raw string. The order of the four patterns is part of the
// compared text. The last one ignores case and may match anywhere in a path; the first three
// respect case and start at a slash.
const std::string kPatterns =
    R"x((regex #"^.*/[.]env[^/]*(/|$)") (regex #"^.*/([.]ssh|[.]aws|[.]gnupg|[.]npmrc|[.]netrc|[.]git-credentials)(/|$)") (regex #"^.*/npmrc$") (regex #"^.*(?i:credential|secret|token|password|passwd|shadow|id_rsa|id_dsa|id_ecdsa|id_ed25519|[.]pem|[.]key|[.]p12|[.]pfx|keychain|kubeconfig|apikey|api_key|api-key|private_key|private-key)"))x";

// The opening that both whole-profile tests share; the port is its one variable part. "(deny
// default)" has to come before the allows, because a later matching rule overrides an earlier one.
// For the same reason the write denial for kTrust stands after the read rule.
std::string head(int port) {
  return "(version 1)\n"
         "(deny default)\n"
         "(allow process-fork)\n"
         "(allow sysctl-read)\n"
         "(allow signal (target self))\n"
         "(allow file-read-metadata)\n"
         "(allow file-read* (literal \"/\") (literal \"/dev/null\") (literal \"/dev/urandom\") (literal "
         "\"/dev/random\"))\n"
         "(allow file-write* (literal \"/dev/null\") (literal \"/dev/dtracehelper\"))\n"
         "(allow network-outbound (remote tcp \"localhost:" +
         std::to_string(port) +
         "\"))\n"
         "(allow mach-lookup (global-name \"com.apple.dnssd.service\"))\n"
         "(allow file-read* " +
         kTrust +
         ")\n"
         "(deny file-write* " +
         kTrust +
         ")\n"
         "(allow mach-lookup (global-name \"com.apple.trustd\") (global-name \"com.apple.trustd.agent\"))\n";
}

// The entries of a Claude folder that a session may write. The same text serves as the allow list
// and, in vendor_deny_head, as the exception to the write denial, so the two must agree: a name
// present in the allow alone would be denied again later. The history is a file and therefore a
// literal; the others are folders with contents.
std::string claude_names(const fs::path& d) {
  return "(subpath " + q(d / "projects") + ") (subpath " + q(d / "sessions") + ") (subpath " +
         q(d / "todos") + ") (subpath " + q(d / "statsig") + ") (subpath " + q(d / "debug") + ") (subpath " +
         q(d / "file-history") + ") (subpath " + q(d / "paste-cache") + ") (subpath " + q(d / "telemetry") +
         ") (subpath " + q(d / "usage") + ") (literal " + q(d / "history.jsonl") + ")";
}

// The CLI's parent gets file-read-data on the folder itself, enough to list it but not to read the
// files beside the CLI. The CLI is named by a literal in the last rule, so its neighbours do not
// become executable with it. The launch folder is the one place that this part makes writable.
std::string middle(const fs::path& cli, const fs::path& launch) {
  return "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))\n"
         "(allow system-info)\n"
         "(allow file-read* (literal \"/private/etc/passwd\") (literal \"/private/etc/group\") (subpath "
         "\"/private/var/db/timezone\") (literal \"/Library/Preferences/.GlobalPreferences.plist\"))\n"
         "(allow file-read-data (literal " +
         q(cli.parent_path()) +
         "))\n"
         "(allow file-read* file-write* (subpath " +
         q(launch) +
         "))\n"
         "(allow mach-lookup (global-name \"com.apple.system.notification_center\") (global-name "
         "\"com.apple.logd\") "
         "(global-name \"com.apple.system.logger\"))\n"
         "(allow file-read* process-exec* (subpath \"/usr/lib\"))\n"
         "(allow file-read* process-exec* (subpath \"/usr/bin\"))\n"
         "(allow file-read* process-exec* (subpath \"/usr/libexec\"))\n"
         "(allow file-read* process-exec* (subpath \"/usr/share\"))\n"
         "(allow file-read* process-exec* (subpath \"/bin\"))\n"
         "(allow file-read* process-exec* (subpath \"/sbin\"))\n"
         "(allow file-read* process-exec* (subpath \"/System\"))\n"
         "(allow file-read* process-exec* (subpath \"/Library/Frameworks\"))\n"
         "(allow file-read* process-exec* (subpath \"/private/var/db/dyld\"))\n"
         "(allow file-read* process-exec* (subpath \"/private/etc/ssl\"))\n"
         "(allow file-read* process-exec* (subpath \"/private/var/select\"))\n"
         "(allow file-read* process-exec* (literal " +
         q(cli) + "))\n";
}

// Writes are denied throughout the folder, reads everywhere but at the trusted certificate paths.
// The difference shows for "/Library/Keychains": System.keychain in it stays readable through the
// exception, yet cannot be written.
std::string secret(const fs::path& s) {
  return "(deny file-write* (subpath " + q(s) + "))\n(deny file-read* (require-all (subpath " + q(s) +
         ") (require-not (require-any " + kTrust + "))))\n";
}

// The secret folders of the fixture home (".ssh" exists, so it comes again as its canonical form), the
// secret names, the tools, sockets and security services.
std::string denials(const fs::path& h) {
  // The second ".ssh" pair has the same text as the first, because the fixture home is already
  // canonical. The whole profile is compared as one string, so the repeat must be here. These
  // denials have to follow the allows of the folders and grants, or a granted folder would open
  // the secret names inside it.
  return secret(h / ".ssh") + secret(h / ".aws") + secret(h / ".gnupg") + secret(h / "Library/Keychains") +
         secret("/Library/Keychains") + secret("/private/var/db/mds") + secret(h / ".ssh") +
         "(deny file-write* " + kPatterns +
         ")\n"
         "(deny file-read* (require-all (require-any " +
         kPatterns + ") (require-not (require-any " + kTrust +
         "))))\n"
         "(deny process-exec* (literal \"/usr/bin/open\"))\n"
         "(deny process-exec* (literal \"/usr/bin/osascript\"))\n"
         "(deny process-exec* (literal \"/bin/launchctl\"))\n"
         "(deny process-exec* (literal \"/usr/bin/launchctl\"))\n"
         "(deny process-exec* (literal \"/usr/bin/sandbox-exec\"))\n"
         "(deny process-exec* (literal \"/usr/bin/security\"))\n"
         "(deny network* (remote unix-socket))\n"
         "(deny mach-lookup (global-name \"com.apple.securityd\") (global-name \"com.apple.SecurityServer\") "
         "(global-name \"com.apple.security.agent\"))\n";
}

// The pattern asks for a slash or the end after the name, so "p/memory" and "p/memory/notes.md"
// are denied while "p/memoryx" is not. The subpath limits this to one folder, as the pattern alone
// would hit a "memory" folder anywhere.
std::string memory(const fs::path& folder) {
  return "(deny file-write* (require-all (subpath " + q(folder) + ") (regex #\"/memory(/|$)\")))\n";
}

// First denies writes in the folder outside the state names, then to the folders above it. Inside
// "projects" the denial is finer: the folder itself and its direct entries are fixed, since the
// pattern ends after one name, so "projects/p" is denied while "projects/p/q" stays writable.
// Rules for links found on disk come after this text and are added by the test.
std::string vendor_deny_head(const fs::path& d) {
  return "(deny file-write* (require-all (subpath " + q(d) + ") (require-not (require-any " +
         claude_names(d) + "))))\n(deny file-write* " + literals_above(d) + ")\n" + memory(d / "projects") +
         "(deny file-write* (literal " + q(d / "projects") + "))\n(deny file-write* (require-all (subpath " +
         q(d / "projects") + ") (regex #\"/projects/[^/]+$\")))\n";
}

// Holds two separate temporary trees: a home, and a folder outside it for the CLI, the launch
// folder and the targets of links. Tests build a request with probe(), change it or the disk, and
// compare the rendered text. The Claude folder setting comes from claude_dir_, which a test can
// set through `configured`.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected text lists the fenced folders in sorted order, with those of the home between
    // "/opt/homebrew/bin" and "/usr/local/bin". That holds for "/tmp/..." but not, say, for
    // "/home/...", which sorts before "/opt". The first two path parts are "/" and "tmp", joined
    // here to "/tmp". A failure ends the test before its body runs.
    ASSERT_EQ(h_.begin()->string() + std::next(h_.begin())->string(), "/tmp")
        << "the hand-written texts order the install folders for a home below /tmp";
    fs::create_directories(h_ / ".ssh");
    fs::create_directories(h_ / "Corvinex");
    // The file begins with the ELF magic and gets mode 0755 below, so it passes for an installed
    // program. The literal is split in two because "E" is a hex digit and would otherwise be read
    // as part of the \x7f escape.
    testing::write_text(t_ / "bin/claude",
                        "\x7f"
                        "ELF");
    fs::permissions(t_ / "bin/claude", fs::perms(0755));
    fs::create_directories(t_ / "launch");
  }

  // The smallest request that succeeds: no grants and no isolation. It is returned by value, so a
  // test can change its copy freely. The CLI lies outside the writable folder on purpose, as a CLI
  // that a session could overwrite is refused.
  ProfileRequest probe() {
    ProfileRequest r;
    r.home = h_;
    r.cli = t_ / "bin/claude";
    r.vendor = Vendor::Claude;
    r.launch_folder = t_ / "launch";
    r.port = 51234;
    r.writable_folders = {h_ / "Corvinex"};
    return r;
  }

  // The lists are positional: hidden folders, visible folders, paths inside the visible one that
  // stay closed to writes, and the private Claude folder. Just ".tovra" is created on disk; the
  // paths below it are not. ".claude.json" needs its own entry, because a subpath goes by whole
  // names and ".claude" does not cover it.
  Isolation isolation() {
    const fs::path scope = h_ / "Corvinex/Initiatives/i1";
    fs::create_directories(scope / ".tovra");
    return Isolation{
        {h_ / "Corvinex/Initiatives", h_ / "Corvinex/Projects", h_ / ".claude", h_ / ".claude.json"},
        {scope},
        {scope / ".tovra/harness", scope / ".tovra/agents.json", scope / ".tovra/.staging"},
        scope / ".tovra/claude"};
  }

  Result<std::string> profile(const ProfileRequest& r) { return profile_with(r, claude_dir_); }

  testing::TempHome home_;
  // Canonical, because the rules carry resolved paths and the texts are compared byte for byte.
  // Members are initialised in the order of their declaration, so home_ must stay above h_, and
  // other_ above t_.
  const fs::path h_ = fs::canonical(home_.path());
  testing::TempDir other_;
  const fs::path t_ = fs::canonical(other_.path());
  testing::ClaudeDirDouble claude_dir_;
};

// Without isolation the user's own ".claude" is the state folder. The two links show two
// treatments: the target of an entry in "projects" is closed as a folder and for its memory, with
// other contents left alone, while the target of "plugins" is closed with everything below it.
TEST_F(ProfileTest, ProbeProfile) {
  const fs::path d = h_ / ".claude";
  fs::create_directories(d / "projects");
  fs::create_directories(t_ / "elsewhere");
  fs::create_directory_symlink(t_ / "elsewhere", d / "projects/linked");
  fs::create_directories(t_ / "plugins");
  fs::create_directory_symlink(t_ / "plugins", d / "plugins");

  const std::string expected =
      head(51234) + "(allow file-read* (subpath " + q(d) + "))\n(allow file-write* " + claude_names(d) +
      ")\n(allow file-read* (literal " + q(h_ / ".claude.json") + "))\n" +
      middle(t_ / "bin/claude", t_ / "launch") + denials(h_) + vendor_deny_head(d) +
      "(deny file-write* (literal " + q(t_ / "elsewhere") + "))\n" + memory(t_ / "elsewhere") +
      "(deny file-write* (literal " + q(h_ / ".claude.json") + "))\n" + "(deny file-write* (subpath " +
      q(t_ / "plugins") + "))\n";
  auto text = profile(probe());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
}

// With isolation the private folder takes the place of the user's ".claude" in the allow and deny
// rules, and the user's own folders become hidden. The disk is prepared so that the linked
// project, the backup and LaunchAgents each leave their own lines in the expected text.
TEST_F(ProfileTest, IsolatedSessionProfile) {
  ProfileRequest r = probe();
  r.isolation = isolation();
  const fs::path scope = r.isolation->visible[0], p = r.isolation->private_dir, ws = h_ / "Corvinex";
  r.grants = {{scope, GrantMode::ReadWrite}};
  fs::create_directories(h_ / ".claude/projects");
  fs::create_directories(t_ / "docs");
  fs::create_directory_symlink(t_ / "docs", h_ / ".claude/projects/p1");
  testing::write_text(h_ / ".claude.json.backup", "{}");
  fs::create_directories(h_ / "Library/LaunchAgents");

  // The scope is exempt from hiding. For "Initiatives" this matters, since the scope lies inside
  // it and would vanish with it; for ".claude" the exception has no effect but is still part of
  // the text.
  auto hide = [&](const fs::path& x) {
    return "(deny file-read* file-write* (require-all (subpath " + q(x) +
           ") (require-not (require-any (subpath " + q(scope) + ")))))\n";
  };
  // The exemption here is narrower than in hide: the private folder alone and not the whole scope.
  // It is one bare filter, so there is no require-any around it, and the two texts cannot share a
  // helper.
  auto deny_private = [&](const fs::path& x) {
    return "(deny file-read* file-write* (require-all (subpath " + q(x) + ") (require-not (subpath " + q(p) +
           "))))\n";
  };
  // Iterating an absolute path yields the root "/" as a part too, so the count is one more than
  // the number of names. "/tmp/h/Corvinex" gives four groups, which is the depth of a direct child
  // such as "/tmp/h/Corvinex/conn".
  std::string depth;
  for (const auto& part : ws) depth += part.empty() ? "" : "/[^/]+";
  // The order carries meaning, as a later match wins. The grant opens the scope for writing, and
  // the denials for ".tovra/harness", "agents.json" and ".staging" then take those parts back;
  // placed before the grant they would have no effect. LaunchAgents is fenced twice, and the exact
  // comparison counts both.
  const std::string expected =
      head(51234) + "(allow file-read* (subpath " + q(p) + "))\n(allow file-write* " + claude_names(p) +
      ")\n(allow file-read* (literal " + q(p / ".claude.json") + "))\n" +
      middle(t_ / "bin/claude", t_ / "launch") + "(allow file-read* process-exec* (subpath " + q(scope) +
      "))\n(allow file-write* (subpath " + q(scope) + "))\n" + denials(h_) + vendor_deny_head(p) +
      "(deny file-write* (literal " + q(p / ".claude.json") + "))\n" + hide(ws / "Initiatives") +
      hide(ws / "Projects") + hide(h_ / ".claude") + hide(h_ / ".claude.json") +
      "(deny file-write* (subpath " + q(scope / ".tovra/harness") + "))\n(deny file-write* (subpath " +
      q(scope / ".tovra/agents.json") + "))\n(deny file-write* (subpath " + q(scope / ".tovra/.staging") +
      "))\n" +
      // The walk takes the home folder's backup first (last in), then the protected set from its end.
      deny_private(h_ / ".claude.json.backup") + deny_private(ws / "Terminals") +
      deny_private(ws / "TerminalState") + deny_private(h_ / ".codex") + deny_private(h_ / ".claude.json") +
      deny_private(h_ / ".claude") + deny_private(t_ / "docs") + "(deny file-write* (require-all (subpath " +
      q(ws) +
      ") (regex #\"/((run-runner|mcp-headers)[.]sh|(topic-)?runner[.]mjs)$\")))\n"
      "(deny file-write* (require-all (subpath " +
      q(ws) + ") (regex #\"^" + depth +
      "$\") (vnode-type DIRECTORY)))\n"
      "(deny file-write* (require-all (subpath " +
      q(ws) + ") (regex #\"^" + depth + "/\") (require-not (require-any (subpath " + q(ws / "Initiatives") +
      ") (subpath " + q(ws / "Projects") + ") (subpath " + q(ws / "TerminalState") + ") (subpath " +
      q(ws / "Terminals") +
      ")))))\n"
      "(deny file-write* (regex #\"[.]([cC][oO][mM][mM][aA][nN][dD]|[tT][oO][oO][lL]|[tT][eE][rR][mM]|"
      "[tT][eE][rR][mM][iI][nN][aA][lL]|[wW][oO][rR][kK][fF][lL][oO][wW]|[jJ][aA][rR]|[wW][eE][bB][lL][oO]["
      "cC]|"
      "[iI][nN][eE][tT][lL][oO][cC]|[fF][iI][lL][eE][lL][oO][cC])$\"))\n" +
      fence("/opt/homebrew/bin") + fence(h_ / ".bun/bin") + fence(h_ / ".claude/local") +
      fence(h_ / ".local/bin") + fence(h_ / ".npm-global/bin") + fence(h_ / ".volta/bin") +
      fence(h_ / "Library/pnpm") + fence("/usr/local/bin") + fence(h_ / "Library/LaunchAgents") +
      fence(h_ / "Library/LaunchAgents");
  auto text = profile(r);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
}

// A refused request must give its own message and no profile text. The cases change either the
// request or the disk, and run on one fixture one after another.
TEST_F(ProfileTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(ProfileRequest&)> change;
    std::string message;
  };
  std::vector<Case> cases{
      {".claude is a link",
       [&](ProfileRequest&) {
         fs::create_directories(t_ / "real-claude");
         fs::create_directory_symlink(t_ / "real-claude", h_ / ".claude");
       },
       "Vendor config must not be a symlink"},
      {"deleted grant",
       [&](ProfileRequest& r) {
         r.grants = {{t_ / "gone", GrantMode::Read}};
       },
       "Folder does not exist"},
      {"line feed in a grant",
       [&](ProfileRequest& r) {
         // The folder is really created, so the request gets past the check for existence and
         // fails because of the line feed in its name.
         fs::create_directories(t_ / "a\nb");
         r.grants = {{t_ / "a\nb", GrantMode::Read}};
       },
       "Invalid folder path"},
      {"relative CLAUDE_CONFIG_DIR",
       [&](ProfileRequest& r) {
         r.isolation = isolation();
         claude_dir_.configured = "relative/claude";
       },
       "CLAUDE_CONFIG_DIR is a relative folder that cannot be resolved here. Set it to a full path, then "
       "restart "
       "Corvinex"},
      {"no visible folder",
       [&](ProfileRequest& r) {
         r.isolation = isolation();
         r.isolation->visible.clear();
       },
       "Session has no initiative folder"},
      {"missing CLI", [&](ProfileRequest& r) { r.cli = t_ / "none"; }, "Installed CLI lookup unavailable"},
      {"CLI in a writable grant",
       [&](ProfileRequest& r) {
         // The grant covers the folder that holds the CLI, so the session could replace the
         // program it is started from. The CLI itself is unchanged and is accepted in the other
         // tests.
         r.grants = {{t_ / "bin", GrantMode::ReadWrite}};
       },
       "Installed CLI refused"},
      {"missing home", [&](ProfileRequest& r) { r.home = t_ / "no-home"; }, "No home folder"},
      // Hidden by its name's bytes, as any other backup is, where no profile can carry it.
      {"a backup of the Claude state whose name is not UTF-8",
       [&](ProfileRequest& r) {
         r.isolation = isolation();
         testing::write_text(h_ / ".claude.json.\xff", "{}");
       },
       "Invalid folder path"},
  };
  // Undoes what an earlier case left: remove_all on a link deletes the link and not its target.
  // The backup with the odd name is not removed, so that case stands last; a case with isolation
  // placed after it would still meet that file.
  for (const auto& c : cases) {
    fs::remove_all(h_ / ".claude");
    claude_dir_.configured.reset();
    ProfileRequest r = probe();
    c.change(r);
    auto text = profile(r);
    EXPECT_FALSE(text) << c.name;
    // The error is read just when there is one, so a case that unexpectedly succeeds is reported
    // by name and the loop goes on to the next.
    if (!text) {
      EXPECT_EQ(text.error(), c.message) << c.name;
    }
  }
}

TEST_F(ProfileTest, VendorFolderLinks) {
  // In Codex's folder a link with another name is fenced at its target; one named like a state entry is not.
  fs::create_directories(t_ / "plugins");
  fs::create_directories(t_ / "sessions");
  fs::create_directories(h_ / ".codex");
  fs::create_directory_symlink(t_ / "plugins", h_ / ".codex/plugins");
  fs::create_directory_symlink(t_ / "sessions", h_ / ".codex/sessions");
  auto state = vendor_state(Vendor::Codex, h_, std::nullopt);
  ASSERT_TRUE(state);
  const std::string deny = render(state->deny);
  EXPECT_NE(deny.find("(deny file-write* (subpath " + q(t_ / "plugins") + "))\n"), std::string::npos);
  // Searches for the quoted path and not for a whole rule, so a denial of any form that names this
  // target fails the test.
  EXPECT_EQ(deny.find(q(t_ / "sessions")), std::string::npos);
  EXPECT_EQ(render(state->allow).find(".claude.json"), std::string::npos);
}

TEST_F(ProfileTest, ClaudeFolderOfTheSignInProbe) {
  fs::create_directories(t_ / "config");
  fs::create_directory_symlink(t_ / "config", t_ / "linked-config");
  // Two lines in the order the profile has them: the state file may be read, then writing it is
  // denied.
  auto pair = [&](const fs::path& folder) {
    return "(allow file-read* (literal " + q(folder / ".claude.json") + "))\n(deny file-write* (literal " +
           q(folder / ".claude.json") + "))\n";
  };
  // A folder given by its real path yields one pair of lines. One given through a link yields two,
  // first for the path as given and then for its target, since the file can be reached under
  // either spelling.
  for (auto [given, lines] :
       {std::pair{t_ / "config", pair(t_ / "config")},
        std::pair{t_ / "linked-config", pair(t_ / "linked-config") + pair(t_ / "config")}}) {
    ProfileRequest r = probe();
    r.claude_folder = given;
    auto text = profile(r);
    ASSERT_TRUE(text) << text.error();
    // The searched text joins the line before, the expected pairs and the line after, so an
    // additional or repeated rule between them makes the search fail. A search for the pairs alone
    // would miss that.
    const std::string before = "(allow file-read* (literal " + q(h_ / ".claude.json") + "))\n";
    EXPECT_NE(
        text->find(before + lines + "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd"),
        std::string::npos)
        << given;
  }
}

TEST_F(ProfileTest, PrivateStateTerminals) {
  const fs::path p = h_ / "Corvinex/Initiatives/i1/.tovra/claude";
  auto deny = [&](const fs::path& x) {
    return "(deny file-read* file-write* (require-all (subpath " + q(x) + ") (require-not (subpath " + q(p) +
           "))))\n";
  };
  const fs::path ws = h_ / "Corvinex";
  // A plain "Terminals" is denied and not searched; a linked one also denies its target.
  fs::create_directories(ws / "Terminals/t1");
  // The link leads out of the home to t_. If the terminal folder were searched, t_ would get a
  // denial too and the exact comparison below would fail.
  fs::create_directory_symlink(t_, ws / "Terminals/t1/link");
  auto rules = private_state_rules(h_, p, claude_dir_);
  ASSERT_TRUE(rules);
  // The protected set comes out from its end to its start, with ".claude" last. "TerminalState",
  // ".codex" and ".claude" do not exist here and are denied all the same, so a folder created
  // later is already covered.
  EXPECT_EQ(render(*rules), deny(ws / "Terminals") + deny(ws / "TerminalState") + deny(h_ / ".codex") +
                                deny(h_ / ".claude.json") + deny(h_ / ".claude"));

  fs::remove_all(ws / "Terminals");
  fs::create_directories(h_ / "terms");
  fs::create_directory_symlink(h_ / "terms", ws / "Terminals");
  rules = private_state_rules(h_, p, claude_dir_);
  ASSERT_TRUE(rules);
  // The canonical terminal folder is a protected member of its own (not searched), and the link's target.
  EXPECT_EQ(render(*rules), deny(h_ / "terms") + deny(ws / "Terminals") + deny(h_ / "terms") +
                                deny(ws / "TerminalState") + deny(h_ / ".codex") + deny(h_ / ".claude.json") +
                                deny(h_ / ".claude"));

  // The user's Claude folder elsewhere is denied and searched too; the private folder never is.
  claude_dir_.configured = (t_ / "cfg").string();
  fs::create_directories(t_ / "cfg");
  fs::create_directories(t_ / "x");
  fs::create_directory_symlink(t_ / "x", t_ / "cfg/link");
  // The configured folder is passed as the private folder as well. It holds a link to "x", and a
  // search of it would add a denial for that target.
  rules = private_state_rules(h_, t_ / "cfg", claude_dir_);
  ASSERT_TRUE(rules);
  EXPECT_EQ(render(*rules).find(q(t_ / "x")), std::string::npos) << "the private folder is not searched";
}

// The folder made in SetUp has to go first, as a link cannot be created over an existing path.
// Both spellings of the root need rules, because the patterns count names: "/tmp/a/Corvinex/conn"
// has four, while the same folder under "/tmp/b/volume/ws" has five.
TEST_F(ProfileTest, ConnectionRulesForALinkedWorkspaceRoot) {
  fs::remove_all(h_ / "Corvinex");
  fs::create_directories(t_ / "volume/ws");
  fs::create_directory_symlink(t_ / "volume/ws", h_ / "Corvinex");
  auto rules = connection_rules(h_);
  ASSERT_TRUE(rules);
  const std::string text = render(*rules);
  auto depth_of = [](const fs::path& root) {
    std::string out;
    for (const auto& part : root) out += part.empty() ? "" : "/[^/]+";
    return out;
  };
  for (const fs::path& root : {h_ / "Corvinex", t_ / "volume/ws"})
    EXPECT_NE(text.find("(deny file-write* (require-all (subpath " + q(root) + ") (regex #\"^" +
                        depth_of(root) + "$\") (vnode-type DIRECTORY)))\n"),
              std::string::npos)
        << root;
  const std::string once = "(deny file-write* (subpath \"/opt/homebrew/bin\"))\n";
  // Equal first and last positions rule out a second copy, but they are also equal when the text
  // is absent. The next check proves that it is there, followed directly by the denials for its
  // parents.
  EXPECT_EQ(text.find(once), text.rfind(once)) << "a folder both vendors name is fenced once";
  EXPECT_NE(text.find(once + "(deny file-write* (literal \"/opt/homebrew\"))\n(deny file-write* (literal "
                             "\"/opt\"))\n(deny file-write* (literal \"/\"))\n"),
            std::string::npos);
}

// A CLI inside the user's ".claude" gets a rule for that one file, for reading and running, and
// not for the folder around it. The secret patterns are carved out within the allow itself.
TEST_F(ProfileTest, InstallRulesForALocalClaude) {
  testing::write_text(h_ / ".claude/local/claude",
                      "\x7f"
                      "ELF");
  fs::permissions(h_ / ".claude/local/claude", fs::perms(0755));
  auto rules = install_rules(h_ / ".claude/local/claude", h_, "", {h_ / "Corvinex"});
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(render(*rules), "(allow file-read* process-exec* (require-all (literal " +
                                q(h_ / ".claude/local/claude") + ") (require-not (require-any " + kPatterns +
                                "))))\n");
  // A CLI in the other temporary folder gives an empty list, which is a success and not an error.
  rules = install_rules(t_ / "bin/claude", h_, "", {});
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->empty());
}

// The copy under the home is opened file by file from the include list. "SKILL.md" exists but is
// not listed, so no rule names it; its folder still appears, because a listed file lies below it.
TEST_F(ProfileTest, HarnessRules) {
  const fs::path root = h_ / ".claude/corvinex-tovra";
  for (const char* file : {"agents/a.md", "bin/run", "skills/s/bin/tool", "skills/s/SKILL.md"})
    testing::write_text(root / file, "x");
  fs::create_symlink(root / "agents/a.md", root / "agents/linked.md");
  // Five of the eight entries must leave no rule: a missing file, a link, a path that climbs out,
  // an absolute path, and one with ".." in the middle. The last would lead to "bin/run", which is
  // listed by itself, and is skipped nonetheless. Skipped entries do not make the call fail.
  const std::string description =
      R"({"repo": "r", "ref": "v", "exclude": [], "include": ["bin/run", "agents/a.md", "agents/missing.md",)"
      R"( "agents/linked.md", "skills/s/bin/tool", "../outside", "/etc/passwd", "agents/../bin/run"]})";
  auto read = [&](const fs::path& x) { return "(allow file-read* (literal " + q(x) + "))\n"; };
  auto rules = tovra_root_rules(h_, claude_dir_, description);
  ASSERT_TRUE(rules) << rules.error();
  // Files come in the order of the list, followed by their folders in sorted order, root first.
  // "bin/run" may also be executed; "skills/s/bin/tool" may just be read, although its folder is
  // called "bin" too. The folders are literals, so an unlisted file in them stays closed.
  EXPECT_EQ(render(*rules), read(root / "bin/run") + "(allow process-exec* (literal " + q(root / "bin/run") +
                                "))\n" + read(root / "agents/a.md") + read(root / "skills/s/bin/tool") +
                                read(root) + read(root / "agents") + read(root / "bin") +
                                read(root / "skills") + read(root / "skills/s") +
                                read(root / "skills/s/bin"));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string description;
    std::string result;
  };
  std::vector<Case> cases{
      {"broken description", [] {}, R"({"include": "bin/run"})", "Invalid tovra bundle allowlist"},
      {"not JSON", [] {}, "include", "Invalid tovra bundle allowlist"},
      {"linked copy root",
       [&] {
         // The cases build on one another without a reset: this one moves the real copy away and
         // leaves a link, and the next removes that link. The rename needs both temporary folders
         // on one file system, since a rename across two fails.
         fs::rename(root, t_ / "tovra");
         fs::create_directory_symlink(t_ / "tovra", root);
       },
       description, ""},
      {"no copy", [&] { fs::remove_all(root); }, description, ""},
      {"relative Claude folder", [&] { claude_dir_.configured = "rel"; }, description, ""},
  };
  for (const auto& c : cases) {
    c.change();
    auto result = tovra_root_rules(h_, claude_dir_, c.description);
    // One field holds either outcome: a message for a failed call, or the rendered rules. An empty
    // string thus stands for a call that succeeds with no rules.
    EXPECT_EQ(result ? render(*result) : result.error(), c.result) << c.name;
  }
}

// Reads the description that the program carries itself, not a sample, so a change that makes it
// unreadable or empties its include list fails here.
TEST(ShippedHarness, DescriptionIsAnAllowlist) {
  auto bundle = read_bundle(harness::description());
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_FALSE(bundle->include.empty());
}

// The paths do not exist on disk and the call still succeeds, so the rules are made from the text
// of the paths alone. Two visible folders share one require-any; two separate rules would cancel
// each other, as each would deny what the other exempts.
TEST_F(ProfileTest, IsolationRules) {
  Isolation two{{"/h/a"}, {"/h/a/v1", "/h/a/v2"}, {}, "/h/a/v1/.tovra/claude"};
  auto rules = isolation_rules(two);
  ASSERT_TRUE(rules);
  EXPECT_EQ(render(*rules),
            "(deny file-read* file-write* (require-all (subpath \"/h/a\") (require-not (require-any (subpath "
            "\"/h/a/v1\") (subpath \"/h/a/v2\")))))\n");
  // An empty hidden list gives the same message as the empty visible list in the Failures test.
  // The call after it shows that the third list is checked too: one relative path there fails the
  // whole set.
  two.hidden.clear();
  EXPECT_EQ(isolation_rules(two).error(), "Session has no initiative folder");
  EXPECT_EQ(isolation_rules({{"/h/a"}, {"/h/a/v"}, {"relative"}, "/p"}).error(), "Invalid folder path");
}

}  // namespace
}  // namespace corvinex::sandbox
