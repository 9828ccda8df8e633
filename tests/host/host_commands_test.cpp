// The suite pages' window commands through the real dispatcher and permission check on the headless shell:
// exact answers, the windows built, and what plain windows let their pages do.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/dispatch.hpp"
#include "host/host.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless.hpp"

namespace corvinex::host {
namespace {

using shell::headless::HeadlessApp;

// Test fixture that puts the command layer on a headless shell: a call enters through the app's
// command handler, passes the authority and the permission record, and reaches the dispatcher. The
// opener, the handler and the spawn callback all capture this, so an instance has to stay where it
// was built; each test keeps one as a local variable.
struct Commands {
  explicit Commands(nav::Origin service) : origin(std::move(service)) {
    app.manage(rt);
    app.manage(std::make_shared<Host>());
    // The opener only notes what it was asked to open and builds no window, so suite windows show
    // up in opened and not among the app's windows.
    app.manage(std::make_shared<SuiteOpener>(SuiteOpener{
        [this](shell::App&, const std::string& label, const url::Url& url) -> Result<void> {
          opened.emplace_back(label, url.href());
          return ok();
        }}));
    app.set_authority(dispatch::authority());
    // Reads the member, because the constructor's parameter has been moved from by now. EXPECT is
    // used since the ASSERT macros return from the function, which a constructor does not permit.
    EXPECT_TRUE(app.add_capability(capability(origin)).ok());
    app.set_command_handler([this](const shell::Invoke& invoke) { return dispatcher.dispatch_command(app, invoke); });
    EXPECT_TRUE(register_commands(dispatcher).ok());
  }

  // Runs one command as the page at the given address in the window with that label, waiting up to
  // 30 seconds. A success is the dumped JSON, so a string answer keeps its quotes ("\"suite-1\"")
  // and a command with no result reads "null"; a failure is its text behind "error: ". One string
  // comparison thus tells the two apart.
  std::string call(const std::string& label, const std::string& page, const std::string& command,
                   json::Json args) {
    shell::Answer answer = app.call_command(label, page, command, std::move(args), std::chrono::seconds(30));
    return answer ? json::dump(answer.value()) : "error: " + answer.error();
  }

