// Whose move of a window's top frame a request shows, and what vouches for one.
#include "shell/top_moves.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace corvinex::shell {

namespace {

// An address that does not parse on either side matches nothing, so a malformed Referer vouches
// for no move and a shown address without an origin owns none.
bool same_origin(std::string_view a, const std::optional<url::Url>& b) {
  const std::optional<url::Url> first = url::Url::parse(a);
  return first && b && first->origin() == b->origin();
}

// An address as the web view writes it: the program's own may be written otherwise.
std::string normal(std::string_view text) {
  // Text that does not parse is kept as it stands, so an own load of it can still match a response
  // written the same way.
  const std::optional<url::Url> parsed = url::Url::parse(text);
  return parsed ? parsed->href() : std::string(text);
}

}  // namespace

bool started_by_shown_page(std::optional<std::string_view> referer, std::string_view destination,
                           std::string_view shown) {
  const std::optional<url::Url> page = url::Url::parse(shown);
  // A Referer that is present decides alone: one of another origin refuses the move even when the
  // destination lies on the shown page's origin.
  if (referer) return same_origin(*referer, page);
  return same_origin(destination, page);
}

void TopMoves::own_load(const std::string& url) {
  own_loads_.push_back(normal(url));
  while (own_loads_.size() > OWN_KEPT) own_loads_.pop_front();
}

void TopMoves::navigation(const std::string& url, bool by_user) {
  navigations_.push_back({url, by_user});
  trim();
}

void TopMoves::redirect(const std::string& url, std::optional<std::string_view> top_load) {
  // It belongs to the load under way, which started already: a candidate of it.
  const bool by_user = top_load && vouched(*top_load);
  // Inserting at started_ keeps the candidates in one block at the front. With three navigations
  // and started_ at 2, the redirect takes index 2, started_ becomes 3 and the later navigation
  // moves to index 3.
  navigations_.insert(navigations_.begin() + static_cast<std::ptrdiff_t>(started_), {url, by_user});
  ++started_;
  trim();
}

void TopMoves::top_started() {
  started_ = navigations_.size();
  // What was dropped before this start was a candidate of the load too, so the doubt passes to it.
  candidates_dropped_ = candidates_dropped_ || later_dropped_;
  later_dropped_ = false;
}

void TopMoves::frame_response(const std::string& url) {
  auto spent = navigations_.end();
  for (auto at = navigations_.begin(); at != navigations_.end(); ++at) {
    if (at->url != url) continue;
    // Among equal entries the oldest is spent; one of the user's kind wins over an older one that
    // is not, so what remains vouches for less.
    if (spent == navigations_.end() || (at->by_user && !spent->by_user)) spent = at;
  }
  if (spent == navigations_.end()) return;
  // Losing an entry below the boundary shifts the rest down, so the count has to follow before the
  // erase.
  if (static_cast<std::size_t>(spent - navigations_.begin()) < started_) --started_;
  navigations_.erase(spent);
}

bool TopMoves::response_allowed(const std::string& url, std::optional<std::string_view> referer,
                                std::string_view shown) {
  // This must be asked first, because the steps below erase the very entries it reads.
  const bool by_vouch = vouched(url);
  // Own loads older than the matching one go with it: with A, B and C kept, the response to B
  // leaves only C.
  if (auto mine = std::find(own_loads_.begin(), own_loads_.end(), normal(url)); mine != own_loads_.end())
    own_loads_.erase(own_loads_.begin(), mine + 1);
  navigations_.erase(navigations_.begin(), navigations_.begin() + static_cast<std::ptrdiff_t>(started_));
  started_ = 0;
  candidates_dropped_ = false;
  return by_vouch || started_by_shown_page(referer, url, shown);
}

bool TopMoves::own(std::string_view url) const {
  return std::find(own_loads_.begin(), own_loads_.end(), normal(url)) != own_loads_.end();
}

bool TopMoves::vouched(std::string_view url) const {
  if (own(url)) return true;
  // The dropped candidate may have been a page's navigation to this same address, so the ones left
  // prove nothing.
  if (candidates_dropped_) return false;
  bool any = false;
  for (std::size_t i = 0; i < started_; ++i) {
    if (navigations_[i].url != url) continue;
    if (!navigations_[i].by_user) return false;
    any = true;
  }
  return any;
}

void TopMoves::trim() {
  while (navigations_.size() > KEPT) {
    navigations_.pop_front();
    // The oldest entry is a candidate whenever there are some, as they come first.
    if (started_ > 0) {
      --started_;
      candidates_dropped_ = true;
    } else {
      later_dropped_ = true;
    }
  }
}

}  // namespace corvinex::shell
