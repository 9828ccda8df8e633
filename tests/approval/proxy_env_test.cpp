/*
 * Checks that proxy_env edits a command's environment in place: old entries under the proxy names
 * go, the others keep their order, and the new settings follow, pointing at loopback on the given
 * port.
 */
#include <gtest/gtest.h>

#include "approval/approval_proxy.hpp"

namespace corvinex::approval {
namespace {

TEST(ProxyEnv, SetsEveryProxyVariableAndClearsNoProxy) {
  proc::Command command;
  // NO_PROXY_EXTRA merely begins with a cleared name and must survive, so names are matched whole.
  command.env = {"PATH=/usr/bin", "HTTPS_PROXY=http://elsewhere:1", "no_proxy=*", "NO_PROXY_EXTRA=x"};
  proxy_env(command, 4321);
  const std::vector<std::string> expected = {
      "PATH=/usr/bin",
      "NO_PROXY_EXTRA=x",
      "HTTPS_PROXY=http://127.0.0.1:4321",
      "HTTP_PROXY=http://127.0.0.1:4321",
      "ALL_PROXY=http://127.0.0.1:4321",
      "https_proxy=http://127.0.0.1:4321",
      "http_proxy=http://127.0.0.1:4321",
      "all_proxy=http://127.0.0.1:4321",
      "NO_PROXY=",
      "no_proxy=",
  };
  EXPECT_EQ(command.env, expected);
}

}  // namespace
}  // namespace corvinex::approval