  // Stays above dispatcher, whose initializer reads it: members are initialized in the order of
  // declaration.
  nav::Origin origin;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>();
  HeadlessApp app;
  dispatch::Dispatcher dispatcher{origin, [this](asio::awaitable<void> task) { rt->spawn(std::move(task)); }};
  // Label and full address of each suite window asked for, in call order.
  std::vector<std::pair<std::string, std::string>> opened;
};

const std::string kService = "https://" + std::string(nav::kServiceHost);

// Several tests have a local variable called owner, which hides the function of that name; this
// wrapper keeps the lookup callable there.
std::string owner_of(Commands& c, const std::string& label) { return owner(c.app, label); }

// The rows share one fixture and run in order, so the two accepted paths get suite-1 and suite-2.
// The length limit counts the slash: 1 + 2047 characters pass, 1 + 2048 do not. The suite-9 row
// has a label the permission record covers, but its page address carries a user and password, so
// the refusal comes from the command's own caller check.
TEST(HostCommands, OpenWindowPathsAndCallers) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  struct Case {
    std::string label;
    std::string page;
    json::Json path;
    std::string answer;
  } cases[] = {
      {"main", home, "/inbox?x=1#y", "\"suite-1\""},
      {"suite-1", home, "/" + std::string(2047, 'p'), "\"suite-2\""},
      {"main", home, "", "error: Invalid app path"},
      {"main", home, "inbox", "error: Invalid app path"},
      {"main", home, "//203.0.113.5/x", "error: Invalid app path"},
      {"main", home, "/a\\b", "error: Invalid app path"},
      {"main", home, "/a\tb", "error: Invalid app path"},
      {"main", home, "/" + std::string(2048, 'p'), "error: Invalid app path"},
      {"main", home, 5, "error: " + dispatch::invalid_argument("desktop_open_window", "path")},
      {"suite-9", "https://u:p@" + std::string(nav::kServiceHost) + "/home", "/inbox",
       "error: Corvinex app window required"},
  };
  // The message shows 30 characters of the path, as two of the rows are about 2048 long.
  for (const auto& k : cases) {
    EXPECT_EQ(c.call(k.label, k.page, "desktop_open_window", {{"path", k.path}}), k.answer) << json::dump(k.path).substr(0, 30);
  }
  // Stops the test here when the count is off, because the next line indexes the list. Two entries
  // also mean that no refused row got as far as the opener.
  ASSERT_EQ(c.opened.size(), 2u);
  EXPECT_EQ(c.opened[0], (std::pair<std::string, std::string>{"suite-1", kService + "/inbox?x=1#y"}));
  // Windows the permission record does not name never reach the command.
  for (const std::string label : {"preview-1", "timer", "agent"}) {
    EXPECT_NE(c.call(label, home, "desktop_open_window", {{"path", "/inbox"}}), "\"suite-3\"") << label;
  }
  // The comparison with suite-3 above would miss a window opened under another label; the
  // unchanged count does not.
  EXPECT_EQ(c.opened.size(), 2u);
}

// Runs under a loopback development origin, where loopback previews are let through next to public
// https pages. Labels come from one counter for both kinds of window: the suite window takes 1, so
// the previews are 2, 3 and 4. An empty title marks a row that is refused and has no window to
// look at.
TEST(HostCommands, PreviewUrlsTitlesAndLabels) {
  Commands c(nav::origin_from("http://localhost:5173"));
  const std::string home = "http://localhost:5173/home";
  const std::string refused = "error: Only public https pages can open here";
  EXPECT_EQ(c.call("main", home, "desktop_open_window", {{"path", "/x"}}), "\"suite-1\"");
  struct Case {
    json::Json args;
    std::string answer;
    std::string title;
  } cases[] = {
      {{{"url", "https://docs.example/a"}}, "\"preview-2\"", "docs.example"},
      {{{"url", "http://127.0.0.1:9/b"}, {"title", "  Road\tmap \x07"}}, "\"preview-3\"", "Roadmap"},
      {{{"url", "https://localhost:3000/"}, {"title", nullptr}}, "\"preview-4\"", "localhost"},
      {{{"url", "http://docs.example/"}}, refused, ""},
      {{{"url", "https://10.0.0.1/"}}, refused, ""},
      {{{"url", "https://printer.local/"}}, refused, ""},
      {{{"url", "https://u@docs.example/"}}, refused, ""},
      {{{"url", "ftp://docs.example/"}}, refused, ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.call("main", home, "desktop_open_preview", k.args), k.answer) << json::dump(k.args);
    if (k.title.empty()) continue;
    // The expected answer is JSON text with quotes around the label; parsing it gives the bare
    // label for the lookup.
    auto preview = c.app.window(json::Json::parse(k.answer).get<std::string>());
    ASSERT_TRUE(preview);
    const shell::WindowSettings& settings = preview->settings();
    // Control characters are dropped before the ends are trimmed: "  Road\tmap \x07" first becomes
    // "  Roadmap " and then "Roadmap". A null title counts as none given and falls back to the
    // host without its port, hence "localhost" for localhost:3000.
    EXPECT_EQ(settings.title, k.title);
    // The window is built on a blank page and the requested address is loaded as a separate step
    // afterwards, which is why it appears in loads and not in the settings.
    EXPECT_EQ(settings.url, "about:blank");
    EXPECT_EQ(preview->loads(), std::vector<std::string>{url::Url::parse(k.args["url"].get<std::string>())->href()});
    // An unset user agent would count as length 0 here, so this also proves that one is set.
    EXPECT_EQ(settings.user_agent.value_or("").size(), 117u);
    // A preview shows a foreign page, so it gets no start script, drag and drop handler or page
    // load hook from the host.
    EXPECT_TRUE(settings.document_start_scripts.empty());
    EXPECT_FALSE(settings.drag_drop_handler);
    EXPECT_FALSE(settings.on_page_load);
    EXPECT_EQ(settings.inner_size, (shell::LogicalSize{1100, 800}));
    EXPECT_EQ(settings.min_inner_size, (shell::LogicalSize{400, 300}));
    EXPECT_EQ(preview->platform_calls(), 1u);
    // Focus comes last, once the window is built and its page requested.
    EXPECT_EQ(preview->calls().back(), "set_focus");
  }
}

// The loopback address that a development origin accepts is turned down under the https origin.
// The next preview still gets number 1, so a refused address uses up no label.
TEST(HostCommands, PreviewsUnderAnHttpsOriginRefuseLoopback) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  EXPECT_EQ(c.call("main", home, "desktop_open_preview", {{"url", "https://localhost:3000/"}}),
            "error: Only public https pages can open here");
  EXPECT_EQ(c.call("main", home, "desktop_open_preview", {{"url", "https://docs.example/"}}), "\"preview-1\"");
}

