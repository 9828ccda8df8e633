/*
 * Checks that a page address is reduced to scheme, host and port, so that two addresses compare
 * equal exactly when these three parts do, and that anything but a valid http or https address
 * yields no origin.
 */
#include "service/media.hpp"

#include <gtest/gtest.h>

namespace corvinex::media {
namespace {

// Path, query and fragment are dropped, scheme and host become lower case, and a missing port is
// filled in: 443 for https, 80 for http. Port 70000 exceeds 65535, so that address has no origin,
// just like a missing one.
TEST(MediaOrigin, FromUrlTakesWebOriginsWithTheirDefaultPorts) {
  struct Case {
    std::optional<std::string_view> url;
    std::optional<MediaOrigin> origin;
  } cases[] = {
      {"https://corvinex.io", MediaOrigin{"https", "corvinex.io", 443}},
      {"https://corvinex.io:443/home?x#y", MediaOrigin{"https", "corvinex.io", 443}},
      {"https://corvinex.io:8443/", MediaOrigin{"https", "corvinex.io", 8443}},
      {"http://127.0.0.1/", MediaOrigin{"http", "127.0.0.1", 80}},
      {"http://localhost:5173/", MediaOrigin{"http", "localhost", 5173}},
      {"HTTPS://Corvinex.IO/", MediaOrigin{"https", "corvinex.io", 443}},
      {"wss://corvinex.io/", std::nullopt},
      {"about:blank", std::nullopt},
      {"corvinex://localhost/agent.html", std::nullopt},
      {"file:///tmp/x.html", std::nullopt},
      {"https://corvinex.io:70000/", std::nullopt},
      {"not a url", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MediaOrigin::from_url(c.url), c.origin) << (c.url ? *c.url : "(none)");
  // An explicit default port and no port are the same origin; another port is not.
  EXPECT_EQ(MediaOrigin::from_url("https://corvinex.io:443"), MediaOrigin::from_url("https://corvinex.io/"));
  // Same scheme and host, so the port alone makes the difference; in the next check it is the
  // scheme.
  EXPECT_NE(MediaOrigin::from_url("https://corvinex.io:444"), MediaOrigin::from_url("https://corvinex.io/"));
  EXPECT_NE(MediaOrigin::from_url("http://corvinex.io"), MediaOrigin::from_url("https://corvinex.io/"));
}

}  // namespace
}  // namespace corvinex::media
