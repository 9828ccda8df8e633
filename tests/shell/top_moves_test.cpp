// Whose move of the top frame a request shows, case by case.
#include "shell/top_moves.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvinex::shell {
namespace {

TEST(TopMoves, OnlyTheShownPagesOriginStartsAMoveThatNothingVouchesFor) {
  const std::string page = "http://127.0.0.1:4100/home?ws=1#top";
  struct Case {
    const char* name;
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
    const std::optional<std::string_view> referer =
        c.referer ? std::optional<std::string_view>(*c.referer) : std::nullopt;
    EXPECT_EQ(started_by_shown_page(referer, c.destination, c.shown), c.own) << c.name;
  }
}

}  // namespace
}  // namespace corvinex::shell