// Checks the hooks a preview keeps for its whole life, since its page can navigate, open links and
// start downloads long after the command has checked the first address. Of the about: pages in the
// table just the blank one, needed for the build, is let through. The service's own pages are
// allowed like other public https pages.
TEST(HostCommands, PlainWindowHooksKeepPreviewsOnPublicPages) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  ASSERT_EQ(c.call("main", home, "desktop_open_preview", {{"url", "https://docs.example/"}}), "\"preview-1\"");
  auto preview = c.app.window("preview-1");
  ASSERT_TRUE(preview);
  struct Case {
    std::string url;
    shell::Navigation decision;
  } loads[] = {
      {"about:blank", shell::Navigation::Allow},
      {"https://other.example/page", shell::Navigation::Allow},
      {kService + "/home", shell::Navigation::Allow},
      {"http://203.0.113.5/", shell::Navigation::Cancel},
      {"file:///etc/passwd", shell::Navigation::Cancel},
      {"https://192.168.0.1/", shell::Navigation::Cancel},
      {"about:srcdoc", shell::Navigation::Cancel},
  };
  for (const auto& k : loads) {
    shell::Navigation decision{};
    // The hook is fired on the main thread and its verdict written to a local by reference, so
    // on_main has to have finished before the next line reads it.
    c.app.on_main([&] { decision = preview->fire_navigation(k.url); });
    EXPECT_EQ(decision, k.decision) << k.url;
  }
  // Target links go to the opener (mail links without file attachments) and never to a second window.
  for (const std::string target : {"https://Other.EXAMPLE", "mailto:a@b.example?subject=x&attach=%2Fetc%2Fpasswd",
                                   "javascript:alert(1)", "file:///etc/passwd"}) {
    c.app.on_main([&] { preview->fire_new_window(target); });
  }
  // The exact list shows both halves of the rule: web and mail targets arrive normalized and
  // without the attach field, while the javascript and file targets leave no trace.
  EXPECT_EQ(c.app.opened_urls(), (std::vector<std::string>{"https://other.example/", "mailto:a@b.example?subject=x"}));
  // Counted after all four targets; a window built for one of them would raise the number above
  // two.
  EXPECT_EQ(c.app.windows().size(), 2u);
  shell::DownloadEvent download;
  download.url = "https://other.example/file.zip";
  // Starts as true so that the check below fails if the hook is never run.
  bool allowed = true;
  c.app.on_main([&] { allowed = preview->fire_download(download); });
  EXPECT_FALSE(allowed);
}

// The caller's answer is null whether or not the link was altered on the way: the opener gets a
// lower-case scheme and host, and mail links lose their attach field. A suite window may use the
// command as well as main.
TEST(HostCommands, ExternalLinks) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  EXPECT_EQ(c.call("main", home, "desktop_open_external", {{"url", "HTTPS://Docs.EXAMPLE"}}), "null");
  EXPECT_EQ(c.call("suite-2", home, "desktop_open_external",
                   {{"url", "mailto:a@b.example?subject=x&attach=%2Fetc%2Fpasswd"}}),
            "null");
  EXPECT_EQ(c.call("main", home, "desktop_open_external", {{"url", "tel:+123"}}),
            "error: Only web and mail links can open outside the app");
  // Two entries after three calls: the tel link was refused before it reached the system's opener.
  EXPECT_EQ(c.app.opened_urls(), (std::vector<std::string>{"https://docs.example/", "mailto:a@b.example?subject=x"}));
  c.app.set_failing("open_url");
  // The page gets a fixed sentence here and not the shell's own failure text, unlike a preview
  // that cannot be built.
  EXPECT_EQ(c.call("main", home, "desktop_open_external", {{"url", "https://docs.example/"}}),
            "error: The link could not be opened");
}

