// The suite host's rules: caller labels and pages, app paths, previewable and external URLs, titles, the
// permission record and the label counter.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "host/host.hpp"
#include "shell/headless/headless.hpp"

namespace corvinex::host {
namespace {

const std::string kService = "https://" + std::string(nav::kServiceHost);

// Turns a literal into a URL for the tables. A text that does not parse fails the test but still
// yields a valid URL, so the caller can go on without reading an empty result.
url::Url parse(std::string_view text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : nav::builtin_origin();
}

// Folds a result into one string, the address or the error text, so that a table needs a single
// column for both.
std::string outcome(const Result<url::Url>& result) { return result ? result.value().href() : result.error(); }

// A caller is accepted by label and page together. The label is main, or suite- followed by at
// least one digit, in lower case; leading zeros and twelve digits are fine, more than a 32-bit
// number holds. The page must be https on the service or www host and carry no user or password,
// even with the right host.
TEST(HostCaller, LabelsAndPages) {
  const nav::Origin origin = nav::builtin_origin();
  struct Case {
    std::string label;
    std::string url;
    bool allowed;
  } cases[] = {
      {"main", kService + "/home", true},
      {"suite-0", kService + "/home", true},
      {"suite-007", kService + "/x?y#z", true},
      {"suite-123456789012", kService + "/", true},
      {"main", "https://" + std::string(nav::kWwwHost) + "/", true},
      {"suite-", kService + "/", false},
      {"suite-1a", kService + "/", false},
      {"Suite-1", kService + "/", false},
      {"preview-1", kService + "/", false},
      {"timer", kService + "/", false},
      {"agent", kService + "/", false},
      {"main", "https://user:secret@" + std::string(nav::kServiceHost) + "/home", false},
      {"main", "https://user@" + std::string(nav::kServiceHost) + "/home", false},
      {"main", "http://" + std::string(nav::kServiceHost) + "/home", false},
      {"main", "https://203.0.113.5/", false},
  };
  for (const auto& c : cases) {
    const Result<void> result = authorized(c.label, parse(c.url), origin);
    EXPECT_EQ(result.ok(), c.allowed) << c.label << " " << c.url;
    // The text is the same for each refusal, so it does not tell the page whether its label or its
    // address was turned down.
    if (!result) {
      EXPECT_EQ(result.error(), "Corvinex app window required");
    }
  }
}

// guard takes label and address from the window itself and hands back the service's origin, not
// the page: from /inbox it answers the address ending in "/".
TEST(HostCaller, GuardReadsTheCallingView) {
  const nav::Origin origin = nav::builtin_origin();
  shell::headless::HeadlessApp app;
  shell::WindowSettings settings;
  settings.label = "suite-4";
  settings.url = kService + "/inbox";
  auto window = app.build_window(settings);
  ASSERT_TRUE(window) << window.error();
  Result<nav::Origin> guarded = guard(*window.value(), origin);
  ASSERT_TRUE(guarded) << guarded.error();
  EXPECT_EQ(guarded.value().href(), kService + "/");

  // Just the label changes and the address stays, so the refusal below can come from nothing but
  // the label.
  settings.label = "preview-9";
  auto preview = app.build_window(settings);
  ASSERT_TRUE(preview);
  EXPECT_EQ(guard(*preview.value(), origin).error(), "Corvinex app window required");
}

// A path is checked as raw text and then resolved against the origin. The order matters, since URL
// parsers read a backslash as a slash and drop tabs, and a path starting with two slashes names
// another host. Query and fragment survive, and "/a/../b" becomes "/b".
TEST(HostRules, AppPaths) {
  const nav::Origin origin = nav::builtin_origin();
  const std::string invalid = "Invalid app path";
  // The control characters cover tab, 0x7f and the two-byte U+0085. The literal with \x85 is split
  // before the b, because a hex escape would otherwise take the b as a further digit. With the
  // slash, 2048 characters pass and 2049 do not.
  struct Case {
    std::string path;
    std::string result;
  } cases[] = {
      {"/inbox?filter=unread#top", kService + "/inbox?filter=unread#top"},
      {"/", kService + "/"},
      {"/a/../b", kService + "/b"},
      {"", invalid},
      {"inbox", invalid},
      {"//evil.example/x", invalid},
      {"/a\\b", invalid},
      {"/a\tb", invalid},
      {"/a\xc2\x85" "b", invalid},
      {"/a\x7f", invalid},
      {"/" + std::string(2047, 'a'), kService + "/" + std::string(2047, 'a')},
      {"/" + std::string(2048, 'a'), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(app_url(origin, c.path)), c.result) << c.path.substr(0, 40);
}

// Each address is judged under both origins. A development origin adds loopback hosts, over http
// too, and nothing more: private addresses, .local names, names without a dot and addresses with a
// user or password stay refused. Under the https origin loopback is refused as well. A trailing
// dot on a public host is accepted.
TEST(HostRules, PreviewableUrlsUnderBothOrigins) {
  const nav::Origin https = nav::builtin_origin();
  const nav::Origin dev = nav::origin_from("http://localhost:5173");
  const std::string refused = "Only public https pages can open here";
  struct Case {
    std::string url;
    bool under_https;
    bool under_dev;
  } cases[] = {
      {"https://docs.example/page", true, true},
      {"https://docs.example./page", true, true},
      {"http://docs.example/page", false, false},
      {"https://localhost:3000/", false, true},
      {"https://127.0.0.1/", false, true},
      {"http://localhost:3000/", false, true},
      {"http://127.0.0.1:9/x", false, true},
      {"https://192.168.1.10/", false, false},
      {"https://printer.local/", false, false},
      {"https://intranet/", false, false},
      {"https://user@docs.example/", false, false},
      {"https://:pw@docs.example/", false, false},
      {"ftp://docs.example/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"docs.example", false, false},
      {"https://docs.example/" + std::string(8192, 'a'), false, false},
  };
  for (const auto& c : cases) {
    // Pairs each origin with its expected verdict, so one body serves both columns and the message
    // can name the origin that failed.
    for (const auto& [origin, expected] : {std::pair{https, c.under_https}, std::pair{dev, c.under_dev}}) {
      const Result<url::Url> result = web_url(origin, c.url);
      EXPECT_EQ(result.ok(), expected) << c.url.substr(0, 60) << " under " << origin.href();
      if (!result) {
      EXPECT_EQ(result.error(), refused);
    }
    }
  }
  // Development means an http origin on a loopback host here, by name or by number, whatever its
  // port.
  EXPECT_FALSE(is_dev(https));
  EXPECT_TRUE(is_dev(dev));
  EXPECT_TRUE(is_dev(nav::origin_from("http://127.0.0.1:8080")));
}

TEST(HostRules, ExternalLinks) {
  const std::string refused = "Only web and mail links can open outside the app";
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"mailto:", "mailto:"},
      {"mailto:a@b.example?subject=Hi%20there", "mailto:a@b.example?subject=Hi%20there"},
      {"HTTPS://Docs.EXAMPLE", "https://docs.example/"},
      {"http://203.0.113.5:8080/x?y", "http://203.0.113.5:8080/x?y"},
      {"tel:+123", refused},
      {"https:", refused},
      {"https://user:pw@docs.example/", refused},
      {"file:///etc/passwd", refused},
      {"javascript:alert(1)", refused},
      {"not a url", refused},
      {"https://docs.example/" + std::string(8192 - 21, 'a'), "https://docs.example/" + std::string(8192 - 21, 'a')},
      {"https://docs.example/" + std::string(8193 - 21, 'a'), refused},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(external_url(c.text)), c.result) << c.text.substr(0, 40);
}

// A field is removed by its name, compared without case and after percent-decoding: "%61ttach" is
// attach, and a bare "Attach" with no value goes too. "attachments" and "attach%3D", which decodes
// to "attach=", are other names and stay. The fields that remain keep their exact spelling and
// empty neighbours, the question mark goes when none is left, and the fragment is kept.
TEST(HostRules, MailLinksLoseFileAttachments) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"mailto:a@b.example?subject=x&attach=%2Fetc%2Fpasswd", "mailto:a@b.example?subject=x"},
      {"mailto:a@b.example?ATTACHMENT=/etc/passwd&body=y", "mailto:a@b.example?body=y"},
      {"mailto:a@b.example?%61ttach=x&Attach&cc=c@d.example", "mailto:a@b.example?cc=c@d.example"},
      {"mailto:a@b.example?attach=/a", "mailto:a@b.example"},
      {"mailto:a@b.example?subject=a%26b&&attachments=kept&x=attach", "mailto:a@b.example?subject=a%26b&&attachments=kept&x=attach"},
      {"mailto:a@b.example?subject=x&attach=1#frag", "mailto:a@b.example?subject=x#frag"},
      {"mailto:a@b.example?body=%2Fetc&attach%3D=x", "mailto:a@b.example?body=%2Fetc&attach%3D=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(external_url(c.text)), c.result) << c.text;
  // Web links keep their query whatever its names.
  EXPECT_EQ(without_mail_attachments(parse("https://docs.example/?attach=1")).href(),
            "https://docs.example/?attach=1");
}

// Without a usable title the host is shown, and "Preview" where the address has none, as with
// mailto. U+2028 is trimmed at the ends as white space but kept between letters, whereas control
// characters go wherever they stand. The cut to 120 characters follows the trim: 119 letters, a
// space and a y lose the y and keep the space.
TEST(HostRules, PreviewTitles) {
  const url::Url page = parse("https://docs.example/x");
  const std::string long_title(300, 'x');
  struct Case {
    std::optional<std::string> title;
    std::string url;
    std::string result;
  } cases[] = {
      {std::nullopt, "https://docs.example/x", "docs.example"},
      {"   \x07 ", "https://docs.example/x", "docs.example"},
      {"", "https://[2001:db8::1]/", "[2001:db8::1]"},
      {"", "mailto:a@b.example", "Preview"},
      {long_title, "https://docs.example/x", std::string(120, 'x')},
      {"Road\tmap", "https://docs.example/x", "Roadmap"},
      {"  \xe2\x80\xa8Plan\xc2\x85 ", "https://docs.example/x", "Plan"},
      {"A\xe2\x80\xa8" "B", "https://docs.example/x", "A\xe2\x80\xa8" "B"},
      {std::string(119, 'x') + " y", "https://docs.example/x", std::string(119, 'x') + " "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.title, parse(c.url)), c.result) << c.title.value_or("(none)");
  // Characters, not bytes, are counted: 200 two-byte letters keep 120 letters.
  std::string umlauts;
  // Each letter is two bytes, so 120 letters are the first 240 bytes; a limit counted in bytes
  // would leave 60.
  for (int i = 0; i < 200; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(clean_title(umlauts, page), umlauts.substr(0, 240));
}

// Compares the whole text, so an added permission, host or window pattern fails here until it is
// entered by hand. The pattern suite-* is wider than the caller check, which wants digits: a label
// such as suite-1a matches the record and is refused by authorized.
TEST(HostRules, PermissionRecord) {
  const std::string record = capability(nav::builtin_origin());
  const std::string www = "https://" + std::string(nav::kWwwHost);
  const std::string app = "https://" + std::string(nav::kAppHost);
  EXPECT_EQ(record,
            "{\"identifier\":\"suite-host\",\"local\":false,\"permissions\":[\"allow-desktop-open-window\","
            "\"allow-desktop-open-preview\",\"allow-desktop-open-external\",\"allow-desktop-embed-mount\","
            "\"allow-desktop-embed-bounds\",\"allow-desktop-embed-navigate\",\"allow-desktop-embed-close\","
            "\"allow-desktop-claude-trust\",\"allow-desktop-claude-trust-allow\"],\"remote\":{\"urls\":[\"" +
                kService + "/*\",\"" + www + "/*\",\"" + app + "/*\"]},\"windows\":[\"main\",\"suite-*\"]}");
}

// The kinds draw on one counter held in Host, which must be managed first. After suite-1 the
// preview gets 2; 3 is taken by the window built here, so the next preview is 4 and the next suite
// window 5. Two windows therefore never share a number, even with different prefixes.
TEST(HostWindows, LabelsShareOneCounterAndSkipTakenLabels) {
  shell::headless::HeadlessApp app;
  app.manage(std::make_shared<Host>());
  EXPECT_EQ(next_label(app, "suite"), "suite-1");
  shell::WindowSettings settings;
  settings.label = "preview-3";
  ASSERT_TRUE(app.build_window(settings));
  EXPECT_EQ(next_label(app, "preview"), "preview-2");
  EXPECT_EQ(next_label(app, "preview"), "preview-4");
  EXPECT_EQ(next_label(app, "suite"), "suite-5");
}

TEST(HostWindows, OpenSuiteThroughTheOpener) {
  shell::headless::HeadlessApp app;
  app.manage(std::make_shared<Host>());
  const url::Url page = parse(kService + "/inbox");
  // Without an opener the call fails before it takes a label, as the first success below is still
  // suite-1.
  EXPECT_EQ(open_suite(app, page).error(), "Windows are not available");

  // The opener keeps a reference to this list, so it may be called only while the test body runs.
  std::vector<std::pair<std::string, std::string>> opened;
  app.manage(std::make_shared<SuiteOpener>(SuiteOpener{
      [&](shell::App&, const std::string& label, const url::Url& url) -> Result<void> {
        opened.emplace_back(label, url.href());
        // The entry is added before the failure, so the list also shows the label given to the
        // failed attempt.
        if (opened.size() == 2) return fail("Window could not be built");
        return ok();
      }}));
  EXPECT_EQ(open_suite(app, page).value(), "suite-1");
  // The opener's own text comes back unchanged, and the call has used up suite-2 although no
  // window came of it.
  EXPECT_EQ(open_suite(app, page).error(), "Window could not be built");
  EXPECT_EQ(opened, (std::vector<std::pair<std::string, std::string>>{{"suite-1", kService + "/inbox"},
                                                                       {"suite-2", kService + "/inbox"}}));
}

}  // namespace
}  // namespace corvinex::host
