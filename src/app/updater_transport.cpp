// The update facility's transport: the feed and the archive over HTTPS only, redirects followed by hand and
// only within the first address's origin, the feed capped and the archive exactly the size the feed gives,
// each whole transfer within its deadline.
#include <algorithm>

#include "app/updater.hpp"
#include "http/client.hpp"
#include "url/url.hpp"

namespace corvinex::updater {

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Texts {
  const char* unreachable;
  const char* refused_redirect;
  const char* too_large;
  const char* cut;
  const char* too_slow;
};

const Texts kFeedTexts{"Corvinex couldn't reach the update server.",
                       "The update server sent Corvinex to another address.", "The update feed is too large.",
                       "The update feed could not be read whole.",
                       "The update server took too long to answer."};
const Texts kArchiveTexts{"Corvinex couldn't download the update.",
                          "The update download was sent to another address.",
                          "The update download is larger than the feed says.",
                          "The update download was cut short.", "The update download took too long."};

using Clock = std::chrono::steady_clock;
// libcurl counts its time limit in whole milliseconds and may end a transfer a moment before the deadline.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(100);

// GETs `address`, following redirects that stay on its origin, and gives the final 200 answer's body read
// to at most `limit` bytes, all of it within `deadline`.
Result<std::string> get(const Options& options, const std::string& address, std::uint64_t limit,
                        std::chrono::milliseconds deadline, const Texts& texts) {
  auto first = url::Url::parse(address);
  if (!first || first->scheme() != "https")
    return fail("The configured updater endpoint must use a secure protocol like `https`.");
  const url::Origin origin = first->origin();
  const Clock::time_point end = Clock::now() + deadline;

  url::Url current = *first;
  for (unsigned hop = 0; hop <= http::kMaxRedirects; ++hop) {
    // The client's own limit counts per request, so each hop gets what is left of the whole.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return fail(texts.too_slow);
    http::Settings settings;
    settings.redirects = 0;
    settings.connect_limit = options.connect_limit;
    settings.idle_limit = options.idle_limit;
    settings.total_limit = left;
    settings.body_limit = limit;
    settings.extra_ca = options.extra_ca;
    settings.pinned_names = options.pinned_names;
    auto client = http::Client::build(std::move(settings));
    if (!client) return fail(texts.unreachable);

    http::Request request;
    request.url = current.href();
    request.headers = {{"User-Agent", "Corvinex/" + options.running_version}};
    // The body of a redirect or a failure status is not read.
    auto wanted = [](const http::Head& head) { return head.status == 200; };
    auto answer = client->fetch(request, wanted);
    if (!answer) {
      if (end - Clock::now() < kDeadlineSlack) return fail(texts.too_slow);
      switch (answer.error().kind) {
        case http::ErrorKind::TooLarge:
          return fail(texts.too_large);
        case http::ErrorKind::Body:
          return fail(texts.cut);
        default:
          return fail(texts.unreachable);
      }
    }
    const http::Head& head = answer->head;
    if (is_redirect(head.status)) {
      auto location = http::find_header(head.headers, "Location");
      auto next = location ? url::Url::parse(*location, &current) : std::nullopt;
      if (!next || next->scheme() != "https" || !(next->origin() == origin))
        return fail(texts.refused_redirect);
      current = std::move(*next);
      continue;
    }
    if (head.status != 200) return fail("The update server answered with status " + std::to_string(head.status) + ".");
    return std::move(answer->body);
  }
  return fail(texts.refused_redirect);
}

}  // namespace

std::chrono::milliseconds archive_deadline(const Options& options, std::uint64_t size) {
  const std::uint64_t pace = std::max<std::uint64_t>(options.archive_pace, 1);
  const auto paced = std::chrono::seconds(size / pace);
  return std::max(options.archive_deadline_floor,
                  std::chrono::duration_cast<std::chrono::milliseconds>(paced));
}

Result<std::optional<Release>> check_feed(const Options& options, const Facility& facility) {
  auto body = get(options, facility.endpoint(), options.feed_limit, options.feed_deadline, kFeedTexts);
  if (!body) return fail(body.error());
  auto release = read_feed(*body, platform_key());
  if (!release) return fail(release.error());
  if (!*release) return std::optional<Release>();
  auto newer = is_newer((*release)->version, facility.running().text());
  if (!newer) return fail(newer.error());
  if (!*newer) return std::optional<Release>();
  return release;
}

Result<std::string> download(const Options& options, const Facility& facility, const Release& release) {
  if (release.size > options.archive_limit) return fail("The update download is too large.");
  auto bytes =
      get(options, release.url, release.size, archive_deadline(options, release.size), kArchiveTexts);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != release.size) return fail(kArchiveTexts.cut);
  auto verified = facility.verify(release, *bytes);
  if (!verified) return fail(verified.error());
  return bytes;
}

}  // namespace corvinex::updater