// The shell's failure text is passed to the page unchanged. The label was taken before the build
// was tried and is not given back, so the next preview is number 2.
TEST(HostCommands, FailedPreviewLoadKeepsTheWindowAndAnswersTheShellsText) {
  Commands c(nav::builtin_origin());
  c.app.set_failing("build_window");
  EXPECT_EQ(c.call("main", kService + "/home", "desktop_open_preview", {{"url", "https://docs.example/"}}),
            "error: build_window failed");
  c.app.set_failing("build_window", false);
  EXPECT_EQ(c.call("main", kService + "/home", "desktop_open_preview", {{"url", "https://docs.example/"}}),
            "\"preview-2\"");
}


// An id becomes part of a window label, so it is limited to 1 to 64 ASCII letters, digits,
// underscores and hyphens; a space, a dot or a two-byte letter is refused. Bounds, placement and
// pixel rounding are plain functions and are checked here without a window.
TEST(HostEmbeds, IdsBoundsAndPlacement) {
  for (const std::string& id : std::vector<std::string>{"a", "Note_1-x", std::string(64, 'i')}) EXPECT_TRUE(check_embed_id(id).ok()) << id;
  for (const std::string& id : std::vector<std::string>{"", "a b", "\xc3\xbc", "a.b", std::string(65, 'i')}) {
    EXPECT_EQ(check_embed_id(id).error(), "Invalid embed id") << id;
  }
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Offsets may run from -16384 to 16384 and sizes from 0 to 16384, ends included. NaN compares
  // false with everything, so a test written as "refuse if below or above" would let it pass; it
  // needs a row of its own.
  struct BoundsCase {
    Rect rect;
    bool ok;
  } bounds[] = {
      {{0, 0, 16384, 16384}, true},  {{-16384, 16384, 0, 0}, true}, {{0, 0, 16384.5, 1}, false},
      {{0, 0, -1, 1}, false},        {{-16385, 0, 1, 1}, false},    {{nan, 0, 1, 1}, false},
      {{0, inf, 1, 1}, false},
  };
  for (const auto& b : bounds) EXPECT_EQ(check_bounds(b.rect).ok(), b.ok) << b.rect.x << " " << b.rect.width;

  // Placement clips a rectangle to the content area and answers relative to that area's corner, so
  // the 100 and 50 do not appear in the results. For x -50 and width 200 the right edge is 150,
  // giving left 0 and width 150. For x 900 the right edge 1100 is cut to 1000, giving width 100.
  // An embed is shown only if its page wishes it and enough is left to see: a width of 0.5 is kept
  // but hidden.
  const Content area{100, 50, 1000, 600};
  struct PlaceCase {
    Rect rect;
    bool wish;
    double left, width, top, height;
    bool shown;
  } places[] = {
      {{-50, 10, 200, 100}, true, 0, 150, 10, 100, true},
      {{900, 0, 200, 700}, true, 900, 100, 0, 600, true},
      {{1000, 0, 200, 100}, true, 1000, 0, 0, 100, false},
      {{10, 10, 0.5, 100}, true, 10, 0.5, 10, 100, false},
      {{10, 10, 100, 100}, false, 10, 100, 10, 100, false},
  };
  for (const auto& p : places) {
    const Placement at = placement(p.rect, area, p.wish);
    EXPECT_EQ(at.left, p.left);
    EXPECT_EQ(at.width, p.width);
    EXPECT_EQ(at.top, p.top);
    EXPECT_EQ(at.height, p.height);
    EXPECT_EQ(at.shown, p.shown) << p.rect.x << " " << p.rect.width;
  }
  // A number that is no number gives way to the other side.
  EXPECT_EQ(placement({0, 0, nan, 10}, area, true).width, 1000);
  // Halves round away from zero on both sides. Values beyond 32 bits stop at the nearest limit and
  // NaN becomes 0, because converting such a double straight to an integer is undefined in C++.
  EXPECT_EQ(physical(220.5), 221);
  EXPECT_EQ(physical(-220.5), -221);
  EXPECT_EQ(physical(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(physical(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(physical(nan), 0);
}

// Holds y at 20 and the height at 100, so the tests vary just the id, the address and the
// horizontal extent.
json::Json mount_args(const std::string& id, const std::string& url, double x, double width) {
  return {{"id", id}, {"url", url}, {"x", x}, {"y", 20}, {"width", width}, {"height", 100}};
}

// Follows one embed from mount to close at scale factor 2, where logical and physical numbers
// differ and a mix-up would show. The owner's geometry is physical: (200, 100) is (100, 50)
// logical. The embed at x 10.25 and y 20 is therefore built at (110.25, 70) logical, and a later
// move sends (220.5, 140) physical, rounded to 221 and 140.
TEST(HostEmbeds, MountPlaceFollowAndClose) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  auto owner = c.app.add_window("suite-3", home);
  owner->set_scale_factor(2);
  owner->set_geometry({200, 100}, {2000, 1200});  // content: (100, 50), 1000 x 600 logical
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_mount", mount_args("notes", "https://docs.example/n", 10.25, 200)),
            "null");
  // The label is made of "embed-", the owner's label and the id, so two windows can use the same
  // id without a clash.
  auto embed = c.app.window("embed-suite-3-notes");
  ASSERT_TRUE(embed);
  const shell::WindowSettings& settings = embed->settings();
  EXPECT_EQ(settings.parent, "suite-3");
  EXPECT_FALSE(settings.decorations);
  EXPECT_FALSE(settings.focused);
  EXPECT_TRUE(settings.visible);
  EXPECT_EQ(settings.title, "Corvinex app");
  EXPECT_EQ(settings.position, (shell::LogicalPosition{110.25, 70}));
  EXPECT_EQ(settings.inner_size, (shell::LogicalSize{200, 100}));
  EXPECT_EQ(embed->loads(), std::vector<std::string>{"https://docs.example/n"});
  // The embed is built unfocused and the owner is focused afterwards, so mounting does not take
  // the keyboard from the page that asked.
  EXPECT_EQ(owner->calls().back(), "set_focus");
  EXPECT_EQ(owner_of(c, "embed-suite-3-notes"), "suite-3");

  // Mounting the same URL again does not reload; it places the embed (physical x 221 from 220.5).
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_mount", mount_args("notes", "https://docs.example/n", 10.25, 200)),
            "null");
  EXPECT_EQ(embed->loads().size(), 1u);
  // The whole call list is compared: a repeated mount moves and sizes the window and does nothing
  // else. Position goes out in physical pixels, size in logical units.
  EXPECT_EQ(embed->calls(), (std::vector<std::string>{"set_position 221 140", "set_inner_size 200.0 100.0"}));

  // Other windows cannot reach it; a hidden embed stays hidden when the owner moves.
  EXPECT_EQ(c.call("main", home, "desktop_embed_bounds",
                   {{"id", "notes"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"visible", true}}),
            "error: No such embed");
  EXPECT_EQ(c.call("main", home, "desktop_embed_navigate", {{"id", "notes"}, {"action", "reload"}}),
            "error: No such embed");
  // Action names are matched with their case, so "Back" is not "back".
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_navigate", {{"id", "notes"}, {"action", "Back"}}),
            "error: Invalid embed action");
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_navigate", {{"id", "notes"}, {"action", "reload"}}), "null");
  // Reloading runs a script in the page, so it adds no entry to loads.
  EXPECT_EQ(embed->scripts(), std::vector<std::string>{"location.reload()"});
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_bounds",
                   {{"id", "notes"}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}, {"visible", false}}),
            "null");
  EXPECT_EQ(embed->calls().back(), "hide");
  owner->set_geometry({400, 100}, {2000, 1200});
  follow(c.app, "suite-3");
  EXPECT_EQ(embed->calls().back(), "hide");
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_mount", mount_args("bad id", "https://docs.example/", 0, 10)),
            "error: Invalid embed id");
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_mount", mount_args("x", "https://docs.example/", 0, 16384.5)),
            "error: Invalid embed bounds");

  // A close request on the embed closes its owner instead; the owner's page load destroys its embeds.
  EXPECT_FALSE(close_requested(c.app, "embed-suite-3-other"));
  // True says the request was dealt with; the embed with the unknown id above gives false. The
  // embed itself still exists at this point and goes with close_embeds.
  EXPECT_TRUE(close_requested(c.app, "embed-suite-3-notes"));
  EXPECT_EQ(owner->calls().back(), "close");
  close_embeds(c.app, "suite-3");
  EXPECT_TRUE(embed->destroyed());
  // Once the embed is gone its label has no owner on record, and the lookup answers with the label
  // it was given.
  EXPECT_EQ(owner_of(c, "embed-suite-3-notes"), "embed-suite-3-notes");
  // Closing an embed that no longer exists is a success, so a page may close twice or after its
  // embeds were cleared.
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_close", {{"id", "notes"}}), "null");
}

