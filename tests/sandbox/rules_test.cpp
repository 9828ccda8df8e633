// The rule model's text and its pattern matchers; grep -P is the reference reader of every pattern.
#include "sandbox/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/run_process.hpp"

namespace corvinex::sandbox {
namespace {

// Paths each matcher must judge exactly as the pattern does: hits and near misses of every purpose.
const std::vector<std::string> kPaths{
    "/Users/me/project/.env",
    "/Users/me/project/.env.local",
    "/Users/me/project/.envrc/inner/file",
    "/Users/me/project/x.env",
    "/Users/me/project/env",
    "relative/.env",
    "/Users/me/.ssh",
    "/Users/me/.ssh/id",
    "/Users/me/.sshx/id",
    "/Users/me/.git-credentials",
    "/Users/me/.AWS/config",
    "/Users/me/npmrc",
    "/Users/me/.npmrc",
    "/Users/me/npmrc/x",
    "/Users/me/Docs/My_PassWord.txt",
    "/Users/me/Docs/TOKENS",
    "/Users/me/Docs/server.PEM",
    "/Users/me/Docs/pemfile",
    "/Users/me/Docs/api-Key.txt",
    "/Users/me/.claude/projects/p/memory",
    "/Users/me/.claude/projects/p/memory/notes.md",
    "/Users/me/.claude/projects/p/memoryx",
    "/Users/me/.claude/projects/p/Memory",
    "/Users/me/.claude/projects",
    "/Users/me/.claude/projects/p",
    "/Users/me/.claude/projects/p/q",
    "/Users/me/.claude/projects/",
    "/Users/me/Corvinex/conn/run-runner.sh",
    "/Users/me/Corvinex/conn/mcp-headers.sh",
    "/Users/me/Corvinex/Projects/a/topic-runner.mjs",
    "/Users/me/Corvinex/runner.mjs",
    "/Users/me/Corvinex/xrunner.mjs",
    "/Users/me/Corvinex/run-runner.shx",
    "/Users/me/Corvinex/conn",
    "/Users/me/Corvinex/conn/",
    "/Users/me/Corvinex",
    "/Users/me//Corvinex/conn",
    "/Users/me/Desktop/start.command",
    "/Users/me/Desktop/start.Command",
    "/Users/me/Desktop/start.COMMAND",
    "/Users/me/Desktop/start.commandx",
    "/Users/me/Desktop/startcommand",
    "/Users/me/Desktop/app.JaR",
    "/Users/me/Desktop/link.webloc",
    "/opt/homebrew/etc/openssl@3/cert.pem",
    "/opt/homebrew/etc/openssl@3.1/certs",
    "/opt/homebrew/etc/openssl@3/certs/abc.0",
    "/opt/homebrew/etc/openssl@3/certsx",
    "/opt/homebrew/etc/openssl@3/openssl.cnf.bak",
    "/opt/homebrew/etc/openssl@/cert.pem",
    "/opt/homebrew/etc/openssl@3a/cert.pem",
    "/usr/local/etc/openssl@3/cert.pem",
};

// Which of `paths` (none holding a line feed) grep finds `pattern` in.
std::vector<bool> grep_hits(const std::string& pattern, const std::vector<std::string>& paths = kPaths) {
  // One path per line, so grep's line number is the index plus one: an output line "3:/Users/..."
  // marks hits[2]. The -P option is needed for the (?i:...) group, and "--" keeps a pattern from
  // being read as an option. LC_ALL=C makes grep compare bytes.
  std::string input;
  for (const auto& path : paths) input += path + "\n";
  auto result = testing::run_process({"/usr/bin/grep", "-P", "-n", "--", pattern}, input, {"LC_ALL=C"});
  // grep exits with 1 when nothing matches, which is a valid answer here. Other codes mean that it
  // could not read the pattern or did not run properly, and the hits would then say nothing.
  EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << pattern << ": " << result.err;
  std::vector<bool> hits(paths.size(), false);
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) hits.at(std::stoul(line.substr(0, line.find(':'))) - 1) = true;
  return hits;
}

// Pins the text and the purpose of the patterns. The secret names are taken by index, so their
// order is fixed as well. The depth of a workspace pattern is the number of names: 4 gives four
// groups, ended by "$" for a child and by a slash for what lies below one.
TEST(RulePatterns, TextsAreTheProfileTexts) {
  struct Case {
    Filter filter;
    Purpose purpose;
    std::string text;
  };
  auto secrets = patterns::secret_names();
  std::vector<Case> cases{
      {secrets[0], Purpose::SecretName, R"x((regex #"^.*/[.]env[^/]*(/|$)"))x"},
      {secrets[1], Purpose::SecretName,
       R"x((regex #"^.*/([.]ssh|[.]aws|[.]gnupg|[.]npmrc|[.]netrc|[.]git-credentials)(/|$)"))x"},
      {secrets[2], Purpose::SecretName, R"x((regex #"^.*/npmrc$"))x"},
      {secrets[3], Purpose::SecretName,
       R"x((regex #"^.*(?i:credential|secret|token|password|passwd|shadow|id_rsa|id_dsa|id_ecdsa|id_ed25519|[.]pem|[.]key|[.]p12|[.]pfx|keychain|kubeconfig|apikey|api_key|api-key|private_key|private-key)"))x"},
      {patterns::memory_folder(), Purpose::MemoryFolder, R"x((regex #"/memory(/|$)"))x"},
      {patterns::project_entry(), Purpose::ProjectEntry, R"x((regex #"/projects/[^/]+$"))x"},
      {patterns::connection_script(), Purpose::ConnectionScript,
       R"x((regex #"/((run-runner|mcp-headers)[.]sh|(topic-)?runner[.]mjs)$"))x"},
      {patterns::workspace_child(4), Purpose::WorkspaceChild, R"x((regex #"^/[^/]+/[^/]+/[^/]+/[^/]+$"))x"},
      {patterns::workspace_below(4), Purpose::WorkspaceBelow, R"x((regex #"^/[^/]+/[^/]+/[^/]+/[^/]+/"))x"},
      {patterns::launchable_file({"command", "jar"}), Purpose::LaunchableFile,
       R"x((regex #"[.]([cC][oO][mM][mM][aA][nN][dD]|[jJ][aA][rR])$"))x"},
      {*patterns::openssl_files("/opt/homebrew"), Purpose::OpenSslFile,
       R"x((regex #"^/opt/homebrew/etc/openssl@[0-9.]+/(openssl[.]cnf|cert[.]pem|certs(/|$))"))x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.filter), c.text);
    EXPECT_EQ(c.filter.purpose, c.purpose) << c.text;
  }
}

// The regular expression goes into the profile, while `matches` answers the same question inside
// the program. This test keeps the two from drifting apart by running both over one table. A new
// pattern has to be added to the list here to be covered.
TEST(RulePatterns, EveryMatcherAgreesWithGrep) {
  std::vector<Filter> filters = patterns::secret_names();
  for (Filter f : {patterns::memory_folder(), patterns::project_entry(), patterns::connection_script(),
                   patterns::workspace_child(3), patterns::workspace_child(4), patterns::workspace_below(3),
                   patterns::workspace_below(4),
                   patterns::launchable_file({"command", "tool", "term", "terminal", "workflow", "jar",
                                              "webloc", "inetloc", "fileloc"}),
                   *patterns::openssl_files("/opt/homebrew"), *patterns::openssl_files("/usr/local")})
    filters.push_back(std::move(f));
  for (const auto& filter : filters) {
    auto expected = grep_hits(filter.argument);
    int hits = 0;
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      // Some results are easy to misjudge. "openssl.cnf.bak" is a hit, as nothing anchors the end
      // after "openssl[.]cnf". "/Users/me//Corvinex/conn" is no workspace child at depth 4, since
      // a group needs at least one character between two slashes.
      EXPECT_EQ(filter.matches(kPaths[i]), expected[i]) << filter.argument << " on " << kPaths[i];
      hits += expected[i];
    }
    // A matcher that said no to everything would agree with grep on a table without hits. At least
    // one hit per pattern is therefore required; for the "/usr/local" prefix the last path of the
    // table provides it.
    EXPECT_GT(hits, 0) << filter.argument << " hits nothing in the table";
  }
}

// Bytes that a reader going by lines, or one decoding UTF-8, would treat apart from the rest of a name: line
// ends, other control bytes, a line separator and bytes that are not UTF-8. Each stands for the "#" of a case
// below in turn.
const std::vector<std::string> kOddBytes{"\n",   "\r",   "\r\n", "\x01",  "\x0b",        "\x1b",
                                         "\x7f", "\x85", "\xff", "\xc3(", "\xe2\x80\xa8"};

// The replacement may be longer than one byte, as "\r\n" and the line separator are, so the result
// is built up and not changed in place. An odd byte written directly into the table could not be
// swapped for a plain letter, which the comparison with grep needs.
std::string with_byte(std::string_view path, std::string_view odd) {
  std::string out;
  for (char c : path) {
    if (c == '#') {
      out += odd;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(RulePatterns, EveryByteButTheSlashIsAnOrdinaryCharacterOfAName) {
  // Named variables, because a case keeps a reference to its filter: a temporary would be gone
  // before the loops run. The address of a filter also serves below to tell which cases belong
  // together.
  const auto secrets = patterns::secret_names();
  const Filter memory = patterns::memory_folder(), project = patterns::project_entry(),
               script = patterns::connection_script(), child = patterns::workspace_child(4),
               below = patterns::workspace_below(4),
               launchable = patterns::launchable_file({"command", "jar"}),
               openssl = *patterns::openssl_files("/opt/homebrew");
  struct Case {
    const Filter& filter;
    std::string path;  // "#": the odd byte, in a folder above, in the name itself or at the end
    bool hit;
  };
  // The line feed is the hardest of the bytes. In Perl-style patterns "." does not match it by
  // default, so "app\n/.env" could be missed, and "$" also matches before a final one, so
  // "npmrc\n" could pass for "npmrc". The table demands a hit for the first and a miss for the
  // second. ".env#" hits because [^/]* takes in the byte, while ".ssh#" must be followed by a
  // slash or the end.
  const std::vector<Case> cases{
      {secrets[0], "/home/u/app#/.env", true},
      {secrets[0], "/home/u/app#/deploy/.env", true},
      {secrets[0], "/home/u/a#b/.env", true},
      {secrets[0], "/home/u/#/.env.local", true},
      {secrets[0], "/home/u/app/.env#", true},
      {secrets[0], "/home/u/app/.env#/x", true},
      {secrets[0], "/home/u/app/.e#nv", false},
      {secrets[0], "/home/u/app#.env", false},
      {secrets[1], "/home/u/x#y/.ssh/id_ed25519", true},
      {secrets[1], "/home/u/app#/.ssh", true},
      {secrets[1], "/home/u/app#/.aws/config", true},
      {secrets[1], "/home/u/.ssh#", false},
      {secrets[1], "/home/u/.ssh#/id", false},
      {secrets[1], "/home/u/.s#sh/id", false},
      {secrets[1], "/home/u/#.gnupg/x", false},
      {secrets[2], "/home/u/app#/npmrc", true},
      {secrets[2], "/home/u/npmrc#", false},
      {secrets[2], "/home/u/npm#rc", false},
      {secrets[2], "/home/u/#npmrc", false},
      {secrets[2], "/home/u/npmrc#/x", false},
      {secrets[3], "/home/u/app#/deploy/credentials.json", true},
      {secrets[3], "/home/u/app#/.ssh/id_ed25519", true},
      {secrets[3], "/home/u/docs/my#TOKEN", true},
      {secrets[3], "/home/u/docs/server.pem#", true},
      {secrets[3], "/home/u/docs/to#ken", false},
      {secrets[3], "/home/u/docs/plain#", false},
      {memory, "/home/u/.claude/projects/p#/memory", true},
      {memory, "/home/u/.claude/projects/p/memory/no#tes.md", true},
      {memory, "/home/u/.claude/projects/p/memory#", false},
      {memory, "/home/u/.claude/projects/p/memory#/notes.md", false},
      {memory, "/home/u/.claude/projects/p/mem#ory", false},
      {project, "/home/u/.claude#/projects/p", true},
      {project, "/home/u/.claude/projects/p#", true},
      {project, "/home/u/.claude/projects/#", true},
      {project, "/home/u/.claude/projects/p#/q", false},
      {project, "/home/u/.claude/proj#ects/p", false},
      {script, "/home/u/Corvinex/c#onn/run-runner.sh", true},
      {script, "/home/u/Corvinex/conn/run-runner.sh#", false},
      {script, "/home/u/Corvinex/conn/#runner.mjs", false},
      {script, "/home/u/Corvinex/conn/topic-runner.mjs#", false},
      {child, "/home/u/Corv#inex/a", true},
      {child, "/home/u/Corvinex/a#", true},
      {child, "/home/u/Corvinex/#", true},
      {child, "/home/u/Corvinex/a#/b", false},
      {below, "/home/u/Corvinex/a#/b", true},
      {below, "/home/u/Corvinex/a/#", true},
      {below, "/home/u/Corvinex/a#", false},
      {launchable, "/home/u/Desk#top/start.command", true},
      {launchable, "/home/u/Desktop/start#.JAR", true},
      {launchable, "/home/u/Desktop/start.command#", false},
      {launchable, "/home/u/Desktop/start.com#mand", false},
      {openssl, "/opt/homebrew/etc/openssl@3/certs/#", true},
      {openssl, "/opt/homebrew/etc/openssl@3/cert.pem#", true},
      {openssl, "/opt/homebrew/etc/openssl@3/certs#", false},
      {openssl, "/opt/homebrew/etc/openssl@3#/cert.pem", false},
      {openssl, "/opt/home#brew/etc/openssl@3/cert.pem", false},
  };
  // The reference: grep reads each case with an ordinary letter in place of the odd byte, and must agree with
  // the table, as every matcher must with every odd byte.
  std::vector<const Filter*> filters;
  // Collects the filters without repeats, compared by address, so that grep runs once per filter
  // and not once per case.
  for (const auto& c : cases)
    if (std::find(filters.begin(), filters.end(), &c.filter) == filters.end()) filters.push_back(&c.filter);
  for (const Filter* filter : filters) {
    std::vector<std::string> plain;
    std::vector<bool> expected;
    for (const auto& c : cases) {
      if (&c.filter != filter) continue;
      // A line feed in a path would split it into two input lines and shift the numbers. The
      // letter "q" occurs in none of the names the patterns look for, so it cannot complete a
      // word: "to#ken" becomes "toqken" and stays a miss. Both lists are filled in the same step
      // and so keep the same order.
      plain.push_back(with_byte(c.path, "q"));
      expected.push_back(c.hit);
    }
    EXPECT_EQ(grep_hits(filter->argument, plain), expected) << filter->argument;
  }
  // Runs the cases against the eleven odd byte strings, with the same answer expected for them
  // all. The failing path is printed in escaped form, since a raw control byte would not be
  // readable in the message.
  for (const auto& c : cases) {
    for (const auto& odd : kOddBytes) {
      const std::string path = with_byte(c.path, odd);
      EXPECT_EQ(c.filter.matches(path), c.hit)
          << c.filter.argument << " on " << ::testing::PrintToString(path);
    }
  }
}

// A dot and a plus become [.] and [+]. Left as it is, the dot would match any character, and
// "/tmp/aXb+c" would count as the prefix. A double quote is refused and not escaped, because it
// would end the quoted pattern in the profile.
TEST(RulePatterns, PrefixWithPatternCharactersIsEscapedAndMatchedLiterally) {
  auto filter = *patterns::openssl_files("/tmp/a.b+c");
  EXPECT_EQ(filter.argument, "^/tmp/a[.]b[+]c/etc/openssl@[0-9.]+/(openssl[.]cnf|cert[.]pem|certs(/|$))");
  EXPECT_TRUE(filter.matches("/tmp/a.b+c/etc/openssl@3/cert.pem"));
  EXPECT_FALSE(filter.matches("/tmp/aXb+c/etc/openssl@3/cert.pem"));
  EXPECT_FALSE(patterns::openssl_files("/tmp/a\"b").ok());
}

// Each character becomes a set of two, even where both are the same: "1" turns into [11], which
// still matches a single "1". An empty word stays empty.
TEST(RuleText, AnyCaseDoublesWhatHasNoCase) {
  EXPECT_EQ(any_case({"jar", "a-1", ""}), (std::vector<std::string>{"[jJ][aA][rR]", "[aA][--][11]", ""}));
}

// Covers the shapes a rule can take: several operations, several filters side by side, nested
// filters, and no filter at all, where "(deny default)" must have no trailing space. The vnode
// type is written bare, whereas paths and names are quoted.
TEST(RuleText, NestedFiltersAndLines) {
  Rules rules;
  rules.push_back({Action::Deny,
                   {"file-read*", "file-write*"},
                   {require_all({*subpath("/a \"q\"\\b"),
                                 require_not(require_any({*literal("/x"), vnode_type("DIRECTORY")}))})}});
  rules.push_back({Action::Allow, {"network-outbound"}, {remote_tcp("localhost:8080")}});
  rules.push_back({Action::Deny, {"network*"}, {remote_unix_socket()}});
  rules.push_back({Action::Allow, {"signal"}, {target_self()}});
  rules.push_back({Action::Allow, {"mach-lookup"}, {global_name("a.b"), global_name("c")}});
  rules.push_back({Action::Deny, {"default"}, {}});
  EXPECT_EQ(render(rules),
            "(deny file-read* file-write* (require-all (subpath \"/a \\\"q\\\"\\\\b\") "
            "(require-not (require-any "
            "(literal \"/x\") (vnode-type DIRECTORY)))))\n"
            "(allow network-outbound (remote tcp \"localhost:8080\"))\n"
            "(deny network* (remote unix-socket))\n"
            "(allow signal (target self))\n"
            "(allow mach-lookup (global-name \"a.b\") (global-name \"c\"))\n"
            "(deny default)\n");
  // Escaping belongs to the rendered text. The filter keeps the path as it was given, so code that
  // reads the rule sees the real name and not the one with backslashes.
  EXPECT_EQ(rules[0].filters[0].children[0].path, "/a \"q\"\\b");
}

// Covers a relative path, a line feed, another control byte, a byte that is not UTF-8, and an
// empty path. The matchers accept such bytes in a path they judge, but a rule naming one cannot be
// built. As the check is made here, render returns plain text and has no failure of its own.
TEST(RuleText, PathsThatCannotBeWrittenFailAsTheyAreBuilt) {
  for (const char* bad : {"relative", "/a\nb", "/a\x01", "/\xff", ""}) {
    EXPECT_EQ(literal(bad).error(), "Invalid folder path") << bad;
    EXPECT_EQ(subpath(bad).error(), "Invalid folder path") << bad;
  }
}

TEST(RuleText, AncestorsRunUpToTheRoot) {
  // The nearest folder comes first and the path itself is left out. The fences rely on this order
  // for their lines.
  EXPECT_EQ(ancestors("/opt/homebrew/bin"),
            (std::vector<std::filesystem::path>{"/opt/homebrew", "/opt", "/"}));
  // A trailing slash must not count as a level: the standard parent_path of "/a/" is "/a", which
  // is the folder itself and no ancestor of it. The root has nothing above it and gives an empty
  // list.
  EXPECT_EQ(ancestors("/a/"), (std::vector<std::filesystem::path>{"/"}));
  EXPECT_TRUE(ancestors("/").empty());
}

}  // namespace
}  // namespace corvinex::sandbox
