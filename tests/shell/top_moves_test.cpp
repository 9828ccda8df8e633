// Whose move of the top frame a request shows, and what vouches for one, case by case.
#include "shell/top_moves.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvinex::shell {
namespace {

// With a Referer, its origin must equal the shown page's, wherever the move leads. Without one,
// the destination stands in and must lie on the shown page's origin. A page without a readable
// origin starts no move in either case.
TEST(TopMoves, OnlyTheShownPagesOriginStartsAMoveThatNothingVouchesFor) {
  const std::string page = "http://127.0.0.1:4100/home?ws=1#top";
  struct Case {
    const char* name;
    // No value means the Referer was withheld, which is not the same as an unreadable one. For a
    // destination on the page's origin, withheld gives true and "not a url" gives false.
    std::optional<std::string> referer;
    std::string destination;
    std::string shown;
    bool own;
  } cases[] = {
      {"the page leaves for another origin", "http://127.0.0.1:4100/", "http://127.0.0.1:4200/x", page, true},
      {"the page moves on its origin", "http://127.0.0.1:4100/home?ws=1", "http://127.0.0.1:4100/inbox", page,
       true},
      {"a frame of another port", "http://127.0.0.1:4200/", "http://127.0.0.1:4200/x", page, false},
      {"a frame of another port, to the page's origin", "http://127.0.0.1:4200/f", "http://127.0.0.1:4100/x",
       page, false},
      {"a frame of another host", "http://localhost:4100/", "http://127.0.0.1:4100/x", page, false},
      {"a frame of another scheme", "https://127.0.0.1:4100/", "http://127.0.0.1:4200/x", page, false},
      {"an unreadable referer", "not a url", "http://127.0.0.1:4100/x", page, false},
      {"withheld, staying on the origin", std::nullopt, "http://127.0.0.1:4100/inbox", page, true},
      {"withheld, leaving the origin", std::nullopt, "http://127.0.0.1:4200/x", page, false},
      {"withheld, another scheme", std::nullopt, "https://127.0.0.1:4100/x", page, false},
      {"a blank page has no origin of its own", std::nullopt, "about:blank", "about:blank", false},
      {"nor does its referer", "http://127.0.0.1:4100/", "http://127.0.0.1:4100/x", "about:blank", false},
      {"an unreadable page", std::nullopt, "http://127.0.0.1:4100/x", "", false},
  };
  for (const auto& c : cases) {
    // The view borrows the text stored in the case, which outlives the call.
    const std::optional<std::string_view> referer =
        c.referer ? std::optional<std::string_view>(*c.referer) : std::nullopt;
    EXPECT_EQ(started_by_shown_page(referer, c.destination, c.shown), c.own) << c.name;
  }
}

// One window's sequence of what the web view reports, then whether a response of the top frame may replace
// the page. Unless a case says otherwise, that response is for `x`, with a frame's Referer.
TEST(TopMoves, OnlyTheTopFramesOwnLoadsAreVouchedFor) {
  const std::string shown = "http://127.0.0.1:4100/home";
  const std::string x = "http://127.0.0.1:4200/x";
  // This differs from x and from the shown page in scheme and host, so a redirect to it cannot
  // pass as a move within either origin.
  const std::string y = "https://127.0.0.2/y";
  const std::string frame = "http://127.0.0.1:4200/frame";
  // One report from the web view. A start carries no address, because top_started() takes none, so
  // the order of the steps is what ties a load to the navigation before it.
  struct Step {
    enum Kind { own, nav, user, start, redirect, frame_response, top_response } kind;
    std::string url;
    // The address the top frame is loading when the redirect is reported, even where the redirect
    // belongs to a frame. It separates a redirect of the vouched load from one elsewhere in the
    // page.
    std::string top_load = {};  // of a redirect
  };
  // The default Referer is on port 4200 while the shown page is on 4100, so by itself it gets the
  // response refused. With these defaults, only a vouch left by the steps can make a case allowed.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool allowed;
    std::string url = "http://127.0.0.1:4200/x";
    std::optional<std::string> referer = "http://127.0.0.1:4200/frame";
  } cases[] = {
      {"the user's click in the top frame", {{Step::user, x}, {Step::start, ""}}, true},
      {"a page's move that nothing vouches for", {{Step::nav, x}, {Step::start, ""}}, false},
      {"a frame clicked once moves itself on, then the window to where the click went",
       {{Step::user, x}, {Step::nav, frame}, {Step::nav, x}, {Step::start, ""}},
       false},
      {"the same, once the frame had its responses",
       {{Step::user, x},
        {Step::frame_response, x},
        {Step::nav, frame},
        {Step::frame_response, frame},
        {Step::nav, x},
        {Step::start, ""}},
       false},
      {"a frame goes back, then the window there after a load of the top frame's own",
       {{Step::user, x},
        {Step::user, shown},
        {Step::start, ""},
        {Step::top_response, shown},
        {Step::nav, x},
        {Step::start, ""}},
       false},
      {"a frame's navigation of the user's kind races the window's move",
       {{Step::nav, x}, {Step::user, x}, {Step::start, ""}},
       false},
      {"a frame's response spends its own navigation, one of the user's kind first",
       {{Step::nav, x}, {Step::user, x}, {Step::frame_response, x}, {Step::start, ""}},
       false},
      {"a frame's navigation of the user's kind once the top frame's load started",
       {{Step::nav, x}, {Step::start, ""}, {Step::user, x}},
       false},
      {"two clicks, the second before the first load started",
       {{Step::user, frame}, {Step::user, x}, {Step::start, ""}, {Step::start, ""}},
       true},
      {"the program's own load, written otherwise",
       {{Step::own, "HTTP://127.0.0.1:4200/x"}, {Step::nav, x}, {Step::start, ""}},
       true,
       x,
       std::nullopt},
      {"the program's own load while a frame moves to the same address",
       {{Step::own, x}, {Step::nav, x}, {Step::nav, x}, {Step::start, ""}},
       true,
       x,
       std::nullopt},
      {"the program's own load redirected to another site",
       {{Step::own, x}, {Step::nav, x}, {Step::start, ""}, {Step::redirect, y, x}},
       true,
       y,
       std::nullopt},
      {"the user's click redirected", {{Step::user, x}, {Step::start, ""}, {Step::redirect, y, x}}, true, y},
      {"a page's move redirected", {{Step::nav, x}, {Step::start, ""}, {Step::redirect, y, x}}, false, y},
      {"a frame's redirect during a vouched load, then the window moved there",
       {{Step::user, x},
        {Step::start, ""},
        {Step::redirect, y, x},
        {Step::top_response, x},
        {Step::nav, y},
        {Step::start, ""}},
       false,
       y},
      {"spent by its response", {{Step::user, x}, {Step::start, ""}, {Step::top_response, x}}, false},
      {"no vouch, with the shown page's own Referer", {{Step::nav, x}, {Step::start, ""}}, true, x, shown},
  };
  // Every case replays its steps on a fresh TopMoves. The final question has to come last, since
  // asking it uses up the vouch.
  for (const auto& c : cases) {
    TopMoves moves;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::own:
          moves.own_load(step.url);
          break;
        case Step::nav:
        // Both kinds go through the same call and differ only in the flag. For example, user x and
        // a start allow the response for x, while nav x and a start do not.
        case Step::user:
          moves.navigation(step.url, step.kind == Step::user);
          break;
        case Step::start:
          moves.top_started();
          break;
        case Step::redirect:
          moves.redirect(step.url, step.top_load);
          break;
        case Step::frame_response:
          moves.frame_response(step.url);
          break;
        // The answer is dropped because the call is made for its effect: it ends the top frame's
        // load and spends its vouch. In the "spent by its response" case, the same response asked
        // for again is therefore refused.
        case Step::top_response:
          (void)moves.response_allowed(step.url, std::nullopt, shown);
          break;
      }
    }
    const std::optional<std::string_view> referer =
        c.referer ? std::optional<std::string_view>(*c.referer) : std::nullopt;
    // The last case is allowed with no vouch at all, as its Referer is the shown page's own
    // address.
    EXPECT_EQ(moves.response_allowed(c.url, referer, shown), c.allowed) << c.name;
  }
  // More navigations than are kept before the top frame's response leave none vouching until the next one.
  for (const std::size_t others : {TopMoves::KEPT - 1, TopMoves::KEPT}) {
    TopMoves moves;
    moves.navigation(x, true);
    // The number at the end makes each address distinct, such as .../frame0 and .../frame1. None
    // equals x or is of the user's kind, so none can vouch in its place.
    for (std::size_t i = 0; i < others; ++i) moves.navigation(frame + std::to_string(i), false);
    moves.top_started();
    EXPECT_EQ(moves.response_allowed(x, frame, shown), others < TopMoves::KEPT) << others;
    // The response just asked about closes the load that overflowed, so a new click vouches again
    // in both rounds.
    moves.navigation(x, true);
    moves.top_started();
    EXPECT_TRUE(moves.response_allowed(x, frame, shown)) << others << ", the next load";
  }
}

}  // namespace
}  // namespace corvinex::shell