// No page load report is fired in this test, so the host must rely on its own note of the address
// it last asked for. Comparing with the shell's address alone would restart the page on each
// repeated mount.
TEST(HostEmbeds, AMountDoesNotRepeatALoadItAskedForWhileTheShellHasNotReportedIt) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  auto owner = c.app.add_window("suite-3", home);
  owner->set_geometry({0, 0}, {1000, 600});
  const std::string a = "https://docs.example/a", b = "https://docs.example/b";
  auto mount_at = [&](const std::string& url) {
    return c.call("suite-3", home, "desktop_embed_mount", mount_args("notes", url, 0, 100));
  };
  ASSERT_EQ(mount_at(a), "null");
  auto embed = c.app.window("embed-suite-3-notes");
  ASSERT_TRUE(embed);
  // The page has run its scripts, but the shell's copy of its address is still the first blank page, or
  // cannot be read, or is the page before: the same URL is not loaded again.
  for (std::optional<std::string> late : {std::optional<std::string>("about:blank"), std::optional<std::string>()}) {
    embed->set_url(late);
    EXPECT_EQ(mount_at(a), "null");
    EXPECT_EQ(embed->loads(), std::vector<std::string>{a});
  }
  ASSERT_EQ(mount_at(b), "null");
  // The address still reads A although B was asked for last; the request counts, so B is not
  // loaded twice.
  embed->set_url(a);
  EXPECT_EQ(mount_at(b), "null");
  EXPECT_EQ(embed->loads(), (std::vector<std::string>{a, b}));

  // A load that fails is tried again by the next mount; one sent back shows the asked page again.
  embed->set_failing("load");
  // The failed load must not be noted as asked for, or the next mount would take A as already
  // under way and leave the embed on B.
  EXPECT_EQ(mount_at(a), "error: load failed");
  embed->set_failing("load", false);
  EXPECT_EQ(mount_at(a), "null");
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_navigate", {{"id", "notes"}, {"action", "reload"}}), "null");
  EXPECT_EQ(mount_at(a), "null");
  // A reload stays on the same address and keeps the note, so the mount after it adds nothing.
  // Going back does leave the asked page, so the mount after that loads A a fourth time in all.
  EXPECT_EQ(embed->loads(), (std::vector<std::string>{a, b, a}));
  EXPECT_EQ(c.call("suite-3", home, "desktop_embed_navigate", {{"id", "notes"}, {"action", "back"}}), "null");
  EXPECT_EQ(mount_at(a), "null");
  EXPECT_EQ(embed->loads(), (std::vector<std::string>{a, b, a, a}));
}

