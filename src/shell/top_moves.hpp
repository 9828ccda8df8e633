// Whose move of a window's top frame a request shows: the rule behind
// WindowSettings::refuse_foreign_top_moves, and what vouches for a move before that rule is asked.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace corvinex::shell {

// True when a move of the top frame to `destination`, made while it shows `shown`, counts as the shown page's
// own: its Referer names the shown page's origin, or it carries none (a page may withhold it) and the move
// stays on that origin. A Referer of any other origin, or none on a move to another origin, may come from a
// frame of another origin. An opaque origin (about:blank, data:) is no page's own.
bool started_by_shown_page(std::optional<std::string_view> referer, std::string_view destination,
                           std::string_view shown);

// What vouches for the moves of one window's top frame: the program's own loads, navigations of a kind the
// user starts (a gesture, back or forward, a reload, a form sent again), and the redirects of a load vouched
// for. The web view does not say which frame a navigation is for; only the start of the top frame's load,
// which follows its navigation, and the response to that load are known to be the top frame's. So the
// navigations made before the top frame's load started are its candidates, and its response vouches for its
// address only when every candidate for that address was of the user's kind: a frame's navigation to the
// same address, earlier or racing, leaves it in doubt, and the shown page's own rule decides. A frame's
// response spends one navigation to its address (one of the user's kind first). The response of the top
// frame spends every candidate. Addresses are compared as the web view writes them. Main thread only.
class TopMoves {
 public:
  // Navigations kept between two responses of the top frame; when more come, none vouches until the next.
  static constexpr std::size_t KEPT = 64;
  // The program's own loads kept until their response.
  static constexpr std::size_t OWN_KEPT = 16;

  // The program loads `url` in the top frame.
  void own_load(const std::string& url);
  // Any frame's navigation to `url` that the window allows; `by_user`: of a kind the user starts.
  void navigation(const std::string& url, bool by_user);
  // A load under way redirected to `url`; `top_load`: the address of the top frame's load at that moment.
  void redirect(const std::string& url, std::optional<std::string_view> top_load);
  // The top frame starts a load.
  void top_started();
  // A frame (not the top frame) has the response to its load of `url`.
  void frame_response(const std::string& url);
  // Whether the response that would replace the top frame's page with `url` may: when the load was vouched
  // for, else by started_by_shown_page with the request's `referer` and the `shown` page.
  bool response_allowed(const std::string& url, std::optional<std::string_view> referer,
                        std::string_view shown);

 private:
  struct Navigation {
    std::string url;
    bool by_user;
  };
  bool own(std::string_view url) const;
  bool vouched(std::string_view url) const;
  void trim();

  std::deque<std::string> own_loads_;   // normalised
  std::deque<Navigation> navigations_;  // since the top frame's last response
  std::size_t started_ = 0;             // the first ones, made before the top frame's load started
  bool candidates_dropped_ = false;     // a candidate was let go to keep the list short
  bool later_dropped_ = false;          // a later one was
};

}  // namespace corvinex::shell
