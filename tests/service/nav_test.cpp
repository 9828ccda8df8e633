// The service origin and URL rules, case by case.
#include "service/nav.hpp"

#include <gtest/gtest.h>

#include "nav_cases.hpp"
#include "support/page_view_double.hpp"

namespace corvinex::nav {
namespace {

using cases::parse;

// The trailing slash is there because kBuiltin is compared with href(), which writes an empty path
// as "/". kApp and kLegacy leave it off so that a row can append a port or a path.
const std::string kBuiltin = "https://" + std::string(kServiceHost) + "/";
const std::string kApp = "https://" + std::string(kAppHost);
const std::string kLegacy = "https://" + std::string(kLegacyHost);

TEST(NavOrigin, FromEnvironmentValue) {
  struct Case {
    std::optional<std::string> value;
    std::string origin;
  } cases[] = {
      {std::nullopt, kBuiltin},
      {"", kBuiltin},
      {"not a url", kBuiltin},
      {" https://dev.example ", "https://dev.example/"},
      {"ftp://files.example/", kBuiltin},
      {"http://dev.example:5173/", kBuiltin},
      {"http://[::1]:5173/", kBuiltin},
      {"http://localhost:5173/some/path?q=1#frag", "http://localhost:5173/"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/"},
      {"https://staging.example:8443/deep/path?x#y", "https://staging.example:8443/"},
      {"https://staging.example:443/", "https://staging.example/"},
      {kApp, kBuiltin},
      {kApp + ":443/x", kBuiltin},
      {kLegacy + "/", kBuiltin},
      {kApp + ":8443/", kApp + ":8443/"},
      {kLegacy + ":8443/", kLegacy + ":8443/"},
      {"data:text/plain,x", kBuiltin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_from(c.value).href(), c.origin) << c.value.value_or("(unset)");
  }
}

// The built-in origin stands for three hosts, in the order service, www, app, and the vectors are
// compared in order. The legacy host is not among them. These strings carry no trailing slash,
// unlike href(), so that path patterns can be appended.
TEST(NavOrigin, AppOriginsAndRemoteUrls) {
  const Origin builtin = builtin_origin();
  const std::string service = "https://" + std::string(kServiceHost);
  const std::string www = "https://" + std::string(kWwwHost);
  EXPECT_EQ(app_origins(builtin), (std::vector<std::string>{service, www, kApp}));
  // A configured origin stands alone and brings none of the built-in hosts with it.
  const Origin dev = origin_from("http://localhost:5173");
  EXPECT_EQ(app_origins(dev), std::vector<std::string>{"http://localhost:5173"});

  // The origins form the outer loop and the patterns the inner one, so three origins and two
  // patterns give six entries, with both patterns of one origin side by side.
  EXPECT_EQ(remote_urls(builtin, {"/*", "/api/"}),
            (std::vector<std::string>{service + "/*", service + "/api/", www + "/*", www + "/api/",
                                      kApp + "/*", kApp + "/api/"}));
  EXPECT_EQ(remote_urls(dev, {"/*"}), std::vector<std::string>{"http://localhost:5173/*"});
}

// The decision compares scheme, host and port with the app origins. Credentials, path, query and
// fragment play no part, and ":443" equals no port on https. A blob: URL has the origin of the URL
// inside it, so it counts as the app, while about: and data: URLs have no such origin and are
// refused.
TEST(NavAppUrl, OriginDecides) {
  const Origin builtin = builtin_origin();
  const Origin dev = origin_from("https://dev.example:8443");
  const std::string service = "https://" + std::string(kServiceHost);
  struct Case {
    // A reference, so the two origins must be declared before the table and outlive it.
    const Origin& origin;
    std::string url;
    bool app;
  } cases[] = {
      {builtin, service + "/home?x#y", true},
      {builtin, "https://user:pw@" + std::string(kServiceHost) + "/", true},
      {builtin, service + ":443/", true},
      {builtin, service + ":8443/", false},
      {builtin, "http://" + std::string(kServiceHost) + "/", false},
      {builtin, "https://" + std::string(kWwwHost) + "/a", true},
      {builtin, kApp + "/a", true},
      {builtin, kLegacy + "/a", false},
      {builtin, "https://other.example/", false},
      {builtin, "blob:" + service + "/uuid", true},
      {builtin, "about:blank", false},
      {builtin, "data:text/html,x", false},
      {builtin, "file:///etc/passwd", false},
      {builtin, "pintel-chrome://bg?1,2,3", false},
      {dev, "https://dev.example:8443/x", true},
      {dev, "https://" + std::string(kWwwHost) + "/", false},
      {dev, service + "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.origin, parse(c.url)), c.app) << c.url;
}

TEST(NavPublic, Hosts) {
  struct Case {
    std::string url;
    bool public_host;
  } cases[] = {
      {"https://files.example.com/x", true},
      {"https://example.com./x", true},
      {"https://printer.local/", false},
      {"https://svc.internal/", false},
      {"https://app.localhost/", false},
      {"https://intranet/", false},
      {"https://localhost/", false},
      {"http://.../", false},
      {"file:///tmp/x", false},
      {"mailto:a@b.example", false},
      {"https://8.8.8.8/", true},
      {"https://10.0.0.1/", false},
      {"https://0x7f.1/", false},
      {"https://[2001:db8::1]/", true},
      {"https://[::1]/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public_host(parse(c.url)), c.public_host) << c.url;
}

TEST(NavPublic, Addresses) {
  for (const char* address : {"100.64.0.1", "100.127.255.255", "172.31.0.1",      "169.254.1.1",
                              "0.1.2.3",    "239.1.1.1",       "255.255.255.255", "10.1.2.3",
                              "127.0.0.1",  "192.168.1.1",     "224.0.0.1",       "::",
                              "::1",        "::ffff:10.0.0.1", "fd00::1",         "fc00::1",
                              "fe80::1",    "febf::1",         "ff02::1",         "localhost",
                              "",           "not an address"}) {
    EXPECT_FALSE(public_download_ip(std::string_view(address))) << address;
  }
  for (const char* address :
       {"100.128.0.1", "100.63.255.255", "172.32.0.1", "172.15.0.1", "240.0.0.1", "255.255.255.254",
        "8.8.8.8", "2001:db8::1", "fec0::1", "::ffff:8.8.8.8", "::2"}) {
    EXPECT_TRUE(public_download_ip(std::string_view(address))) << address;
  }
}

TEST(NavRelay, TitlebarColor) {
  struct Case {
    std::string url;
    std::optional<TitlebarColor> color;
  } cases[] = {
      {"pintel-chrome://bg?12,34,56", TitlebarColor{12, 34, 56}},
      {"pintel-chrome://bg?+1,2,3", TitlebarColor{1, 2, 3}},
      {"pintel-chrome://bg?0,0255,255", TitlebarColor{0, 255, 255}},
      {"pintel-chrome://bg?256,0,0", std::nullopt},
      {"pintel-chrome://bg?1,2", std::nullopt},
      {"pintel-chrome://bg?1,2,3,4", std::nullopt},
      {"pintel-chrome://bg?1,2,3,", std::nullopt},
      {"pintel-chrome://bg?1, 2,3", std::nullopt},
      {"pintel-chrome://bg?1,-2,3", std::nullopt},
      {"pintel-chrome://bg?1,,3", std::nullopt},
      {"pintel-chrome://bg?+,2,3", std::nullopt},
      {"pintel-chrome://bg?", std::nullopt},
      {"pintel-chrome://bg", std::nullopt},
      {"pintel-chrome://drag?1,2,3", std::nullopt},
      {"https://bg/?1,2,3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(titlebar_color(parse(c.url)), c.color) << c.url;
}

// The host chooses the gesture and the query must hold the key. One matching k among several is
// enough, and other parameters are ignored. The name is case-sensitive and the value must match in
// full, so a key one character short or long fails. An empty expected key refuses everything, even
// "k=", which would otherwise equal it. Values are form-decoded first: "a%20b+c" becomes "a b c".
TEST(NavRelay, WindowGestureNeedsTheKey) {
  const std::string key = "k3y-0123456789";
  struct Case {
    std::string url;
    std::string key;
    std::optional<Gesture> gesture;
  } cases[] = {
      {"pintel-chrome://drag?k=" + key + "&n=1", key, Gesture::Drag},
      {"pintel-chrome://zoom?n=7&k=" + key, key, Gesture::Zoom},
      {"pintel-chrome://drag?k=wrong&k=" + key, key, Gesture::Drag},
      {"pintel-chrome://drag?k=k3y-012345678X&n=1", key, std::nullopt},
      {"pintel-chrome://drag?k=k3y-012345678", key, std::nullopt},
      {"pintel-chrome://drag?k=" + key + "0", key, std::nullopt},
      {"pintel-chrome://drag?K=" + key, key, std::nullopt},
      {"pintel-chrome://drag", key, std::nullopt},
      {"pintel-chrome://drag?k=", "", std::nullopt},
      {"pintel-chrome://zoom?k=" + key, "", std::nullopt},
      {"pintel-chrome://bg?k=" + key, key, std::nullopt},
      {"https://drag/?k=" + key, key, std::nullopt},
      {"pintel-chrome://drag?k=a%20b+c", "a b c", Gesture::Drag},
  };
  for (const auto& c : cases) EXPECT_EQ(window_gesture(parse(c.url), c.key), c.gesture) << c.url;
}

TEST(NavTargets, DeepLinks) {
  const Origin origin = origin_from("https://svc.example:8443/");
  struct Case {
    std::string link;
    std::optional<std::string> target;
  } cases[] = {
      {"pintel://task/42?tab=notes#c3", "https://svc.example:8443/task/42?tab=notes#c3"},
      {"pintel:///inbox", "https://svc.example:8443/inbox"},
      {"pintel://settings", "https://svc.example:8443/settings"},
      {"pintel:inbox", "https://svc.example:8443/inbox"},
      {"pintel://task/a/../b", "https://svc.example:8443/task/b"},
      {"pintel://task?", "https://svc.example:8443/task?"},
      {"pintel://evil.example@task/1", "https://svc.example:8443/task/1"},
      {"https://svc.example:8443/task/42", std::nullopt},
      {"pintelx://task/42", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = deep_link_target(origin, parse(c.link));
    EXPECT_EQ(target ? std::optional(target->href()) : std::nullopt, c.target) << c.link;
  }
}

// Three conditions hold together: the URL belongs to an app origin, the last path segment is
// exactly "present", and a decoded query pair is view=audience. A trailing slash makes the last
// segment empty, so that row fails. "%61udience" decodes to the wanted value, while "audience+"
// decodes to one with a space at the end.
TEST(NavTargets, OwnWindowPages) {
  const Origin origin = builtin_origin();
  const std::string service = "https://" + std::string(kServiceHost);
  struct Case {
    std::string url;
    bool own;
  } cases[] = {
      {service + "/deck/7/present?view=audience", true},
      {service + "/present?x=1&view=audience&y", true},
      {kApp + "/deck/present?view=audience", true},
      {service + "/deck/7/present?view=Audience", false},
      {service + "/deck/7/present/?view=audience", false},
      {service + "/deck/7/presenter?view=audience", false},
      {service + "/deck/7/present", false},
      {"https://other.example/deck/7/present?view=audience", false},
      {service + "/deck/7/present?view=audience+", false},
      {service + "/deck/7/present?view=%61udience", true},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_own_window(origin, parse(c.url)), c.own) << c.url;
}

// The target is resolved against the origin, so "inbox" and "/inbox/3" both work, and credentials
// are removed. Where the result is on another origin, as with "//other.example/x", or does not
// parse, the origin's root is used, so a notification still opens a page.
TEST(NavTargets, NotificationTarget) {
  const Origin origin = origin_from("https://svc.example/");
  struct Case {
    std::optional<std::string> target;
    std::string url;
  } cases[] = {
      {std::nullopt, "https://svc.example/"},
      {"https://other.example/x", "https://svc.example/"},
      {"/inbox/3?x#y", "https://svc.example/inbox/3?x#y"},
      {"inbox", "https://svc.example/inbox"},
      {"https://user:pw@svc.example/inbox", "https://svc.example/inbox"},
      {"//other.example/x", "https://svc.example/"},
      {"http://[", "https://svc.example/"},
      {"javascript:alert(1)", "https://svc.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notification_target(origin, c.target).href(), c.url) << c.target.value_or("(none)");
  }
}

// Stricter than notification_target: the target must start with "/", so "inbox" goes to /home
// here. The literal "/\\" is a slash and one backslash, which the URL parser reads as "//", and it
// also drops the tab in "/\t/"; both would name another host and so land on /home. A lone "/" is
// valid and stays the root.
TEST(NavTargets, Landing) {
  const Origin origin = origin_from("https://svc.example/");
  struct Case {
    std::string target;
    std::string url;
  } cases[] = {
      {"", "https://svc.example/home"},
      {"inbox", "https://svc.example/home"},
      {"//other.example/x", "https://svc.example/home"},
      {"/\\other.example/x", "https://svc.example/home"},
      {"/", "https://svc.example/"},
      {"/tasks/4?tab=a#b", "https://svc.example/tasks/4?tab=a#b"},
      {"/\t/other.example/", "https://svc.example/home"},
  };
  for (const auto& c : cases) EXPECT_EQ(landing(origin, c.target).href(), c.url) << c.target;
}

// A missing provider and a provider without a value both give nothing. The length limit lies
// between 63 bytes, accepted, and 64, refused. The byte 0xff can't occur in UTF-8, so that value
// is dropped too.
TEST(NavSetting, DoubleClickProvider) {
  EXPECT_EQ(double_click_setting(nullptr), std::nullopt);
  EXPECT_EQ(double_click_setting([] { return std::nullopt; }), std::nullopt);
  EXPECT_EQ(double_click_setting([] { return std::string("Minimize"); }), "Minimize");
  EXPECT_EQ(double_click_setting([] { return std::string(63, 'x'); }), std::string(63, 'x'));
  EXPECT_EQ(double_click_setting([] { return std::string(64, 'x'); }), std::nullopt);
  EXPECT_EQ(double_click_setting([] { return std::string("\xff"); }), std::nullopt);
}

TEST(NavMove, ClientNavigateScriptsOnlyOnTheSameAppOrigin) {
  const Origin origin = builtin_origin();
  const std::string service = "https://" + std::string(kServiceHost);
  const url::Url target = parse(service + "/task/42?tab=\"x\"#c");
  // The page's own navigate hook is tried first; if it is absent, throws or returns a false value,
  // location.assign takes over. The path goes in as a JSON string literal. The quotes of the query
  // were percent-encoded when the target was parsed, hence %22 rather than a backslash escape.
  const std::string script =
      "(function(p){try{if(window.__corvinexNavigate&&window.__corvinexNavigate(p))return}catch(e){}"
      "location.assign(p)})(\"/task/42?tab=%22x%22#c\")";

  testing::PageViewDouble same;
  same.shown = service + "/home";
  ASSERT_TRUE(client_navigate(same, origin, target).ok());
  EXPECT_EQ(same.scripts, std::vector<std::string>{script});
  EXPECT_TRUE(same.loads.empty());

  // Each row breaks one condition for staying in place, so the whole URL is loaded instead. The
  // first row matters most: the app host is an app origin, but a path run there would stay on that
  // host and miss the target's.
  struct Case {
    Result<std::string> shown;
    std::string url;
  } loads[] = {
      {Result<std::string>(kApp + "/home"), target.href()},                        // another app origin
      {Result<std::string>("https://other.example/"), target.href()},              // another site
      {Result<std::string>(fail("Cannot read the page address")), target.href()},  // unreadable
      {Result<std::string>(service + "/home"), "https://other.example/x"},         // not an app URL
  };
  for (auto& c : loads) {
    testing::PageViewDouble view;
    view.shown = c.shown;
    ASSERT_TRUE(client_navigate(view, origin, parse(c.url)).ok());
    EXPECT_EQ(view.loads, std::vector<std::string>{parse(c.url).href()}) << c.url;
    EXPECT_TRUE(view.scripts.empty());
  }

  // The shown page shares the target's origin, so this goes the script way, and the view's error
  // text must reach the caller unchanged.
  testing::PageViewDouble failing;
  failing.shown = service + "/";
  failing.answer = fail("The page is gone");
  const auto result = client_navigate(failing, origin, target);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The page is gone");
}

// Every spelling of a path that the page's router or location.assign would read as another host: a deep link
// or a suite link (the new-window path) to it either routes in place to a path that stays on the service
// origin, or loads the whole URL, which no path takes elsewhere.
TEST(NavMove, NoRoutedPathLeavesTheServiceOrigin) {
  const Origin origin = origin_from("http://127.0.0.1:4100/");
  const std::string service = "http://127.0.0.1:4100";
  struct Case {
    std::string link;    // a "pintel:" link, or the URL a suite page asked a new window for
    std::string routed;  // the in-place target, else empty
    std::string loaded;  // the URL loaded instead, else empty
  } cases[] = {
      {"pintel:////127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {"pintel:///\\127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {"pintel:/\\/127.0.0.1:4200/x", "", service + "///127.0.0.1:4200/x"},
      {"pintel:\\\\127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {"pintel:/.//127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {"pintel://..//127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {"pintel://.//127.0.0.1:4200/x?q#f", "", service + "//127.0.0.1:4200/x?q#f"},
      {"pintel:/\t/127.0.0.1:4200/x", "/127.0.0.1/x", ""},  // the tab goes: a host, which becomes a path
      {"pintel:/\n\\127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {"pintel:///", "/", ""},
      {"pintel:%2F%2F127.0.0.1:4200/x", "/%2F%2F127.0.0.1:4200/x", ""},
      {"pintel:///%5C127.0.0.1:4200/x", "/%5C127.0.0.1:4200/x", ""},
      {"pintel://task?next=//127.0.0.1:4200/x#//127.0.0.1:4200",
       "/task?next=//127.0.0.1:4200/x#//127.0.0.1:4200", ""},
      {"pintel://task/42?x=1#f", "/task/42?x=1#f", ""},
      {service + "//127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {service + "/\\127.0.0.1:4200/x", "", service + "//127.0.0.1:4200/x"},
      {service + "/x/..//127.0.0.1:4200/y", "", service + "//127.0.0.1:4200/y"},
      {"http://user:pw@127.0.0.1:4100//127.0.0.1:4200/x", "",
       "http://user:pw@127.0.0.1:4100//127.0.0.1:4200/x"},
      {service + "/inbox/7?tab=a", "/inbox/7?tab=a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const url::Url link = parse(c.link);
    // A pintel: link is translated first; the other rows are already service URLs and go in as
    // they are.
    const std::optional<url::Url> target = link.scheme() == "pintel" ? deep_link_target(origin, link) : link;
    ASSERT_TRUE(target);
    testing::PageViewDouble view;
    view.shown = service + "/home";
    ASSERT_TRUE(client_navigate(view, origin, *target).ok());
    // A routed path starts with "/", so the empty string can stand for no in-page target without
    // clashing with a real one.
    EXPECT_EQ(in_page_target(*target).value_or(""), c.routed);
    if (c.routed.empty()) {
      EXPECT_TRUE(view.scripts.empty());
      EXPECT_EQ(view.loads, std::vector<std::string>{c.loaded});
    } else {
      EXPECT_TRUE(view.loads.empty());
      ASSERT_EQ(view.scripts.size(), 1u);
      // Only the script's argument is checked, in the JSON form that client_navigate embeds; the
      // test above pins the whole text.
      EXPECT_NE(view.scripts[0].find("})(" + json::dump(json::Json(c.routed)) + ")"), std::string::npos);
    }
    // Whichever way, the page ends up on the service origin, read against the page it shows.
    const url::Url shown = parse(view.shown.value());
    const std::string told = c.routed.empty() ? c.loaded : c.routed;
    const auto landed = url::Url::parse(told, &shown);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->origin().ascii_serialization(), service);
  }
}

}  // namespace
}  // namespace corvinex::nav