// Here the shell's reports and the page's own navigations are played by hand, in late and mixed
// order. The mount has to tell three states apart: its load is still under way, the embed shows U,
// or the page has gone elsewhere.
TEST(HostEmbeds, AMountLoadsItsUrlUnlessThatLoadIsUnderWayOrTheEmbedShowsIt) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  auto owner = c.app.add_window("suite-3", home);
  owner->set_geometry({0, 0}, {1000, 600});
  const std::string u = "https://docs.example/u", v = "https://docs.example/v";
  auto mount_at_u = [&] {
    return c.call("suite-3", home, "desktop_embed_mount", mount_args("notes", u, 0, 100));
  };
  ASSERT_EQ(mount_at_u(), "null");
  auto embed = c.app.window("embed-suite-3-notes");
  ASSERT_TRUE(embed);
  using shell::PageLoad;

  // The load of U is under way and the address lags: the first blank page's reports come late, then U's own
  // start. U is not loaded again.
  embed->fire_page_load(PageLoad::Started, "about:blank");
  for (std::optional<std::string> late :
       {std::optional<std::string>("about:blank"), std::optional<std::string>()}) {
    embed->set_url(late);
    EXPECT_EQ(mount_at_u(), "null");
  }
  embed->fire_page_load(PageLoad::Finished, "about:blank");
  EXPECT_EQ(mount_at_u(), "null");
  embed->fire_page_load(PageLoad::Started, u);
  EXPECT_EQ(mount_at_u(), "null");
  EXPECT_EQ(embed->loads(), std::vector<std::string>{u});

  // U has loaded; the page follows a link of its own to V: the next mount brings U back, once, however late
  // the address and the reports of V's load are.
  embed->set_url(u);
  embed->fire_page_load(PageLoad::Finished, u);
  // A link in the page passes the navigation hook first. The test has fired no report for V when
  // the next mount comes, yet that mount loads U again.
  ASSERT_EQ(embed->navigate(v), shell::Navigation::Allow);
  EXPECT_EQ(mount_at_u(), "null");
  EXPECT_EQ(embed->loads(), (std::vector<std::string>{u, u}));
  embed->set_url(v);
  embed->fire_page_load(PageLoad::Finished, v);
  EXPECT_EQ(mount_at_u(), "null");
  // V's address and its Finished report arrive after U was asked for again. They belong to the
  // load that was replaced, and taking them as news would cause a third load.
  EXPECT_EQ(embed->loads(), (std::vector<std::string>{u, u}));

  // Once U's load is over and the address reads U, with no load under way, nothing is loaded; also when the
  // page came back to U by links of its own.
  embed->fire_page_load(PageLoad::Started, u);
  embed->set_url(u);
  embed->fire_page_load(PageLoad::Finished, u);
  EXPECT_EQ(mount_at_u(), "null");
  ASSERT_EQ(embed->navigate(v), shell::Navigation::Allow);
  ASSERT_EQ(embed->navigate(u), shell::Navigation::Allow);
  EXPECT_EQ(mount_at_u(), "null");
  // Two navigations, to V and back to U, end on the wanted page; the last one counts, so the list
  // stays at two.
  EXPECT_EQ(embed->loads(), (std::vector<std::string>{u, u}));
}

