// Reading connection runner lines, TOML strings and the vendors' entries, and planning the commands.
#include <gtest/gtest.h>

#include "connect/corvinex_mcp.hpp"

namespace corvinex::corvinex_mcp {
namespace {

const nav::Origin kOrigin = nav::origin_from(std::nullopt);
const std::string kUrl = "https://corvinex.io/api/v1/mcp/sales";
// The fields are name, URL, key variable and headers helper. kUrl must stay above this line, as
// globals in one file are initialized from top to bottom.
const Connection kSales{"corvinex-sales", kUrl, "CORVINEX_KEY_SALES", "/h/Corvinex/sales/mcp-headers.sh"};

// The part after "corvinex-" is put in upper case and its hyphens become underscores, so sales-crm
// ends in SALES_CRM. An underscore in the name is refused; otherwise a_b and a-b would share one
// variable. An empty rest, capitals, another prefix and non-ASCII letters are refused as well.
TEST(VarFor, Table) {
  EXPECT_EQ(var_for("corvinex-sales-crm"), "CORVINEX_KEY_SALES_CRM");
  EXPECT_EQ(var_for("corvinex-a"), "CORVINEX_KEY_A");
  for (const char* bad : {"corvinex-", "corvinex-Sales", "corvinex-a_b", "pintel-sales", "corvinex-é"})
    EXPECT_EQ(var_for(bad), std::nullopt) << bad;
}

// toml_str reads one string from the front of the text and returns its value with everything after
// the closing quote, untouched, so the caller can judge what follows.
TEST(TomlStr, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
    std::string rest;
  };
  const Case cases[] = {
      {R"("a\"b" # x)", "a\"b", " # x"},
      {R"('C:\path' tail)", "C:\\path", " tail"},
      {R"("\u00e9\U0001F600\t\e")", "\u00e9\U0001F600\t\x1b", ""},
      {R"("\ud800")", std::nullopt, ""},
      {R"("\U00110000")", std::nullopt, ""},
      {R"("\x41")", std::nullopt, ""},
      {"\"a\x01\"", std::nullopt, ""},
      {"\"a\x7f\"", std::nullopt, ""},
      {R"("open)", std::nullopt, ""},
      {R"('open)", std::nullopt, ""},
      {R"("""multi""")", std::nullopt, ""},
      {R"('''multi''')", std::nullopt, ""},
      {R"(bare)", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto read = toml_str(c.text);
    if (!c.value) {
      EXPECT_EQ(read, std::nullopt) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->first, *c.value) << c.text;
    EXPECT_EQ(read->second, c.rest) << c.text;
  }
}

TEST(ParseRunner, Table) {
  // Builds a runner script around the three quoted words, so that a case shows only what differs.
  auto line = [](const std::string& words) { return "#!/bin/sh\nexec runner --key-fd 3 " + words + "\n"; };
  struct Case {
    std::string script;
    std::optional<std::string> name;
  };
  // URL, name and variable must agree. The name is the URL's slug, or the slug with a hyphen and
  // more: sales-eu fits sales, salesx doesn't. The variable must be the one var_for gives for that
  // name. In the third case an exec line with too few words is passed over and the search goes on
  // to the next. An indented exec line doesn't count.
  const Case cases[] = {
      {line("'" + kUrl + "' 'corvinex-sales' 'CORVINEX_KEY_SALES'"), "corvinex-sales"},
      {line("'https://app.corvinex.io/api/v1/mcp/sales' 'corvinex-sales-eu' 'CORVINEX_KEY_SALES_EU'"),
       "corvinex-sales-eu"},
      {"exec runner --key-fd 3 'x'\r\n" + line("'" + kUrl + "' 'corvinex-sales' 'CORVINEX_KEY_SALES'") +
           "echo done\n",
       "corvinex-sales"},
      {line("'https://evil.example/api/v1/mcp/sales' 'corvinex-sales' 'CORVINEX_KEY_SALES'"), std::nullopt},
      {line("'" + kUrl + "' 'corvinex-other' 'CORVINEX_KEY_OTHER'"), std::nullopt},
      {line("'" + kUrl + "' 'corvinex-salesx' 'CORVINEX_KEY_SALESX'"), std::nullopt},
      {line("'" + kUrl + "' 'corvinex-sales' 'CORVINEX_KEY_OTHER'"), std::nullopt},
      {line("'" + kUrl + "' 'corvinex-sales'"), std::nullopt},
      {line("'https://corvinex.io/api/v1/mcp/' 'corvinex-' 'CORVINEX_KEY_'"), std::nullopt},
      {line("'https://corvinex.io/api/v1/mcp/Sales' 'corvinex-Sales' 'CORVINEX_KEY_SALES'"), std::nullopt},
      {"exec runner '" + kUrl + "' 'corvinex-sales' 'CORVINEX_KEY_SALES'\n", std::nullopt},  // no --key-fd 3
      {" exec runner --key-fd 3 '" + kUrl + "' 'corvinex-sales' 'CORVINEX_KEY_SALES'\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_runner(c.script, kOrigin);
    // Only the name is compared; an empty optional stands for a script without an acceptable line.
    EXPECT_EQ(read ? std::optional(read->name) : std::nullopt, c.name) << c.script;
  }
}

TEST(ClaudeEntry, Table) {
  const std::string want = claude_want(kSales);
  // The text is compared exactly, with the keys in alphabetical order and no spaces. The helper's
  // path has shell quotes of its own inside the JSON string.
  EXPECT_EQ(want,
            R"({"headersHelper":"'/h/Corvinex/sales/mcp-headers.sh'","type":"http","url":")" + kUrl + "\"}");
  Connection quoted = kSales;
  quoted.headers = "/h/it's/mcp-headers.sh";
  // A single quote in the path closes the quoted part, adds an escaped quote and opens a new part,
  // so it's becomes it'\''s.
  EXPECT_EQ(json::Json::parse(claude_want(quoted))["headersHelper"], "'/h/it'\\''s/mcp-headers.sh'");

  auto with = [](const std::string& entry) { return R"({"mcpServers":{"corvinex-sales":)" + entry + "}}"; };
  struct Case {
    std::string config;
    Entry entry;
  };
  // URL and helper decide whether an entry is current; a different or missing type doesn't matter.
  // Extra headers are tolerated unless one is Authorization, in any mix of case. A config that
  // can't be parsed, or whose mcpServers is not an object, counts as Absent, not as Differs.
  const Case cases[] = {
      {with(want), Entry::Current},
      {with(R"({"type":"sse","url":")" + kUrl + R"(","headersHelper":"'/h/Corvinex/sales/mcp-headers.sh'"})"),
       Entry::Current},
      {with(R"({"url":")" + kUrl +
            R"(","headersHelper":"'/h/Corvinex/sales/mcp-headers.sh'","headers":{"AuThOrIzAtIoN":"x"}})"),
       Entry::Differs},
      {with(R"({"url":")" + kUrl +
            R"(","headersHelper":"'/h/Corvinex/sales/mcp-headers.sh'","headers":{"X-Other":"x"}})"),
       Entry::Current},
      {with(
           R"({"url":"https://corvinex.io/api/v1/mcp/old","headersHelper":"'/h/Corvinex/sales/mcp-headers.sh'"})"),
       Entry::Differs},
      {with(R"({"url":")" + kUrl + R"("})"), Entry::Differs},
      {R"({"mcpServers":{}})", Entry::Absent},
      {R"({"mcpServers":[]})", Entry::Absent},
      {"not json", Entry::Absent},
      {"", Entry::Absent},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_entry(c.config, kSales), c.entry) << c.config;
}

TEST(CodexEntry, Table) {
  // One value in double quotes, one in single quotes and a comment after it: all are valid TOML
  // and must read the same.
  const std::string http = "url = \"" + kUrl + "\"\nbearer_token_env_var = 'CORVINEX_KEY_SALES' # key\n";
  // The comma after the last element is allowed in a TOML array.
  const std::string stdio_form = "command = \"/h/Corvinex/sales/mcp-headers.sh\"\nargs = [ \"--stdio\", ]\n";
  struct Case {
    std::string config;
    bool stdio;
    Entry entry;
  };
  // The flag says whether the stdio form may be used: that form is current only with true, the
  // HTTP form with either value. The second case has an indented, quoted header with a carriage
  // return, and its table must end at [next], or that url would count as a duplicate. An unknown
  // plain setting and comments do no harm. An array over several lines, a dotted env key, a
  // repeated url, args beside a URL, text after a value or a line that is no pair all give
  // Differs.
  const Case cases[] = {
      {"[mcp_servers.corvinex-sales]\n" + http, false, Entry::Current},
      {"[other]\nx=1\n  [mcp_servers.\"corvinex-sales\"]  \r\n" + http + "[next]\nurl='x'\n", false,
       Entry::Current},
      {"[mcp_servers.corvinex-sales]\n" + http, true, Entry::Current},  // the HTTP form stays current
      {"[mcp_servers.corvinex-sales]\n" + stdio_form, true, Entry::Current},
      {"[mcp_servers.corvinex-sales]\n" + stdio_form, false, Entry::Differs},
      {"[mcp_servers.corvinex-sales]\ncommand = \"/h/Corvinex/sales/mcp-headers.sh\"\nargs = "
       "[\n\"--stdio\"]\n",
       true, Entry::Differs},
      {"[mcp_servers.corvinex-sales]\n" + http + "env.KEY = \"v\"\n", false, Entry::Differs},
      {"[mcp_servers.corvinex-sales]\n" + http + "url = \"" + kUrl + "\"\n", false, Entry::Differs},
      {"[mcp_servers.corvinex-sales]\n" + http + "startup_timeout_sec = 30\n# note\n\n", false,
       Entry::Current},
      {"[mcp_servers.corvinex-sales]\n" + http + "args = []\n", false, Entry::Differs},
      {"[mcp_servers.corvinex-sales]\nurl = \"" + kUrl + "\" trailing\n", false, Entry::Differs},
      {"[mcp_servers.corvinex-sales]\nnot a pair\n", false, Entry::Differs},
      {"[mcp_servers.corvinex-other]\n" + http, false, Entry::Absent},
      {"", false, Entry::Absent},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_entry(c.config, kSales, c.stdio), c.entry) << c.config;
}

TEST(Plan, Table) {
  using Commands = std::vector<std::vector<std::string>>;
  // The JSON is a single argument, so it needs no further shell quoting.
  const std::vector<std::string> claude_add{"mcp",  "add-json",       "--scope",
                                            "user", "corvinex-sales", claude_want(kSales)};
  const std::vector<std::string> http_add{
      "mcp", "add", "corvinex-sales", "--url", kUrl, "--bearer-token-env-var", "CORVINEX_KEY_SALES"};
  // The lone -- separates the helper and its --stdio from the vendor CLI's own options.
  const std::vector<std::string> stdio_add{
      "mcp", "add", "corvinex-sales", "--", "/h/Corvinex/sales/mcp-headers.sh", "--stdio"};
  EXPECT_EQ(plan(Vendor::Claude, kSales, Entry::Current, false), Commands{});
  EXPECT_EQ(plan(Vendor::Claude, kSales, Entry::Absent, false), Commands{claude_add});
  // An entry that differs is removed first and then added anew, and this order must hold. Codex,
  // below, does the same without a scope.
  EXPECT_EQ(plan(Vendor::Claude, kSales, Entry::Differs, false),
            (Commands{{"mcp", "remove", "--scope", "user", "corvinex-sales"}, claude_add}));
  EXPECT_EQ(plan(Vendor::Codex, kSales, Entry::Absent, false), Commands{http_add});
  EXPECT_EQ(plan(Vendor::Codex, kSales, Entry::Differs, true),
            (Commands{{"mcp", "remove", "corvinex-sales"}, stdio_add}));
}

TEST(ConfigPaths, AbsoluteVariablesOnly) {
  // The last value of a repeated variable counts, and only then is it tested for being absolute.
  // Here "rel" wins and fails the test, so the home folder is used; the earlier /c is not tried
  // again. In the reverse order /c wins.
  EXPECT_EQ(claude_config("/h", {{"CLAUDE_CONFIG_DIR", "/c"}, {"CLAUDE_CONFIG_DIR", "rel"}}),
            "/h/.claude.json");
  EXPECT_EQ(claude_config("/h", {{"CLAUDE_CONFIG_DIR", "rel"}, {"CLAUDE_CONFIG_DIR", "/c"}}),
            "/c/.claude.json");
  EXPECT_EQ(codex_config("/h", {}), "/h/.codex/config.toml");
  // CODEX_HOME replaces the whole .codex folder, so the file lies directly in /x.
  EXPECT_EQ(codex_config("/h", {{"CODEX_HOME", "/x"}}), "/x/config.toml");
}

}  // namespace
}  // namespace corvinex::corvinex_mcp