// The window is already built when its load fails, so the mount has to take it down again and
// forget its owner. Otherwise an empty window would stay on the screen and its label would remain
// in use.
TEST(HostEmbeds, AMountThatFailsAfterTheBuildLeavesNoWindow) {
  Commands c(nav::builtin_origin());
  const std::string home = kService + "/home";
  auto owner = c.app.add_window("main", home);
  owner->set_geometry({0, 0}, {1000, 600});
  // The "window:" form sets the failure through the app, as the embed that is to fail does not
  // exist yet.
  c.app.set_failing("window:load");
  EXPECT_EQ(c.call("main", home, "desktop_embed_mount", mount_args("n", "https://docs.example/", 0, 100)),
            "error: load failed");
  EXPECT_FALSE(c.app.window("embed-main-n"));
  EXPECT_EQ(owner_of(c, "embed-main-n"), "embed-main-n");
  c.app.set_failing("window:load", false);
  // Built hidden at 1 x 1 on the content's corner when the placement shows nothing.
  EXPECT_EQ(c.call("main", home, "desktop_embed_mount", mount_args("n", "https://docs.example/", 1000, 100)), "null");
  // The same id mounts after the failure, so the first try left nothing in its way. At x 1000 on
  // content 1000 wide the clipped width is 0, hence the hidden window.
  auto embed = c.app.window("embed-main-n");
  ASSERT_TRUE(embed);
  EXPECT_FALSE(embed->settings().visible);
  EXPECT_EQ(embed->settings().inner_size, (shell::LogicalSize{1, 1}));
}

}  // namespace
}  // namespace corvinex::host
